/*
 * Converts bytes to hexadecimal text and back, encoding through a digit string and decoding
 * through a 256-entry table built at compile time.
 */
#include "platform/crypto/hex.hpp"

#include <array>

namespace vorn::crypto {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The value of each byte as a digit, -1 for a non-digit.
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> t{};
  // Zero is a valid digit value, so non-digits need their own mark.
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}();

}  // namespace

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  std::size_t at = out.size();
  // Grows once, keeping the text already there; byte 0xa7 then adds 'a' and '7'.
  out.resize(at + bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out[at++] = kDigits[b >> 4];
    out[at++] = kDigits[b & 0x0f];
  }
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

// Without the cast, a negative char would index outside the table.
int hex_digit_value(char c) { return kValues[static_cast<unsigned char>(c)]; }

bool from_hex_into(std::string_view text, std::vector<std::uint8_t>& out) {
  if (text.size() % 2 != 0) return false;
  out.resize(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = kValues[static_cast<unsigned char>(text[2 * i])];
    const int lo = kValues[static_cast<unsigned char>(text[2 * i + 1])];
    // -1 has its sign bit set, so the OR is negative if either digit is bad; "3f" gives 3 << 4 |
    // 15 = 63.
    if ((hi | lo) < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  if (!from_hex_into(text, out)) return std::nullopt;
  return out;
}

}  // namespace vorn::crypto
