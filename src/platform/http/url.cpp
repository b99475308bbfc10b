#include "platform/http/url.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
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

// A URL read with its authority starting at `from`: the authority ends at the
// first "/", "?" or "#", the path at "?" or "#", the query at "#". Each field
// is the position of that character, or where the part would start.
struct Layout {
  std::size_t authority, path, query, fragment;
};

Layout layout_from(std::string_view url, std::size_t from) {
  const std::size_t fragment = std::min(url.find('#', from), url.size());
  const std::size_t query = std::min(url.find('?', from), fragment);
  const std::size_t path = std::min(url.find('/', from), query);
  return {from, path, query, fragment};
}

struct Span {
  std::size_t from = 0, to = 0;
  std::string_view in(std::string_view url) const { return url.substr(from, to - from); }
};

// The parts of the authority: the user information (up to its last "@"), the
// host and the port, each empty where the URL has none.
struct Authority {
  std::optional<Span> user;
  Span host;
  std::optional<Span> port;
};

Authority authority_of(std::string_view url, const Layout& l) {
  Authority a;
  std::size_t host = l.authority;
  if (const std::size_t at = url.substr(l.authority, l.path - l.authority).rfind('@'); at != std::string_view::npos) {
    a.user = Span{l.authority, l.authority + at};
    host = l.authority + at + 1;
  }
  const std::string_view rest = url.substr(host, l.path - host);
  const std::size_t close = rest.starts_with('[') ? rest.find(']') : 0;
  const std::size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && close != std::string_view::npos && colon > close) {
    a.port = Span{host + colon + 1, l.path};
    a.host = Span{host, host + colon};
  } else {
    a.host = Span{host, l.path};
  }
  return a;
}

std::vector<Span> path_segments(std::string_view url, const Layout& l) {
  std::vector<Span> out;
  for (std::size_t slash = l.path; slash < l.query;) {
    const std::size_t next = std::min(url.find('/', slash + 1), l.query);
    out.push_back({slash + 1, next});
    slash = next;
  }
  return out;
}

// The pieces of the query between "&", each as its key (none without "=")
// and its value (the whole piece without "=").
struct QueryPiece {
  std::optional<std::string_view> key;
  Span value;
};

std::vector<QueryPiece> query_pieces(std::string_view url, const Layout& l) {
  std::vector<QueryPiece> out;
  for (std::size_t piece = l.query; piece < l.fragment;) {
    const std::size_t next = std::min(url.find('&', piece + 1), l.fragment);
    const std::size_t eq = url.substr(piece + 1, next - piece - 1).find('=');
    if (eq == std::string_view::npos) {
      out.push_back({std::nullopt, {piece + 1, next}});
    } else {
      out.push_back({url.substr(piece + 1, eq), {piece + 2 + eq, next}});
    }
    piece = next;
  }
  return out;
}

std::optional<Span> fragment_of(std::string_view url, const Layout& l) {
  if (l.fragment == url.size()) return std::nullopt;
  return Span{l.fragment + 1, url.size()};
}

// Marks the key-like labels of the host: some nodes take their key as a
// subdomain. The pieces between ".", ":" and the brackets are read, so a port
// or an IPv6 literal is never taken for a key.
void hide_host_labels(std::string_view url, const Layout& l, std::vector<bool>& hidden) {
  const std::size_t to = l.path;
  for (std::size_t label = authority_of(url, l).host.from; label <= to;) {
    std::size_t end = label;
    while (end < to && std::string_view(".:[]").find(url[end]) == std::string_view::npos) ++end;
    if (looks_like_key(url.substr(label, end - label))) hide(hidden, label, end);
    label = end + 1;
  }
}

// Marks, from an authority starting at `from`: key-like host labels and path
// segments, query values and the fragment.
void hide_after_authority(std::string_view url, std::size_t from, std::vector<bool>& hidden) {
  const Layout l = layout_from(url, from);
  if (const auto fragment = fragment_of(url, l)) hide(hidden, fragment->from, fragment->to);
  hide_host_labels(url, l, hidden);
  for (const Span segment : path_segments(url, l)) {
    if (segment_looks_like_key(segment.in(url))) hide(hidden, segment.from, segment.to);
  }
  for (const QueryPiece& piece : query_pieces(url, l)) hide(hidden, piece.value.from, piece.value.to);
}

std::size_t authority_start(std::string_view url) {
  const std::size_t scheme = url.find("://");
  return scheme != std::string_view::npos && is_scheme(url.substr(0, scheme)) ? scheme + 3 : 0;
}

