#pragma once
// Trimming of Unicode white space, as the settings rules trim texts.

#include <string_view>

#include "platform/utf8.hpp"

namespace vorn::settings {

// Removes leading and trailing Unicode White_Space (utf8::trim_white_space).
inline std::string_view trim_unicode(std::string_view s) { return utf8::trim_white_space(s); }

inline bool is_blank(std::string_view s) { return trim_unicode(s).empty(); }

}  // namespace vorn::settings
