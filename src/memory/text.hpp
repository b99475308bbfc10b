#pragma once
// Text rules of the memory files: trimming of every Unicode White_Space
// character (a line or a name padded with NBSP or U+3000 still counts as its
// content). Their UTF-8 check is utf8::is_valid.

#include <string_view>

#include "platform/utf8.hpp"

namespace vorn::memory {

inline std::string_view trim_unicode_space(std::string_view s) { return utf8::trim_white_space(s); }

}  // namespace vorn::memory
