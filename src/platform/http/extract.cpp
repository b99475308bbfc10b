/*
 * Turns parts of a request into values for handlers, or into the finished error answer that the
 * handler can return as it stands. JSON routes go through json_body, which checks the media type
 * with a small header parser and then hands out the buffered body. Query strings go through
 * read_query, which matches decoded pairs to the caller's fields and writes through their typed
 * pointers. The token helpers consume their input from the front of the view they are given.
 */
#include "platform/http/extract.hpp"

#include <limits>
#include <type_traits>
#include <vector>

#include "platform/http/url.hpp"
#include "platform/integer_text.hpp"

namespace vorn::http {

namespace {


bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// Takes the longest run of token characters and moves `s` past it. An empty result means that `s`
// does not start with a token, and then `s` is unchanged.
std::string_view take_token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_tchar(s[n])) ++n;
  auto tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

void skip_ows(std::string_view& s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
}

// quoted-string: DQUOTE *( qdtext / "\" any visible char, space or tab ) DQUOTE
bool take_quoted(std::string_view& s) {
  // `s` moves only on success, to just after the closing quote; on false it is as it was.
  if (s.empty() || s.front() != '"') return false;
  std::size_t i = 1;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
    if (c == '\\') {
      if (i + 1 >= s.size()) return false;
      const auto e = static_cast<unsigned char>(s[i + 1]);
      if (e != '\t' && (e < 0x20 || e == 0x7F)) return false;
      // Skips the escaped character along with the backslash, so the inner quote in "a\"b" does
      // not end the string.
      i += 2;
      continue;
    }
    // Bytes from 0x80 up are allowed. The unsigned type matters here: as a negative char they
    // would fall below 0x20 and be refused.
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
    ++i;
  }
  return false;
}

// The whole range of T.
template <typename T>
std::expected<T, std::string> parse_integer(std::string_view text) {
  using Limits = std::numeric_limits<T>;
  // The parser gets the limits of T itself, so the narrowing cast below cannot change the value:
  // 4294967296 is a fault for uint32_t, not 0.
  if constexpr (std::is_signed_v<T>) {
    auto v = integer_text::parse_signed(text, Limits::min(), Limits::max());
    if (!v) return std::unexpected(std::string(v.error()));
    return static_cast<T>(*v);
  } else {
    auto v = integer_text::parse_unsigned(text, Limits::max());
    if (!v) return std::unexpected(std::string(v.error()));
    return static_cast<T>(*v);
  }
}

// Text is copied as it is and cannot fail; a number is written only after it parsed, so a fault
// leaves the target alone.
template <typename T>
std::expected<void, std::string> store(T* target, std::string_view value) {
  if constexpr (std::is_same_v<T, std::string>) {
    *target = std::string(value);
    return {};
  } else {
    auto parsed = parse_integer<T>(value);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    *target = *parsed;
    return {};
  }
}

// Parses into a local first, so that a bad value leaves the optional as it was instead of holding
// a zero.
template <typename T>
std::expected<void, std::string> store(std::optional<T>* target, std::string_view value) {
  T v{};
  auto r = store(&v, value);
  if (r) *target = std::move(v);
  return r;
}

// Matches on the pointer type, since the pointers are what QueryField::Target holds.
template <typename T>
constexpr bool is_optional_target = false;
template <typename T>
constexpr bool is_optional_target<std::optional<T>*> = true;

}  // namespace

Response plain_text(std::uint16_t status, std::string body) {
  Response res{status, {}, std::move(body)};
  res.headers.add("Content-Type", "text/plain; charset=utf-8");
  return res;
}

Response json_response(std::uint16_t status, std::string body) {
  Response res{status, {}, std::move(body)};
  res.headers.add("Content-Type", "application/json");
  return res;
}

Response invalid_url(std::string_view detail) {
  std::string body = "Invalid URL: ";
  body += detail;
  return plain_text(400, std::move(body));
}

// The view points into request.body, so it is good only while the request lives and its body is
// unchanged.
std::expected<std::string_view, Response> collect_body(const Request& request) {
  switch (request.body_status) {
    case BodyStatus::Complete:
      return std::string_view(request.body);
    case BodyStatus::TooLarge:
      return std::unexpected(plain_text(413, "Failed to buffer the request body: length limit exceeded"));
    case BodyStatus::Failed:
      return std::unexpected(plain_text(400, "Failed to buffer the request body: " + request.body_error));
  }
  return std::unexpected(plain_text(400, "Failed to buffer the request body: " + request.body_error));
}

