/*
 * Lower-cases UTF-8 text and collapses its white space, copying bytes that do not decode through
 * unchanged. Pure ASCII input to to_lower takes a short path; other text is decoded in full first,
 * because the sigma rule looks both backwards and forwards from a character. collapse_white_space
 * needs no context and decodes as it goes. The table lookups are binary searches, so the included
 * tables must stay sorted by their first code point, with no overlaps.
 */
#include "actions/unicode.hpp"

#include "platform/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vorn::actions {

namespace {

// Covers first, first + stride and so on, count code points in all; each lowers by adding delta.
struct LowerRun {
  char32_t first;
  std::uint8_t count;
  std::uint8_t stride;
  std::int32_t delta;
};

struct CodeRange {
  char32_t lo;
  char32_t hi;
};

#include "actions/unicode_data.inc"

constexpr char32_t kInvalid = 0xFFFFFFFF;

// One decoded character: its code point (kInvalid for a stray byte) and its
// bytes in the source.
struct Decoded {
  char32_t cp;
  std::size_t len;
};

// Needs i < s.size(). A failure consumes one byte only, so the bytes after it are tried afresh: E2
// 82 41 gives two stray bytes and then "A".
Decoded decode_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 are left out because they could only begin overlong two-byte forms.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (s.size() - i < len) return {kInvalid, 1};
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char ck = b(i + k);
    if ((ck & 0xC0) != 0x80) return {kInvalid, 1};
    cp = (cp << 6) | (ck & 0x3F);
  }
  // min catches overlong forms that the lead byte lets through: E0 80 80 decodes to 0, below
  // 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kInvalid, 1};
  return {cp, len};
}

std::vector<Decoded> decode_all(std::string_view s) {
  std::vector<Decoded> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decode_at(s, i);
    out.push_back(d);
    i += d.len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) { utf8::append(out, cp); }


template <std::size_t N>
bool in_ranges(const CodeRange (&table)[N], char32_t cp) {
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](char32_t c, const CodeRange& r) { return c < r.lo; });
  return it != std::begin(table) && cp <= std::prev(it)->hi;
}

// The candidate is the last run starting at or before cp. With first 0x100, stride 2 and count 3,
// 0x102 is index 1 and is mapped, while 0x101 (off the stride) and 0x106 (index 3) come back
// unchanged.
char32_t simple_lower(char32_t cp) {
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), cp,
                             [](char32_t c, const LowerRun& r) { return c < r.first; });
  if (it == std::begin(kLowerRuns)) return cp;
  const LowerRun& r = *std::prev(it);
  char32_t offset = cp - r.first;
  if (offset % r.stride != 0 || offset / r.stride >= r.count) return cp;
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + r.delta);
}

bool is_cased(char32_t cp) { return cp != kInvalid && in_ranges(kCased, cp); }
bool is_case_ignorable(char32_t cp) { return cp != kInvalid && in_ranges(kCaseIgnorable, cp); }

// Case-ignorable characters are skipped first, so a character that is both
// cased and case-ignorable never decides the context on its own.
template <class It>
bool cased_after_ignorables(It first, It last) {
  for (; first != last; ++first) {
    if (is_case_ignorable(first->cp)) continue;
    return is_cased(first->cp);
  }
  return false;
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
  std::vector<Decoded> chars = decode_all(text);
  std::size_t pos = 0;
  for (std::size_t k = 0; k < chars.size(); ++k) {
    const Decoded& d = chars[k];
    if (d.cp == kInvalid) {
      out.push_back(text[pos]);
    } else if (d.cp == 0x0130) {
      out += "i\u0307";
    } else if (d.cp == 0x03A3) {
      // rbegin() + (size - k) points at character k - 1, so this scan walks backwards from just
      // before the sigma.
      bool final_sigma = cased_after_ignorables(chars.rbegin() + static_cast<std::ptrdiff_t>(chars.size() - k),
                                                chars.rend()) &&
                         !cased_after_ignorables(chars.begin() + static_cast<std::ptrdiff_t>(k + 1), chars.end());
      append_utf8(out, final_sigma ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out, simple_lower(d.cp));
    }
    pos += d.len;
  }
  return out;
}

std::string trim_and_lower(std::string_view text) { return to_lower(trim_white_space(text)); }

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    if (is_white_space(d.cp)) {
      // White space only sets a flag, and the space is written when a later character arrives.
      // Leading runs find out empty and trailing ones are never flushed: "  a  b " gives "a b".
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.append(text.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

}  // namespace vorn::actions
