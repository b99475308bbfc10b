#include "platform/http/url.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace vorn::http {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or, when it
// is ill-formed, minus the length of its maximal ill-formed prefix (at least 1).
int utf8_sequence(std::string_view s) {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  if (b0 < 0x80) return 1;
  int need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    const auto b = static_cast<std::uint8_t>(s[i]);
    // Only the second byte has the narrowed range.
    const std::uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return -i;
  }
  return need + 1;
}

std::string decode_form_part(std::string_view part) {
  std::string spaced(part);
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return utf8_lossy(percent_decode(spaced));
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme(std::string_view s) {
  if (s.empty() || !ascii_letter(s[0])) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return ascii_letter(c) || ascii_digit(c) || c == '+' || c == '.' || c == '-'; });
}

// Keys handed out as a path segment are long runs of letters and digits
// (hexadecimal, base62, a UUID); the words of a path are short or hold no digit.
bool looks_like_key(std::string_view segment) {
  if (segment.size() < 16) return false;
  bool digit = false;
  for (const char c : segment) {
    if (!ascii_letter(c) && !ascii_digit(c) && std::string_view("-_~+=%").find(c) == std::string_view::npos) {
      return false;
    }
    digit = digit || ascii_digit(c);
  }
  return digit || segment.size() >= 32;
}

// A segment may also be a signed token whose parts are joined by dots (a
// JWT), and a long segment is a key whatever it holds: no word of a path is
// that long.
bool segment_looks_like_key(std::string_view segment) {
  if (segment.size() >= 32) return true;
  for (std::size_t from = 0; from <= segment.size();) {
    const std::size_t dot = std::min(segment.find('.', from), segment.size());
    if (looks_like_key(segment.substr(from, dot - from))) return true;
    from = dot + 1;
  }
  return false;
}

void hide(std::vector<bool>& hidden, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) hidden[i] = true;
}

// Marks the key-like labels of the host in the authority [from, to): some
// nodes take their key as a subdomain. The pieces between ".", ":" and the
// brackets are read, so a port or an IPv6 literal is never taken for a key.
void hide_host_labels(std::string_view url, std::size_t from, std::size_t to, std::vector<bool>& hidden) {
  if (const std::size_t at = url.substr(from, to - from).rfind('@'); at != std::string_view::npos) from += at + 1;
  for (std::size_t label = from; label <= to;) {
    std::size_t end = label;
    while (end < to && std::string_view(".:[]").find(url[end]) == std::string_view::npos) ++end;
    if (looks_like_key(url.substr(label, end - label))) hide(hidden, label, end);
    label = end + 1;
  }
}

// Marks, from an authority starting at `from`: key-like host labels and path
// segments, query values and the fragment.
void hide_after_authority(std::string_view url, std::size_t from, std::vector<bool>& hidden) {
  const std::size_t fragment = std::min(url.find('#', from), url.size());
  if (fragment < url.size()) hide(hidden, fragment + 1, url.size());
  const std::size_t query = std::min(url.find('?', from), fragment);
  const std::size_t path = std::min(url.find('/', from), query);
  hide_host_labels(url, from, path, hidden);
  for (std::size_t slash = path; slash < query;) {
    const std::size_t next = std::min(url.find('/', slash + 1), query);
    if (segment_looks_like_key(url.substr(slash + 1, next - slash - 1))) hide(hidden, slash + 1, next);
    slash = next;
  }
  for (std::size_t piece = query; piece < fragment;) {
    const std::size_t next = std::min(url.find('&', piece + 1), fragment);
    const std::size_t eq = url.substr(piece + 1, next - piece - 1).find('=');
    hide(hidden, eq == std::string_view::npos ? piece + 1 : piece + 2 + eq, next);
    piece = next;
  }
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool is_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const int n = utf8_sequence(bytes);
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const int n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, static_cast<std::size_t>(n)));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else {
      out.append("\xEF\xBF\xBD");
      bytes.remove_prefix(static_cast<std::size_t>(-n));
    }
  }
  return out;
}

FormPairs decode_form(std::string_view query) {
  FormPairs pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode_form_part(piece), std::string{});
    } else {
      pairs.emplace_back(decode_form_part(piece.substr(0, eq)), decode_form_part(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

std::string url_for_log(std::string_view url) {
  std::vector<bool> hidden(url.size(), false);
  std::size_t start = 0;
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos && is_scheme(url.substr(0, scheme))) {
    start = scheme + 3;
  }
  // Hosted nodes take their key as the user information, a query value, the
  // fragment or a path segment; a password may hold "/", "?" or "#" unencoded.
  // The text is read both with the last "@" ending the user information and
  // as if that "@" were in the path, query or fragment.
  hide_after_authority(url, start, hidden);
  if (const std::size_t at = url.rfind('@'); at != std::string_view::npos && at >= start) {
    hide(hidden, start, at);
    hide_after_authority(url, at + 1, hidden);
  }
  std::string out;
  out.reserve(url.size());
  for (std::size_t i = 0; i < url.size(); ++i) {
    if (!hidden[i]) {
      out.push_back(url[i]);
    } else if (i == 0 || !hidden[i - 1]) {
      out.append("***");
    }
  }
  return out;
}

}  // namespace vorn::http
