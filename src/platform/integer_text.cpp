/*
 * Reads decimal text into 64-bit integers without exceptions, locale or allocation. The two public
 * parsers reject empty text and take off the sign, then share one digit loop that gets the limit
 * and the overflow text fitting that sign. Errors are views of constants, so they stay valid after
 * the input is gone.
 */
#include "platform/integer_text.hpp"

namespace vorn::integer_text {

namespace {

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

std::expected<std::uint64_t, std::string_view> magnitude(std::string_view digits, std::uint64_t limit,
                                                         std::string_view overflow) {
  // Reached when the text was a lone sign: "+" is an invalid digit, not an empty string.
  if (digits.empty()) return std::unexpected(kInvalidDigit);
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(kInvalidDigit);
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying. With a limit of 255, "255" passes at its last digit as 25 <= (255
    // - 5) / 10 = 25, while "256" fails as 25 > 249 / 10 = 24.
    if (v > (limit - d) / 10) return std::unexpected(overflow);
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::expected<std::uint64_t, std::string_view> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::unexpected(kEmpty);
  if (text.front() == '+') text.remove_prefix(1);
  return magnitude(text, max, kTooLarge);
}

std::expected<std::int64_t, std::string_view> parse_signed(std::string_view text, std::int64_t min,
                                                           std::int64_t max) {
  if (text.empty()) return std::unexpected(kEmpty);
  const bool negative = text.front() == '-';
  if (negative || text.front() == '+') text.remove_prefix(1);
  if (negative) {
    // |min| as an unsigned limit, without negating min itself.
    auto m = magnitude(text, static_cast<std::uint64_t>(-(min + 1)) + 1, kTooSmall);
    if (!m) return std::unexpected(m.error());
    // A magnitude of 2^63 does not fit in int64_t, so one is taken off before the cast and again
    // after negating: 2^63 - 1 becomes -(2^63 - 1) - 1, the minimum. Zero is apart because *m - 1
    // would wrap.
    return *m == 0 ? std::int64_t{0} : -static_cast<std::int64_t>(*m - 1) - 1;
  }
  auto m = magnitude(text, static_cast<std::uint64_t>(max), kTooLarge);
  if (!m) return std::unexpected(m.error());
  return static_cast<std::int64_t>(*m);
}

}  // namespace vorn::integer_text
