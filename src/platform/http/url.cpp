#include "platform/http/url.hpp"

#include <algorithm>
#include <cstdint>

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
  // Hosted nodes take their key in the user information or in the query.
  std::string out;
  std::size_t rest = 0;
  if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    const std::size_t host = scheme + 3;
    const std::size_t end = std::min(url.find_first_of("/?#", host), url.size());
    const std::size_t at = url.substr(0, end).rfind('@');
    if (at != std::string_view::npos && at >= host) {
      out.append(url.substr(0, host)).append("***");
      rest = at;
    }
  }
  const std::size_t query = url.find('?', rest);
  if (query == std::string_view::npos || url.substr(rest, query - rest).find('#') != std::string_view::npos) {
    return out.append(url.substr(rest));
  }
  out.append(url.substr(rest, query + 1 - rest));
  const std::size_t fragment = std::min(url.find('#', query), url.size());
  std::string_view pairs = url.substr(query + 1, fragment - query - 1);
  for (;;) {
    const std::size_t amp = pairs.find('&');
    const std::string_view pair = pairs.substr(0, amp);
    // A piece without "=" may be the key itself.
    if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) {
      out.append(pair.substr(0, eq + 1)).append("***");
    } else if (!pair.empty()) {
      out.append("***");
    }
    if (amp == std::string_view::npos) break;
    out.push_back('&');
    pairs.remove_prefix(amp + 1);
  }
  return out.append(url.substr(fragment));
}

}  // namespace vorn::http
