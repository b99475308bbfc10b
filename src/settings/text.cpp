/*
 * Trims Unicode white space from both ends of a UTF-8 view without copying: the front is decoded
 * forwards, the back by stepping over continuation bytes to a lead byte. Bytes that do not decode
 * count as text and stop the trimming.
 */
#include "settings/text.hpp"

#include <cstddef>

#include "platform/utf8.hpp"

namespace vorn::settings {

namespace {

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    auto cp = utf8::decode(s, next);
    if (!cp || !is_white_space(*cp)) break;
    start = next;
  }
  std::size_t end = s.size();
  while (end > start) {
    // The last sequence starts at most three continuation bytes back.
    std::size_t lead = end - 1;
    while (lead > start && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    std::size_t next = lead;
    auto cp = utf8::decode(s, next);
    // `next != end` stops at a space followed by a stray continuation byte, where the decoded
    // sequence ends short.
    if (!cp || next != end || !is_white_space(*cp)) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

}  // namespace vorn::settings
