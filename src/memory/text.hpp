#pragma once
// Text rules of the memory files: UTF-8 validity and trimming of every
// Unicode White_Space character (a line or a name padded with NBSP or U+3000
// still counts as its content).

#include <string_view>

namespace vorn::memory {

bool is_valid_utf8(std::string_view s);

// `s` must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace vorn::memory
