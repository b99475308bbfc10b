#pragma once
// Token amounts: whole tokens as agents write them (JSON numbers by their
// exact text, or decimal strings) turned into unsigned 128-bit base units.

#include <expected>
#include <string>

#include "platform/json/json.hpp"

namespace vorn::actions {

using json::u128;

inline constexpr u128 kBaseUnitsPerToken = 1'000'000'000'000'000'000ULL;
inline constexpr u128 kMaxBaseUnits = ~static_cast<u128>(0);

// Whole tokens to base units; the error is one of the fixed amount texts.
std::expected<u128, std::string> parse_token_amount(const json::Value& amount);

// The `amount` of a canonical argument object: a string is a count of base
// units, anything else whole tokens.
std::expected<u128, std::string> read_arg_amount(const json::Value& args);

}  // namespace vorn::actions
