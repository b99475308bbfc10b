#pragma once
// Where the gateway's own files lie: in the folder of the settings file.

#include <filesystem>
#include <string_view>

namespace vorn::keys {

// `file_name` in the folder of `settings_path`: "." when the settings path
// is empty or a bare root, the working directory (the name alone) when it is
// a bare file name.
std::filesystem::path beside_settings(const std::filesystem::path& settings_path, std::string_view file_name);

}  // namespace vorn::keys
