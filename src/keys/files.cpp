/*
 * Joins a file name to the folder of the settings path, with "." standing in where there is no
 * folder.
 */
#include "keys/files.hpp"

namespace vorn::keys {

std::filesystem::path beside_settings(const std::filesystem::path& settings_path, std::string_view file_name) {
  const bool no_parent = settings_path.empty() || (settings_path.has_root_path() && settings_path.relative_path().empty());
  if (no_parent) return std::filesystem::path(".") / file_name;
  return settings_path.parent_path() / file_name;
}

}  // namespace vorn::keys
