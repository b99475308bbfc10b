/*
 * Runs tables of JSON values through parse_token_amount and read_arg_amount and compares each
 * result, amount or error, as text. The first reads numbers and strings alike as whole tokens and
 * scales them to base units, 10^18 to a token. The second reads a string as base units already and
 * only a number as tokens. Each row is independent, and a failing one is reported with its input
 * while the rest still run.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "actions/amount.hpp"
#include "platform/json/json.hpp"

using namespace vorn::actions;
using vorn::json::Value;

namespace {

constexpr u128 kToken = kBaseUnitsPerToken;
// Widened before use, so that kU64Max * kToken is computed in 128 bits and does not wrap.
const u128 kU64Max = static_cast<u128>(UINT64_MAX);
const std::string kMaxDigits = "340282366920938463463374607431768211455";  // 2^128 - 1
// One more than the largest u128, for the rows where a whole part must stop parsing.
const std::string kTwoPow128Digits = "340282366920938463463374607431768211456";

// Builds the number from its source text, so forms such as "-0", "1e-400" or 18446744073709551616
// are not first squeezed into a C++ number type.
Value num(const std::string& text) { return Value::number_text(text); }
// For expected values too large for an integer literal. The digits must fit a u128, as the result
// is dereferenced unchecked.
u128 units(const char* digits) { return *vorn::json::parse_u128(digits); }

// Either the base units or the error text.
using Outcome = std::variant<u128, std::string>;

Outcome outcome(const std::expected<u128, std::string>& r) {
  if (r) return *r;
  return r.error();
}

// Both sides of a comparison go through here, so a mismatch prints decimal digits or the error
// text. The prefix keeps an error from looking like an amount.
std::string show(const Outcome& o) {
  if (const auto* u = std::get_if<u128>(&o)) return vorn::json::format_u128(*u);
  return "error: " + std::get<std::string>(o);
}

// In the ReadArgAmount table the first field holds the whole argument object, not the bare amount.
struct Case {
  Value amount;
  Outcome expected;
};

}  // namespace

// Whole numbers up to the u64 limit take an integer path; the others are scaled in floating point
// and rounded. 2.5e-18 tokens scale to 2.5 units and give 3, where rounding half to even would
// give 2.
TEST(ParseTokenAmount, Numbers) {
  // Near the top, neighbouring doubles lie 2^75 apart. The 3.4028236692093844e20 row expects 2^128
  // - 2^75, the last double below the limit. A product of exactly 2^128 is still accepted and
  // becomes kMaxBaseUnits, while the next double up is out of range.
  const Case cases[] = {
      // whole numbers in u64 are exact
      {num("0"), u128{0}},
      {num("1"), kToken},
      {num("7"), 7 * kToken},
      {num("18446744073709551615"), kU64Max * kToken},
      // minus zero passes as zero on the integer and the float path
      {num("-0"), u128{0}},
      {num("-0.0"), u128{0}},
      {num("-0e5"), u128{0}},
      // negative integers
      {num("-5"), std::string("negative amount")},
      {num("-1"), std::string("negative amount")},
      {num("-9223372036854775808"), std::string("negative amount")},
      // negative beyond i64, or a negative fraction, takes the float path
      {num("-10000000000000000000"), std::string("amount out of range")},
      {num("-0.5"), std::string("amount out of range")},
      {num("-1e-30"), std::string("amount out of range")},
      // floats: fraction, exponent, whole number beyond u64
      {num("1.5"), 15 * kToken / 10},
      {num("0.5"), 5 * kToken / 10},
      {num("5.0"), 5 * kToken},
      {num("5e0"), 5 * kToken},
      {num("1E2"), 100 * kToken},
      {num("1e-18"), u128{1}},
      // rounding half away from zero
      {num("2.5e-18"), u128{3}},
      {num("1.5e-18"), u128{2}},
      {num("0.4e-18"), u128{0}},
      {num("0.6e-18"), u128{1}},
      // beyond u64 the value keeps only float precision
      {num("18446744073709551616"), units("18446744073709551616000000000000000000")},
      // underflow is zero, overflow is not finite
      {num("1e-400"), u128{0}},
      {num("-1e-400"), u128{0}},
      {num("0.0000e-99999999999999999999"), u128{0}},
      {num("1e400"), std::string("amount is not a finite number")},
      {num("-1e400"), std::string("amount is not a finite number")},
      {num("123456789e99999999999999999999"), std::string("amount is not a finite number")},
      // scaled value against 2^128
      {num("4e20"), std::string("amount out of range")},
      {num("340282366920938463463.374607431768211457"), kMaxBaseUnits},  // scales to exactly 2^128
      {num("3.402823669209385e20"), kMaxBaseUnits},
      {num("3.4028236692093855e20"), std::string("amount out of range")},
      {num("3.4028236692093844e20"), units("340282366920938425684442744474606501888")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(outcome(parse_token_amount(c.amount))), show(c.expected)) << c.amount.as_number().text;
  }
}

// Strings are worked out digit by digit, without floating point, so
// "340282366920938463463.374607431768211454" lands exactly one unit below the maximum. Exponents
// are refused here although numbers may have them, and a minus sign is an error even before zero.
TEST(ParseTokenAmount, Strings) {
  // Outer white space is trimmed before an error quotes the text. A whole part of 2^128 - 1 still
  // parses and its scaled value saturates; at 2^128 it no longer fits a u128 and the text is
  // called invalid.
  const Case cases[] = {
      {Value("1.5"), 15 * kToken / 10},
      {Value(".5"), 5 * kToken / 10},
      {Value("5."), 5 * kToken},
      {Value("+7"), 7 * kToken},
      {Value("007"), 7 * kToken},
      {Value("0"), u128{0}},
      {Value(" 12 "), 12 * kToken},
      {Value("\u00A03\u3000"), 3 * kToken},
      {Value("5 .5"), 55 * kToken / 10},
      {Value("+.25"), std::string("invalid amount `+.25`")},
      // fraction cut after 18 digits, never rounded
      {Value("0.000000000000000001"), u128{1}},
      {Value("0.0000000000000000019"), u128{1}},
      {Value("0.9999999999999999999999"), kToken - 1},
      {Value("1.123456789012345678"), kToken + 123456789012345678},
      // saturation at 2^128 - 1, never an error
      {Value(kMaxDigits), kMaxBaseUnits},
      {Value(kMaxDigits + ".999"), kMaxBaseUnits},
      {Value("340282366920938463463.374607431768211455"), kMaxBaseUnits},
      {Value("340282366920938463463.374607431768211454"), kMaxBaseUnits - 1},
      {Value("340282366920938463464"), kMaxBaseUnits},
      // errors
      {Value(""), std::string("empty amount")},
      {Value(" \t\u3000 "), std::string("empty amount")},
      {Value("-1"), std::string("negative amount")},
      {Value(" -0"), std::string("negative amount")},
      {Value("."), std::string("invalid amount")},
      {Value(" . "), std::string("invalid amount")},
      {Value("+"), std::string("invalid amount `+`")},
      {Value("+."), std::string("invalid amount `+.`")},
      {Value("1e3"), std::string("invalid amount `1e3`")},
      {Value("1,5"), std::string("invalid amount `1,5`")},
      {Value("1.2.3"), std::string("invalid amount `1.2.3`")},
      {Value("1. 5"), std::string("invalid amount `1. 5`")},
      {Value(" 1.-5 "), std::string("invalid amount `1.-5`")},
      {Value("++1"), std::string("invalid amount `++1`")},
      {Value("0x10"), std::string("invalid amount `0x10`")},
      {Value("١"), std::string("invalid amount `١`")},  // non-ASCII digit
      {Value(kTwoPow128Digits), "invalid amount `" + kTwoPow128Digits + "`"},
      {Value(" " + kTwoPow128Digits + ".5 "), "invalid amount `" + kTwoPow128Digits + ".5`"},
      // neither number nor string
      {Value(), std::string("amount must be number or string")},
      {Value(true), std::string("amount must be number or string")},
      {vorn::json::array(), std::string("amount must be number or string")},
      {vorn::json::object(), std::string("amount must be number or string")},
  };
  for (const auto& c : cases) {
    // as_string is called for strings only; the other kinds are shown as compact JSON.
    std::string label = c.amount.is_string() ? c.amount.as_string() : vorn::json::to_compact(c.amount);
    EXPECT_EQ(show(outcome(parse_token_amount(c.amount))), show(c.expected)) << '"' << label << '"';
  }
}

// The string "1500" is 1500 base units, whereas the number 1500 is 1500 tokens. Strings are not
// trimmed here, so "12 " fails, and neither a fraction nor a value of 2^128 is taken.
TEST(ReadArgAmount, Table) {
  auto args = [](Value amount) {
    Value o = vorn::json::object();
    o.set("amount", std::move(amount));
    return o;
  };
  // An absent key and an argument that is no object both count as missing. A null under the key is
  // present and fails on its type, with the "amount: " prefix of the other errors.
  const Case cases[] = {
      {args(Value("1500")), u128{1500}},
      {args(Value("+1500")), u128{1500}},
      {args(Value("0")), u128{0}},
      {args(Value(kMaxDigits)), kMaxBaseUnits},
      {args(num("1500")), 1500 * kToken},
      {args(num("0.5")), 5 * kToken / 10},
      {args(Value("12 ")), std::string("amount: invalid u128 string")},
      {args(Value("")), std::string("amount: invalid u128 string")},
      {args(Value("+")), std::string("amount: invalid u128 string")},
      {args(Value("-")), std::string("amount: invalid u128 string")},
      {args(Value("1.5")), std::string("amount: invalid u128 string")},
      {args(Value(kTwoPow128Digits)), std::string("amount: invalid u128 string")},
      {args(num("-1")), std::string("amount: negative amount")},
      {args(Value()), std::string("amount: amount must be number or string")},
      {vorn::json::object(), std::string("amount missing")},
      {Value(), std::string("amount missing")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(outcome(read_arg_amount(c.amount))), show(c.expected)) << vorn::json::to_compact(c.amount);
  }
}
