#pragma once
// Lower-case hexadecimal text of bytes, and its plain inverse.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::crypto {

std::string to_hex(std::span<const std::uint8_t> bytes);
void append_hex(std::string& out, std::span<const std::uint8_t> bytes);

// Digits of either case, no prefix; nothing on odd length or a non-digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);
// The same into `out` (its old contents replaced, its storage reused); false
// and `out` unspecified on a bad text.
bool from_hex_into(std::string_view text, std::vector<std::uint8_t>& out);

// The value of one ASCII hexadecimal digit, or -1.
int hex_digit_value(char c);

}  // namespace vorn::crypto
