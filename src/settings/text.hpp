#pragma once
// Trimming of Unicode white space, as the settings rules trim texts.

#include <string_view>

namespace vorn::settings {

// Removes leading and trailing Unicode white space (the White_Space
// property: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_unicode(std::string_view s);

inline bool is_blank(std::string_view s) { return trim_unicode(s).empty(); }

}  // namespace vorn::settings
