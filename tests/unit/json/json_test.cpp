/*
 * Checks the JSON library by exact text: how values are written, how text is parsed, and how typed
 * reads of records, variants, numbers and lists fail. Most tests run a table of cases, where a
 * failing row carries the full expected message, position included, so a change of wording or
 * column shows up here. The record tests go through read_sample, which drives a Reader field by
 * field with the positions in kSampleFields, then checks that the text ends. Each case builds its
 * own values or Reader, so no state passes from one to the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/json/reader.hpp"

using namespace vorn::json;

// Plain digits are used from 0.00001 up to just below 1e16, an exponent outside that range: 1e15
// is written out in full, 1e16 becomes 1e+16. Whole values keep a ".0" so they still read as
// floating point, the sign of -0.0 survives, and NaN and both infinities become null.
TEST(FloatForm, Table) {
  struct Case {
    double x;
    const char* text;
  } cases[] = {
      {180, "180.0"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {2.5e20, "2.5e+20"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.5, "0.5"},
      {0.00025, "0.00025"},
      {12.25, "12.25"},
      {1.5e-7, "1.5e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-3.75, "-3.75"},
      {250, "250.0"},
      {-250, "-250.0"},
      {123456789012345, "123456789012345.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1000000000000000.5, "1000000000000000.5"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_f64(c.x), c.text) << c.text;
  }
  // NaN is already null in the Value itself, not just when it is printed.
  EXPECT_TRUE(Value::from_f64(std::nan("")).is_null());
  // The form used inside error messages has no plus sign in the exponent: 1e20 here, where the
  // table above has 2.5e+20.
  EXPECT_EQ(format_f64_error_form(1e20), "1e20");
  EXPECT_EQ(format_f64_error_form(1.5), "1.5");
}

TEST(Strings, EscapesOnlyWhatTheStandardNeeds) {
  std::string out;
  append_string(out, "\"\\\t\x01");
  EXPECT_EQ(out, R"("\"\\\t\u0001")");
  // append_string adds to what is there, so the first result has to go before the second check.
  out.clear();
  // The slash, the 0x7f byte and multi-byte UTF-8 pass through unchanged; 0x1b is escaped with
  // lower-case hex digits.
  append_string(out, "a/b\x7f\xe4\xb8\xad\x1b\b\f\n\r");
  EXPECT_EQ(out, "\"a/b\x7f\xe4\xb8\xad\\u001b\\b\\f\\n\\r\"");
}

// A parsed number is kept as its source text, so trailing zeros, the case of the exponent letter
// and digits beyond 64 bits survive a round trip.
TEST(Values, NumbersKeepTheirText) {
  for (const char* text : {"1.50", "123456789012345678901234567890", "1e3", "-7", "1E+2"}) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(to_compact(*v), text);
  }
  // Members come out sorted by key, while array elements keep their order and -0 keeps its sign.
  auto v = parse(R"({"b":1.50,"a":[123456789012345678901234567890,-0]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_compact(*v), R"({"a":[123456789012345678901234567890,-0],"b":1.50})");
  // A key given twice keeps its last value, wherever it stands.
  auto dup = parse(R"({"b":1,"a":2,"b":3,"c":4,"a":5})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(to_compact(*dup), R"({"a":5,"b":3,"c":4})");
  // With canonical_integers the text is not kept as it stood: -0 is written as 0.
  auto canon = parse("-0", ReaderOptions{.canonical_integers = true});
  EXPECT_EQ(to_compact(*canon), "0");
  // as_u64 judges the text, not the numeric value: "5.0" is whole but is refused.
  EXPECT_FALSE(Value::number_text("5.0").as_u64());
  EXPECT_EQ(Value::number_text("5").as_u64(), 5u);
}

TEST(Values, U128RoundTrips) {
  // All 128 bits set, which is 2^128 - 1. The text ending in 456 below is one more and must be
  // refused, not wrapped round to zero.
  const u128 max = ~static_cast<u128>(0);
  EXPECT_EQ(format_u128(max), "340282366920938463463374607431768211455");
  EXPECT_EQ(parse_u128("340282366920938463463374607431768211455"), max);
  EXPECT_FALSE(parse_u128("340282366920938463463374607431768211456"));
  EXPECT_FALSE(parse_u128("01"));
  EXPECT_EQ(format_u128(0), "0");
  // The cast must come before the shift: shifting a plain int by 100 bits is undefined.
  u128 big = static_cast<u128>(1) << 100;
  EXPECT_EQ(parse_u128(format_u128(big)), big);
  EXPECT_EQ(to_compact(Value::from_u128(max)), "340282366920938463463374607431768211455");
}

// Setting "a" a second time replaces 3 with 6. Bytes compare as unsigned, so "B" (0x42) precedes
// "a" (0x61) and the key starting with 0xc3 comes last; compared as signed char, that byte would
// be negative and sort first.
TEST(Values, ObjectKeysSortByUnsignedBytes) {
  Value o = object();
  o.set("b", 1);
  o.set("\xc3\xa9", 2);
  o.set("a", 3);
  o.set("ab", 4);
  o.set("B", 5);
  o.set("a", 6);
  EXPECT_EQ(to_compact(o), "{\"B\":5,\"a\":6,\"ab\":4,\"b\":1,\"\xc3\xa9\":2}");
}

// Each value is the key's position in the list, so the result shows which duplicate won: b, a, b,
// c, a must give a=4, b=2, c=3 by both routes.
TEST(Values, ObjectBuilderAgreesWithMemberByMemberSets) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"a", "b", "c"},
      {"c", "b", "a"},
      {"b", "a", "b", "c", "a"},
      {"a", "a", "b"},
      {"\xc3\xa9", "B", "ab", "a", "b"},
  };
  for (const auto& keys : cases) {
    Value by_sets = object();
    // The count passed here includes duplicates, so it can exceed the number of members in the
    // finished object.
    ObjectBuilder builder(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      by_sets.set(keys[i], static_cast<int>(i));
      builder.add(keys[i], static_cast<int>(i));
    }
    Value built = builder.finish();
    EXPECT_EQ(built, by_sets) << to_compact(by_sets);
    EXPECT_EQ(to_compact(built), to_compact(by_sets));
  }
}

// Two spaces per level, an empty array stays on one line, and no newline ends the text. Keys are
// sorted here too: "empty" comes before "list" although it was set later.
TEST(Values, PrettyLayout) {
  Value o = object();
  o.set("list", Array{Value("x"), Value("y")});
  o.set("empty", array());
  o.set("n", nullptr);
  o.set("o", Object{{"k", Value(true)}});
  EXPECT_EQ(to_pretty(o), "{\n  \"empty\": [],\n  \"list\": [\n    \"x\",\n    \"y\"\n  ],\n  \"n\": null,\n  \"o\": {\n    \"k\": true\n  }\n}");
}

// Columns count bytes from 1 and start again after a newline; at end of input they give the number
// of bytes read on the line, hence column 0 for empty text. Invalid UTF-8 in a string is reported
// at the closing quote, not at the bad byte: quote, a, 0xff, quote gives column 4.
TEST(Reader, SyntaxErrorsWithPositions) {
  struct Case {
    std::string text;
    const char* message;
    // Eof marks text that stopped too early and might have gone on validly, such as "nul"; "nulx"
    // can no longer become valid and is Syntax.
    Category category;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0", Category::Eof},
      {"   ", "EOF while parsing a value at line 1 column 3", Category::Eof},
      {"{} x", "trailing characters at line 1 column 4", Category::Syntax},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1", Category::Syntax},
      {"[1,]", "trailing comma at line 1 column 4", Category::Syntax},
      {"{\"a\":1,}", "trailing comma at line 1 column 8", Category::Syntax},
      {"[1 2]", "expected `,` or `]` at line 1 column 4", Category::Syntax},
      {"{\"a\" 1}", "expected `:` at line 1 column 6", Category::Syntax},
      {"{1:2}", "key must be a string at line 1 column 2", Category::Syntax},
      {"[1", "EOF while parsing a list at line 1 column 2", Category::Eof},
      {"\"ab", "EOF while parsing a string at line 1 column 3", Category::Eof},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8", Category::Syntax},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7", Category::Syntax},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 4", Category::Syntax},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5", Category::Syntax},
      {"\"\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2", Category::Syntax},
      {"\"\\x\"", "invalid escape at line 1 column 3", Category::Syntax},
      {"01", "invalid number at line 1 column 2", Category::Syntax},
      {"nul", "EOF while parsing a value at line 1 column 3", Category::Eof},
      {"nulx", "expected ident at line 1 column 4", Category::Syntax},
      {"{\n  \"a\": 1\n  \"b\": 2}", "expected `,` or `}` at line 3 column 3", Category::Syntax},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().message(), c.message) << c.text;
    EXPECT_EQ(v.error().category, c.category) << c.text;
  }
  auto pair = parse("\"\\ud83d\\ude00\"");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->as_string(), "\xf0\x9f\x98\x80");
}

// 127 nested arrays parse; the 128th opening bracket is refused at its own column, before any
// closing bracket is seen.
TEST(Reader, NestingLimit) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok));
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto v = parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "recursion limit exceeded at line 1 column 128");
  // Skipped values have no limit of their own.
  std::string skip = "{\"x\":" + std::string(500, '[') + std::string(500, ']') + "}";
  Reader r(skip);
  static constexpr Field fields[] = {{"a", Presence::Optional}};
  // "x" is not among the fields, so its 500 levels are skipped rather than handed to the callback.
  // "a" is optional, so its absence does not fail the record.
  auto got = read_record(r, RecordSpec{"struct T", fields}, [](std::size_t) -> Result<void> { return {}; });
  EXPECT_TRUE(got) << got.error().message();
}

namespace {

struct Sample {
  std::string id;
  std::optional<std::uint64_t> tick;
  bool flag = false;
  std::optional<u128> wei;
};

// The order is part of the contract: the switch in read_sample goes by position in this table, and
// a record written as an array gives its values in this order. An array may stop early where the
// rest is Defaulted, but not before an Optional field: ["7", 12] reads, ["a"] is an invalid
// length.
constexpr Field kSampleFields[] = {
    {"id", Presence::Required},
    {"tick", Presence::Optional},
    {"flag", Presence::Defaulted},
    {"wei", Presence::Defaulted},
};

Result<Sample> read_sample(std::string_view text) {
  Reader r(text);
  Sample s;
  // Each call must read the value of field i and leave the reader just after it, because
  // read_record carries on from there. An error returned here ends the record.
  auto got = read_record(r, RecordSpec{"struct Sample", kSampleFields}, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: {
        // No null check comes first, so a null id is a type error, unlike a null tick or wei.
        auto v = r.read_string();
        if (!v) return std::unexpected(v.error());
        s.id = *v;
        return {};
      }
      case 1: {
        // take_null has three outcomes: an error, true when a null was consumed and the field
        // stays empty, or false when a value is still to be read.
        auto n = r.take_null();
        if (!n) return std::unexpected(n.error());
        if (*n) return {};
        // The limit, not the 64-bit field, sets the range, and the name is what messages print
        // after "expected"; the two must change together.
        auto v = r.read_unsigned(UINT32_MAX, "u32");
        if (!v) return std::unexpected(v.error());
        s.tick = *v;
        return {};
      }
      case 2: {
        auto v = r.read_bool();
        if (!v) return std::unexpected(v.error());
        s.flag = *v;
        return {};
      }
      // Stands for index 3, wei. A field added to the table without its own case would be read
      // into wei.
      default: {
        auto n = r.take_null();
        if (!n) return std::unexpected(n.error());
        if (*n) return {};
        // Takes the integer digits and stops: for 1.5 it reads 1, and read_record then complains
        // at the dot that a comma or brace was expected.
        auto v = r.read_u128();
        if (!v) return std::unexpected(v.error());
        s.wei = *v;
        return {};
      }
    }
  });
  if (!got) return std::unexpected(got.error());
  // A good record may still be followed by other text; without this check {"id":"1"} x would be
  // accepted.
  if (auto e = r.end(); !e) return std::unexpected(e.error());
  return s;
}

}  // namespace

// A fault inside a field's value is prefixed with the field name; a missing or duplicate field
// belongs to the record and has no prefix. The first fault in reading order wins: with id null
// twice, the null is reported, not the duplicate. A duplicate is caught at the end of the second
// key, before its value is read.
TEST(Records, FaultTexts) {
  struct Case {
    const char* text;
    const char* message;  // with path
    // Data means readable JSON of the wrong shape or range. The 128-bit reader differs: -1 is Data
    // for tick but Syntax for wei.
    Category category;
  } cases[] = {
      {"{}", "missing field `id` at line 1 column 2", Category::Data},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14", Category::Data},
      {R"({"id":null,"id":null})", "id: invalid type: null, expected a string at line 1 column 10", Category::Data},
      {R"({"id":5})", "id: invalid type: integer `5`, expected a string at line 1 column 7", Category::Data},
      {R"({"id":"1","tick":"1200"})", "tick: invalid type: string \"1200\", expected u32 at line 1 column 23", Category::Data},
      {R"({"id":"1","tick":-1})", "tick: invalid value: integer `-1`, expected u32 at line 1 column 19", Category::Data},
      {R"({"id":"1","tick":4294967296})", "tick: invalid value: integer `4294967296`, expected u32 at line 1 column 27", Category::Data},
      {R"({"id":"1","tick":1.5})", "tick: invalid type: floating point `1.5`, expected u32 at line 1 column 20", Category::Data},
      {R"({"id":"1","tick":1e3})", "tick: invalid type: floating point `1000.0`, expected u32 at line 1 column 20", Category::Data},
      {R"({"id":"1","wei":-1})", "wei: number out of range at line 1 column 17", Category::Syntax},
      {R"({"id":"1","wei":"1"})", "wei: invalid number at line 1 column 17", Category::Syntax},
      {R"({"id":"1","wei":01})", "wei: invalid number at line 1 column 18", Category::Syntax},
      {R"({"id":"1","wei":1.5})", "expected `,` or `}` at line 1 column 18", Category::Syntax},
      {R"({"id":"1","wei":340282366920938463463374607431768211456})", "wei: number out of range at line 1 column 55", Category::Syntax},
      {"[\"a\"]", "invalid length 1, expected struct Sample with 4 elements at line 1 column 5", Category::Data},
      {"[\"a\",1,true,2,3]", "trailing characters at line 1 column 15", Category::Syntax},
      {"[\"a\",1,true,2,]", "trailing comma at line 1 column 15", Category::Syntax},
      {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1", Category::Data},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3", Category::Data},
      {R"({"id":"1"} x)", "trailing characters at line 1 column 12", Category::Syntax},
  };
  for (const auto& c : cases) {
    auto s = read_sample(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message_with_path(), c.message) << c.text;
    EXPECT_EQ(s.error().category, c.category) << c.text;
  }
}

TEST(Records, AcceptedForms) {
  // Fields may come in any order, and the unknown "other" is skipped with all its nesting.
  auto a = read_sample(R"({"tick":null,"other":{"x":[1,{"y":null}]},"id":"7","wei":340282366920938463463374607431768211455})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->id, "7");
  EXPECT_FALSE(a->tick);
  EXPECT_EQ(a->wei, ~static_cast<u128>(0));
  auto b = read_sample(R"(["7", 12])");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->tick, 12u);
  EXPECT_FALSE(b->flag);
  // Keys are case-sensitive: "Id" is an unknown field, not a duplicate of "id", so its number does
  // no harm.
  auto c = read_sample(" \r\n{\"id\":\"x\",\"Id\":5}\r\n");
  ASSERT_TRUE(c) << c.error().message();
}

// A variant is either its bare name or an object with the name as key and null as value; the
// result is its index in names.
TEST(Records, UnitVariant) {
  static constexpr std::string_view names[] = {"client", "gateway"};
  struct Case {
    const char* text;
    std::optional<std::size_t> index;
    const char* message;
  } cases[] = {
      {"\"client\"", 0, ""},
      {"{\"gateway\":null}", 1, ""},
      {"\"Gateway\"", std::nullopt, "unknown variant `Gateway`, expected `client` or `gateway` at line 1 column 9"},
      {"1", std::nullopt, "expected value at line 1 column 1"},
      {"null", std::nullopt, "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto v = r.read_unit_variant(names);
    // Tests whether an index is expected at all, not its value: index 0 is a success.
    if (c.index) {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(*v, *c.index);
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().message(), c.message);
    }
  }
}

// An integer that fits 64 bits but not the target is an invalid value; one beyond 64 bits, such as
// 2^64, is treated as floating point and so is an invalid type. Too small an exponent gives zero,
// too large a one is out of range. A refused array is reported at column 0 because nothing has
// been consumed.
TEST(Reader, TypedNumbers) {
  enum Kind { U32, I8, F64 };
  struct Case {
    Kind kind;
    const char* text;
    std::optional<double> value;
    const char* message;
    // Rows that leave this out expect Data.
    Category category = Category::Data;
  } cases[] = {
      {U32, "4294967295", 4294967295.0, ""},
      {U32, "-0", std::nullopt, "invalid type: floating point `-0.0`, expected u32 at line 1 column 2"},
      {U32, "-1", std::nullopt, "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {U32, "4294967296", std::nullopt, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {U32, "18446744073709551616", std::nullopt,
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 20"},
      {U32, "-9223372036854775809", std::nullopt,
       "invalid type: floating point `-9.223372036854776e18`, expected u32 at line 1 column 20"},
      {U32, "1e-400", std::nullopt, "invalid type: floating point `0.0`, expected u32 at line 1 column 6"},
      {U32, "1e400", std::nullopt, "number out of range at line 1 column 5", Category::Syntax},
      {U32, "123456789e99999999999999999999", std::nullopt, "number out of range at line 1 column 30",
       Category::Syntax},
      {U32, "1.", std::nullopt, "EOF while parsing a value at line 1 column 2", Category::Eof},
      {U32, "1.x", std::nullopt, "invalid number at line 1 column 3", Category::Syntax},
      {U32, "1e+", std::nullopt, "EOF while parsing a value at line 1 column 3", Category::Eof},
      {U32, "\"5\"", std::nullopt, "invalid type: string \"5\", expected u32 at line 1 column 3"},
      {U32, "[1]", std::nullopt, "invalid type: sequence, expected u32 at line 1 column 0"},
      {I8, "-0", 0.0, ""},
      {I8, "-5", -5.0, ""},
      {I8, "-6", std::nullopt, "invalid value: integer `-6`, expected i8 at line 1 column 2"},
      {I8, "9223372036854775808", std::nullopt,
       "invalid value: integer `9223372036854775808`, expected i8 at line 1 column 19"},
      {I8, "-9223372036854775809", std::nullopt,
       "invalid type: floating point `-9.223372036854776e18`, expected i8 at line 1 column 20"},
      {I8, "-1e400", std::nullopt, "number out of range at line 1 column 6", Category::Syntax},
      {F64, "-2.5e1", -25.0, ""},
      {F64, "1e-400", 0.0, ""},
      {F64, "0.0000e-99999999999999999999", 0.0, ""},
      {F64, "-1e400", std::nullopt, "number out of range at line 1 column 6", Category::Syntax},
      {F64, "x", std::nullopt, "expected value at line 1 column 1", Category::Syntax},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    // The lambda runs at once and turns the three readers' result types into one, so the checks
    // below are shared.
    Result<double> got = [&]() -> Result<double> {
      switch (c.kind) {
        case U32: {
          auto v = r.read_unsigned(UINT32_MAX, "u32");
          if (!v) return std::unexpected(v.error());
          return static_cast<double>(*v);
        }
        case I8: {
          // The range comes from the arguments, not the name: -6 fits eight bits but is refused
          // here.
          auto v = r.read_signed(-5, 5, "i8");
          if (!v) return std::unexpected(v.error());
          return static_cast<double>(*v);
        }
        default: return r.read_f64();
      }
    }();
    if (c.value) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, *c.value) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.message) << c.text;
      EXPECT_EQ(got.error().category, c.category) << c.text;
    }
  }
}

// The index in the path counts from zero. An empty slot between commas counts as an element, so it
// is [1] that lacks a value, while a trailing comma or an unclosed list is a fault of the list and
// has no index.
TEST(Reader, StringListsNameTheElement) {
  struct Case {
    const char* text;
    std::size_t size;
    const char* message;  // with path; empty when the list reads
  } cases[] = {
      {" [ \"a\" , \"b\" ] ", 2, ""},
      {"[]", 0, ""},
      {"[\"a\",1]", 0, "[1]: invalid type: integer `1`, expected a string at line 1 column 6"},
      {"[[]]", 0, "[0]: invalid type: sequence, expected a string at line 1 column 1"},
      {"[\"a\",,\"b\"]", 0, "[1]: expected value at line 1 column 6"},
      {"[\"a\",]", 0, "trailing comma at line 1 column 6"},
      {"[\"a\"", 0, "EOF while parsing a list at line 1 column 4"},
      {"{}", 0, "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    auto got = r.read_string_list();
    if (*c.message == '\0') {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message();
      EXPECT_EQ(got->size(), c.size) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message_with_path(), c.message) << c.text;
    }
  }
  // Paths build up through mixed nesting: element 1, its element 1, member a, then element 1
  // again, where the x stands at column 15.
  auto nested = parse("[1,[2,{\"a\":[3,x]}]]");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message_with_path(), "[1][1].a[1]: expected value at line 1 column 15");
}
