#include "platform/utf8.hpp"

namespace vorn::utf8 {

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    const auto cp = decode(s, next);
    if (!cp || !is_white_space(*cp)) break;
    start = next;
  }
  // From the end, so that a long text costs only its trailing white space.
  std::size_t end = s.size();
  while (end > start) {
    // The last sequence starts at most three continuation bytes back; it
    // counts only when it is valid and ends exactly here.
    std::size_t lead = end - 1;
    while (lead > start && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    std::size_t next = lead;
    const auto cp = decode(s, next);
    if (!cp || next != end || !is_white_space(*cp)) break;
    end = lead;
  }
  return s.substr(start, end - start);
}

}  // namespace vorn::utf8
