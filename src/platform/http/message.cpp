/*
 * Header lookup and the splitting of a request target into path, authority and query. The views
 * returned point into the stored strings, so they last only as long as the map entry or the target
 * stays unchanged.
 */
#include <algorithm>

#include "platform/http/server.hpp"

namespace vorn::http {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Folds ASCII letters only, whatever the locale; other bytes must be equal.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Drops every entry of that name, then appends one at the end. The removal comes first because the
// add moves `name` away.
void HeaderMap::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void HeaderMap::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return iequals(e.first, name); });
}

// With repeated headers the first one added wins.
std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const auto& [n, v] : entries_) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::string_view Request::path() const {
  std::string_view t(target);
  // The query is cut off first, so a "://" inside it is not taken for a scheme.
  t = t.substr(0, t.find('?'));
  if (t.empty() || t.front() == '/') return t;
  // Absolute form: skip "scheme://authority"; an empty path is "/".
  const auto scheme_end = t.find("://");
  // Neither form fits, as with "*", so the text is returned unchanged.
  if (scheme_end == std::string_view::npos) return t;
  const auto path_start = t.find('/', scheme_end + 3);
  if (path_start == std::string_view::npos) return "/";
  return t.substr(path_start);
}

std::optional<std::string_view> Request::authority() const {
  std::string_view t(target);
  if (t.empty() || t.front() == '/') return std::nullopt;
  const auto scheme_end = t.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  t.remove_prefix(scheme_end + 3);
  return t.substr(0, t.find_first_of("/?#"));
}

std::string_view Request::query() const {
  std::string_view t(target);
  const auto q = t.find('?');
  if (q == std::string_view::npos) return {};
  return t.substr(q + 1);
}

}  // namespace vorn::http
