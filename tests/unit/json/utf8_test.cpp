#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/utf8.hpp"

namespace vorn {
namespace {

// Every sequence at every offset from a word boundary, so the ASCII fast path
// can neither skip a bad byte nor cut a good sequence.
TEST(Utf8, ValidityAtEveryOffset) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"a", true},
      {"\xC3\xA9", true},
      {"\xE4\xBF\xA1", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\x80", false},
      {"\xC0\xAF", false},          // overlong
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xE4\xBF", false},          // cut short
      {"\xC3\x41", false},          // not a continuation
  };
  for (const Case& c : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 9}) {
        const std::string text = std::string(before, 'x') + c.bytes + std::string(after, 'y');
        EXPECT_EQ(utf8::is_valid(text), c.valid) << before << " + " << testing::PrintToString(c.bytes) << " + " << after;
      }
    }
  }
}

// Bytes that are not UTF-8, overlong and surrogate forms of a space
// included, are no white space: the trim stops at them from either end.
TEST(Utf8, WhiteSpaceTrimStopsAtBytesThatAreNotUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"\u3000 a\u00A0b \u2029", "a\u00A0b"},
      {" \xE3 ", "\xE3"},
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // overlong spaces
      {"\xE0\x80\xA0x", "\xE0\x80\xA0x"},
      {"x\xED\xA0\x80 ", "x\xED\xA0\x80"},         // a surrogate
      {"x\x80\xE3\x80\x80", "x\x80"},                // a stray continuation byte before U+3000
      {"\xE3\x80\x80\x80", "\x80"},                  // U+3000, then a stray continuation byte
      {"x \x80", "x \x80"},                          // a space before a stray continuation byte,
      {"x\xE3\x80\x80\x80", "x\xE3\x80\x80\x80"},    // and U+3000 before one: neither ends the text
      {"x\xE3\x80", "x\xE3\x80"},                     // cut short
      {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [text, trimmed] : cases) {
    EXPECT_EQ(utf8::trim_white_space(text), trimmed) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace vorn
