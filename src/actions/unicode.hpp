#pragma once
// The two text rules that action names, directions and messages share:
// trimming of Unicode White_Space and the full Unicode lower-case mapping.
// Bytes that are not valid UTF-8 are kept as they stand and count as
// neither white space nor letters.

#include <string>
#include <string_view>

#include "platform/utf8.hpp"

namespace vorn::actions {

// The one White_Space rule of the system (bytes that are not valid UTF-8
// are never white space).
using utf8::is_white_space;
using utf8::trim_white_space;

// Default (language-independent) full lower-case mapping, with the
// final-sigma rule: U+0130 becomes "i\u0307", a word-final capital sigma "ς".
std::string to_lower(std::string_view text);

// Trims, then lowers: how action names, directions and structure kinds are
// compared.
std::string trim_and_lower(std::string_view text);

// Replaces every run of White_Space by one space and trims both ends.
std::string collapse_white_space(std::string_view text);

}  // namespace vorn::actions
