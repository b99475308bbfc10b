#include "model/query.hpp"

namespace vorn::model {

namespace {

constexpr std::string_view kEmpty = "cannot parse integer from empty string";
constexpr std::string_view kInvalidDigit = "invalid digit found in string";
constexpr std::string_view kTooLarge = "number too large to fit in target type";
constexpr std::string_view kTooSmall = "number too small to fit in target type";

std::unexpected<QueryError> fault(std::string_view text) { return std::unexpected(QueryError{std::string(text)}); }

// Digits are taken left to right and the first fault met decides, so an
// overflow before a bad character reports the overflow.
QueryResult<std::uint64_t> magnitude(std::string_view digits, std::uint64_t limit, std::string_view overflow) {
  if (digits.empty()) return fault(kInvalidDigit);
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fault(kInvalidDigit);
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (limit - d) / 10) return fault(overflow);
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

QueryResult<std::uint64_t> parse_query_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return fault(kEmpty);
  if (text.front() == '+') text.remove_prefix(1);
  return magnitude(text, max, kTooLarge);
}

QueryResult<std::int64_t> parse_query_signed(std::string_view text, std::int64_t min, std::int64_t max) {
  if (text.empty()) return fault(kEmpty);
  const bool negative = text.front() == '-';
  if (negative || text.front() == '+') text.remove_prefix(1);
  if (negative) {
    // |min| as an unsigned limit, without negating min itself.
    auto m = magnitude(text, static_cast<std::uint64_t>(-(min + 1)) + 1, kTooSmall);
    if (!m) return std::unexpected(m.error());
    return *m == 0 ? std::int64_t{0} : -static_cast<std::int64_t>(*m - 1) - 1;
  }
  auto m = magnitude(text, static_cast<std::uint64_t>(max), kTooLarge);
  if (!m) return std::unexpected(m.error());
  return static_cast<std::int64_t>(*m);
}

QueryError query_duplicate_field(std::string_view key) {
  return QueryError{"duplicate field `" + std::string(key) + "`"};
}

QueryError query_missing_field(std::string_view key) { return QueryError{"missing field `" + std::string(key) + "`"}; }

}  // namespace vorn::model
