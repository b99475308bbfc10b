#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace vorn
