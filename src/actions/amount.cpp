/*
 * Turns a JSON amount into unsigned 128-bit base units, 10^18 to the token, under two readings.
 * parse_token_amount takes numbers and decimal texts as whole tokens, while read_arg_amount takes
 * a text as a finished count of base units and hands everything else to the first reading. So the
 * text "5" gives 5 * 10^18 in one and 5 in the other, and the two must not be swapped.
 */
#include "actions/amount.hpp"

#include <cmath>
#include <optional>
#include <string_view>

#include "actions/unicode.hpp"
#include "platform/json/reader.hpp"

namespace vorn::actions {

namespace {

// 2^128 is exact as a double while kMaxBaseUnits is not, so range checks on doubles compare with
// this.
constexpr double kTwoPow128 = 0x1p128;

bool is_ascii_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits with leading zeros allowed; nullopt beyond 128 bits.
std::optional<u128> digits_to_u128(std::string_view digits) {
  u128 v = 0;
  for (char c : digits) {
    auto d = static_cast<unsigned>(c - '0');
    if (v > (kMaxBaseUnits - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

u128 saturating_add(u128 a, u128 b) { return a > kMaxBaseUnits - b ? kMaxBaseUnits : a + b; }

u128 saturating_mul(u128 a, u128 b) {
  // Zero is settled first because the next line divides by b.
  if (a == 0 || b == 0) return 0;
  return a > kMaxBaseUnits / b ? kMaxBaseUnits : a * b;
}

std::expected<u128, std::string> from_number(const json::Value& v) {
  // A u64 times 10^18 stays under 2^124, so the product cannot wrap.
  if (auto u = v.as_u64()) return static_cast<u128>(*u) * kBaseUnitsPerToken;
  if (auto i = v.as_i64()) {
    if (*i < 0) return std::unexpected(std::string("negative amount"));
    return 0;
  }
  const std::optional<double> read = json::number_text_f64(v.as_number().text);
  if (!read) return std::unexpected(std::string("amount is not a finite number"));
  const double x = *read;
  if (x < 0) return std::unexpected(std::string("amount out of range"));
  double y = x * 1e18;
  // Compared as doubles before any conversion, so the conversion below is
  // always in range.
  if (!(y <= kTwoPow128)) return std::unexpected(std::string("amount out of range"));
  double rounded = std::round(y);
  // Only a product of exactly 2^128 is clamped; a larger one has been refused above.
  if (rounded >= kTwoPow128) return kMaxBaseUnits;
  return static_cast<u128>(rounded);
}

std::expected<u128, std::string> from_string(std::string_view text) {
  std::string_view s = trim_white_space(text);
  if (s.empty()) return std::unexpected(std::string("empty amount"));
  if (s.front() == '-') return std::unexpected(std::string("negative amount"));
  auto invalid = [&] { return std::unexpected("invalid amount `" + std::string(s) + "`"); };

  std::size_t dot = s.find('.');
  std::string_view integer = trim_white_space(s.substr(0, dot));
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);

  u128 whole = 0;
  if (integer.empty()) {
    // A lone "." fails here, while ".5" and "5." pass with the absent side as zero.
    if (fraction.empty()) return std::unexpected(std::string("invalid amount"));
  } else {
    if (integer.front() == '+') integer.remove_prefix(1);
    if (integer.empty() || !is_ascii_digits(integer)) return invalid();
    auto value = digits_to_u128(integer);
    // A whole part past 128 bits is an error, but one that fits and overflows only when scaled
    // saturates below.
    if (!value) return invalid();
    whole = *value;
  }
  if (!is_ascii_digits(fraction)) return invalid();

  // Digits past the eighteenth are dropped, not rounded, and short fractions are padded: "1.5"
  // becomes 500000000000000000 here and 1500000000000000000 with the whole part. Eighteen digits
  // fit 128 bits, so the result below always has a value.
  std::string digits(fraction.substr(0, 18));
  digits.resize(18, '0');
  u128 part = *digits_to_u128(digits);
  return saturating_add(saturating_mul(whole, kBaseUnitsPerToken), part);
}

}  // namespace

std::expected<u128, std::string> parse_token_amount(const json::Value& amount) {
  if (amount.is_number()) return from_number(amount);
  if (amount.is_string()) return from_string(amount.as_string());
  return std::unexpected(std::string("amount must be number or string"));
}

std::expected<u128, std::string> read_arg_amount(const json::Value& args) {
  const json::Value* amount = args.find("amount");
  if (amount == nullptr) return std::unexpected(std::string("amount missing"));
  if (amount->is_string()) {
    std::string_view s = amount->as_string();
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::optional<u128> value;
    // A lone "+" leaves nothing and is refused; is_ascii_digits alone would accept the empty text
    // and give zero.
    if (!s.empty() && is_ascii_digits(s)) value = digits_to_u128(s);
    if (!value) return std::unexpected(std::string("amount: invalid u128 string"));
    return *value;
  }
  auto tokens = parse_token_amount(*amount);
  if (!tokens) return std::unexpected("amount: " + tokens.error());
  return *tokens;
}

}  // namespace vorn::actions
