#pragma once
// Text rules of the memory files: trimming of every Unicode White_Space
// character (a line or a name padded with NBSP or U+3000 still counts as its
// content). Their UTF-8 check is utf8::is_valid.

#include <string_view>

namespace vorn::memory {

// `s` must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace vorn::memory