// The bytes of `url` that the output never shows.
std::vector<bool> hidden_bytes(std::string_view url) {
  std::vector<bool> hidden(url.size(), false);
  const std::size_t start = authority_start(url);
  // Hosted nodes take their key as the user information, a query value, the
  // fragment or a path segment; a password may hold "/", "?" or "#" unencoded.
  // The text is read both with the last "@" ending the user information and
  // as if that "@" were in the path, query or fragment.
  hide_after_authority(url, start, hidden);
  if (const std::size_t at = url.rfind('@'); at != std::string_view::npos && at >= start) {
    hide(hidden, start, at);
    hide_after_authority(url, at + 1, hidden);
  }
  return hidden;
}

// The span of `url` as shown: each run of hidden bytes becomes "***".
std::string shown_span(std::string_view url, const std::vector<bool>& hidden, Span span) {
  std::string out;
  out.reserve(span.to - span.from);
  for (std::size_t i = span.from; i < span.to; ++i) {
    if (!hidden[i]) {
      out.push_back(url[i]);
    } else if (i == span.from || !hidden[i - 1]) {
      out.append("***");
    }
  }
  return out;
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
  return shown_span(url, hidden_bytes(url), Span{0, url.size()});
}

std::string host_for_log(std::string_view host) {
  std::vector<bool> hidden(host.size(), false);
  hide_host_labels(host, Layout{0, host.size(), host.size(), host.size()}, hidden);
  return shown_span(host, hidden, Span{0, host.size()});
}

std::expected<std::string, HiddenPartFault> restore_hidden_parts(std::string_view edited, std::string_view stored) {
  constexpr std::string_view kMask = "***";
  if (edited.find(kMask) == std::string_view::npos) return std::string(edited);
  if (stored.empty()) return std::unexpected(HiddenPartFault::NoHiddenPart);
  const std::vector<bool> hidden = hidden_bytes(stored);
  const std::string shown = shown_span(stored, hidden, Span{0, stored.size()});
  // Sent back as shown: also the forms whose hidden runs cross the parts below.
  if (edited == shown && shown != stored) return std::string(stored);

  const Layout e = layout_from(edited, authority_start(edited));
  const Layout s = layout_from(stored, authority_start(stored));
  const Authority ea = authority_of(edited, e), sa = authority_of(stored, s);
  std::vector<std::pair<Span, Span>> restored;  // a part of `edited`, the part of `stored` it stands for
  // True when `part` is the shown form of a hidden `from`, which it then stands for.
  const auto restore = [&](Span part, Span from) {
    const std::string from_shown = shown_span(stored, hidden, from);
    if (part.in(edited) != from_shown || from_shown == from.in(stored)) return false;
    restored.emplace_back(part, from);
    return true;
  };
  const auto same = [&](std::optional<Span> a, std::optional<Span> b) {
    return a.has_value() == b.has_value() && (!a || a->in(edited) == b->in(stored));
  };

  // A key goes back only to the scheme, host and port it was typed for.
  const bool same_origin = edited.substr(0, e.authority) == stored.substr(0, s.authority) && same(ea.port, sa.port) &&
                           (ea.host.in(edited) == sa.host.in(stored) || restore(ea.host, sa.host));
  if (!same_origin) return std::unexpected(HiddenPartFault::OtherOrigin);
  if (ea.user && sa.user) restore(*ea.user, *sa.user);
  const std::vector<Span> es = path_segments(edited, e), ss = path_segments(stored, s);
  for (std::size_t i = 0; i < std::min(es.size(), ss.size()); ++i) restore(es[i], ss[i]);
  // A query value goes by its key: the n-th piece of a key stands for the
  // n-th piece of that key in the stored query.
  const std::vector<QueryPiece> eq = query_pieces(edited, e), sq = query_pieces(stored, s);
  for (std::size_t i = 0; i < eq.size(); ++i) {
    const auto same_key = [&](const QueryPiece& p) { return p.key == eq[i].key; };
    const auto nth = std::count_if(eq.begin(), eq.begin() + static_cast<std::ptrdiff_t>(i), same_key);
    auto match = std::find_if(sq.begin(), sq.end(), same_key);
    for (auto n = nth; n > 0 && match != sq.end(); --n) match = std::find_if(std::next(match), sq.end(), same_key);
    if (match != sq.end()) restore(eq[i].value, match->value);
  }
  if (const auto ef = fragment_of(edited, e), sf = fragment_of(stored, s); ef && sf) restore(*ef, *sf);

  std::sort(restored.begin(), restored.end(), [](const auto& a, const auto& b) { return a.first.from < b.first.from; });
  std::string out;
  std::size_t at = 0;
  for (const auto& [part, from] : restored) {
    out.append(edited.substr(at, part.from - at));
    out.append(from.in(stored));
    at = part.to;
  }
  out.append(edited.substr(at));
  // Any "***" left stands for nothing the stored URL hides.
  std::string left(edited);
  for (const auto& [part, from] : restored) std::fill(left.begin() + part.from, left.begin() + part.to, '\0');
  if (left.find(kMask) != std::string::npos) return std::unexpected(HiddenPartFault::NoHiddenPart);
  return out;
}

}  // namespace vorn::http
