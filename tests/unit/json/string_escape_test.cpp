// The string writer looks at text a word at a time; these cases put every
// byte value at every place of a word and of a short rest, and compare with
// the escape rules applied one byte at a time.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/json/json.hpp"

namespace {

using vorn::json::append_string;

std::string escaped_byte_by_byte(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

TEST(StringEscapes, EveryByteAtEveryPlace) {
  // Lengths below, at and past one and two words, so that a byte lands in
  // a whole word, in the rest after it, or alone.
  for (std::size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 23u}) {
    for (std::size_t at = 0; at < length; ++at) {
      for (int b = 0; b < 256; ++b) {
        std::string text(length, 'a');
        text[at] = static_cast<char>(b);
        std::string out;
        append_string(out, text);
        ASSERT_EQ(out, escaped_byte_by_byte(text)) << "byte " << b << " at " << at << " of " << length;
      }
    }
  }
}

TEST(StringEscapes, RunsOfEscapesAndNeighbours) {
  const std::string cases[] = {
      "",
      std::string(1, '\0'),
      std::string(16, '\0'),
      std::string(19, '"'),
      "\\\\\\\\\\\\\\\\\\",
      // Bytes next to the ones that need an escape, a word's worth each.
      "!!!!!!!!####$$$$[[[[]]]]\x1f\x20\x21\x22\x5b\x5c\x5d\x7f\x80\xff",
      "ends with a line feed after a long run of plain text\n",
      "\xe7\xbb\x93\xe7\x9b\x9f?\"quoted\"\tand\ttabbed\r\n",
  };
  for (const std::string& text : cases) {
    std::string out = "prefix:";
    append_string(out, text);
    EXPECT_EQ(out, "prefix:" + escaped_byte_by_byte(text)) << text;
  }
}

}  // namespace
