#pragma once
// Decimal integer texts as command-line values and query fields take them:
// an optional sign, then digits only, read left to right so that the first
// fault met (a bad character or the overflow) names the failure. Faults are
// the texts users see: "cannot parse integer from empty string", "invalid
// digit found in string", "number too large to fit in target type", "number
// too small to fit in target type".

#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

namespace vorn::integer_text {

// Optional "+", then digits; at most `max`.
std::expected<std::uint64_t, std::string_view> parse_unsigned(
    std::string_view text, std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// Optional "+" or "-", then digits; within [min, max], where min <= 0 <= max.
std::expected<std::int64_t, std::string_view> parse_signed(
    std::string_view text, std::int64_t min = std::numeric_limits<std::int64_t>::min(),
    std::int64_t max = std::numeric_limits<std::int64_t>::max());

}  // namespace vorn::integer_text