// Checks the grammar of the whole value before comparing names, so "application/json; charset" is
// refused for its unfinished parameter although the type itself fits.
bool is_json_content_type(std::string_view value) {
  std::string_view s = value;
  skip_ows(s);
  const std::string_view type = take_token(s);
  if (type.empty() || s.empty() || s.front() != '/') return false;
  s.remove_prefix(1);
  const std::string_view subtype = take_token(s);
  if (subtype.empty()) return false;
  for (;;) {
    skip_ows(s);
    if (s.empty()) break;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    skip_ows(s);
    // Empty parameters are passed over: "application/json;" and "application/json;;a=b" both count
    // as JSON.
    if (s.empty() || s.front() == ';') continue;
    // No space is allowed around '=', because the name must be followed by it directly and the
    // value must start right after it.
    if (take_token(s).empty() || s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '"') {
      if (!take_quoted(s)) return false;
    } else if (take_token(s).empty()) {
      return false;
    }
  }
  if (!iequals(type, "application")) return false;
  constexpr std::string_view suffix = "+json";
  // For "problem+json" the last five characters are compared. The strict size test refuses a bare
  // "+json", which has nothing before the suffix.
  return iequals(subtype, "json") ||
         (subtype.size() > suffix.size() && iequals(subtype.substr(subtype.size() - suffix.size()), suffix));
}

// The type is checked first, so a body that is both of the wrong type and too large gets 415, not
// 413.
std::expected<std::string_view, Response> json_body(const Request& request) {
  const auto content_type = request.headers.get("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    return std::unexpected(plain_text(415, "Expected request with `Content-Type: application/json`"));
  }
  return collect_body(request);
}

Response json_body_rejection(JsonBodyFault fault, std::string_view message) {
  if (fault == JsonBodyFault::Data) {
    std::string body = "Failed to deserialize the JSON body into the target type: ";
    body += message;
    return plain_text(422, std::move(body));
  }
  std::string body = "Failed to parse the request body as JSON: ";
  body += message;
  return plain_text(400, std::move(body));
}

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) { return parse_integer<std::uint64_t>(text); }
std::expected<std::uint32_t, std::string> parse_u32(std::string_view text) { return parse_integer<std::uint32_t>(text); }
std::expected<std::int32_t, std::string> parse_i32(std::string_view text) { return parse_integer<std::int32_t>(text); }

std::expected<void, std::string> read_query(std::string_view query, std::initializer_list<QueryField> fields) {
  // Entry i belongs to the i-th field of the list; both loops below count i along with the fields
  // to keep that pairing.
  std::vector<bool> seen(fields.size(), false);
  for (const auto& [key, value] : decode_form(query)) {
    std::size_t i = 0;
    for (const QueryField& field : fields) {
      if (field.key == key) break;
      ++i;
    }
    // The search ran off the end, so no field has this key.
    if (i == fields.size()) continue;
    // Tested before the conversion, so "a=1&a=x" reports the duplicate and not the bad digit.
    if (seen[i]) return std::unexpected("duplicate field `" + key + "`");
    seen[i] = true;
    // The visit picks the store overload for the target's type. Targets filled before a later
    // fault keep their new values, so callers should not use them after an error.
    auto stored = std::visit([&](auto* target) { return store(target, value); }, fields.begin()[i].target);
    if (!stored) return stored;
  }
  std::size_t i = 0;
  for (const QueryField& field : fields) {
    // The target's type alone decides this. An empty value still counts as seen: "name=" satisfies
    // a required string.
    const bool required = std::visit([](auto* t) { return !is_optional_target<decltype(t)>; }, field.target);
    if (required && !seen[i]) return std::unexpected("missing field `" + std::string(field.key) + "`");
    ++i;
  }
  return {};
}

std::expected<void, Response> extract_query(const Request& request, std::initializer_list<QueryField> fields) {
  auto read = read_query(request.query(), fields);
  if (read) return {};
  return std::unexpected(plain_text(400, "Failed to deserialize query string: " + read.error()));
}

}  // namespace vorn::http
