/*
 * Fills gaps in the process environment from the nearest `.env` file. An upward walk yields a
 * path, the file is read whole up to a size limit, and its lines are classed as skipped, assigned
 * or rejected. The assignments kept then go to the environment in file order. That environment is
 * the only state shared between calls, and setenv is not safe against a getenv in another thread,
 * so loading belongs before other threads start. File-system errors end the work without a
 * message.
 */
#include "settings/dotenv.hpp"

#include "platform/utf8.hpp"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vorn::settings {

namespace {

using std::string;
using std::string_view;

// A larger file is not a configuration file; it is skipped like an unreadable one.
constexpr std::uintmax_t kMaxDotenvBytes = 1 << 20;

bool valid_utf8(string_view s) { return utf8::is_valid(s); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

string_view trim_start(string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

string_view trim_end(string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool key_char(char c) { return key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

// What may follow a closing quote: blanks, then optionally a comment.
bool only_comment_left(string_view rest) {
  rest = trim_start(rest);
  return rest.empty() || rest.front() == '#';
}

// Skip lets the parse go on to the next line, while Rejected ends it for the whole text.
enum class LineKind { Skip, Assignment, Rejected };

// Narrows `line` from the left as each part is recognised. `out` is written only just before
// Assignment is returned, so a rejected line leaves it untouched.
LineKind parse_line(string_view line, std::pair<string, string>& out) {
  // A NUL would cut the value short when it is later handed to setenv as a C string.
  if (line.find('\0') != string_view::npos || !valid_utf8(line)) return LineKind::Rejected;
  line = trim_start(line);
  if (line.empty() || line.front() == '#') return LineKind::Skip;
  // The blank after "export" is required, so `export=1` still assigns a variable named "export".
  if (line.starts_with("export") && line.size() > 6 && is_blank(line[6])) line = trim_start(line.substr(6));

  std::size_t k = 0;
  if (k >= line.size() || !key_start(line[k])) return LineKind::Rejected;
  while (k < line.size() && key_char(line[k])) ++k;
  string key(line.substr(0, k));
  line = trim_start(line.substr(k));
  if (line.empty() || line.front() != '=') return LineKind::Rejected;
  line = trim_start(line.substr(1));

  string value;
  if (!line.empty() && line.front() == '\'') {
    const std::size_t close = line.find('\'', 1);
    if (close == string_view::npos) return LineKind::Rejected;
    value = string(line.substr(1, close - 1));
    if (!only_comment_left(line.substr(close + 1))) return LineKind::Rejected;
  } else if (!line.empty() && line.front() == '"') {
    // `i` stands one past the character just read, so after the closing quote it marks where the
    // rest of the line begins.
    std::size_t i = 1;
    bool closed = false;
    while (i < line.size()) {
      const char c = line[i++];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c != '\\') {
        value += c;
        continue;
      }
      if (i >= line.size()) return LineKind::Rejected;
      switch (line[i++]) {
        case 'n': value += '\n'; break;
        case '"': value += '"'; break;
        case '\\': value += '\\'; break;
        default: return LineKind::Rejected;
      }
    }
    if (!closed || !only_comment_left(line.substr(i))) return LineKind::Rejected;
  } else {
    // An inline comment starts at a "#" that follows a blank.
    std::size_t end = line.size();
    // Starts at 1 because each step looks at the character before. With `a#b # note` the first "#"
    // follows "a" and stays; the second ends the value, which is trimmed to `a#b`.
    for (std::size_t i = 1; i < line.size(); ++i) {
      if (line[i] == '#' && is_blank(line[i - 1])) {
        end = i;
        break;
      }
    }
    value = string(trim_end(line.substr(0, end)));
  }
  out = {std::move(key), std::move(value)};
  return LineKind::Assignment;
}

}  // namespace

DotenvParse parse_dotenv(std::string_view text) {
  DotenvParse result;
  std::size_t line_no = 0;
  std::size_t start = 0;
  // `<=` allows a last pass at the very end: for "A=1\n" the second pass starts at 4, the size,
  // sees an empty line and stops.
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    string_view line = text.substr(start, nl == string_view::npos ? string_view::npos : nl - start);
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::pair<string, string> assignment;
    switch (parse_line(line, assignment)) {
      case LineKind::Skip: break;
      case LineKind::Assignment: result.assignments.push_back(std::move(assignment)); break;
      case LineKind::Rejected: result.rejected_line = line_no; return result;
    }
    if (nl == string_view::npos) break;
    start = nl + 1;
  }
  return result;
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A relative path would run out of parents before reaching the root, so the walk needs an
  // absolute one.
  fs::path dir = fs::absolute(start, ec);
  if (ec) return std::nullopt;
  while (true) {
    const fs::path candidate = dir / ".env";
    const fs::file_status st = fs::status(candidate, ec);
    // Absence sends the search up to the parent. Another error, such as denied permission, ends
    // it, so that a file further up is not taken instead.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) return std::nullopt;
    if (!ec && fs::is_regular_file(st)) return candidate;
    // The root directory is its own parent, which is what ends the loop there.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

void load_dotenv_from(const std::filesystem::path& start) {
  const auto path = find_dotenv(start);
  if (!path) return;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(*path, ec);
  if (ec || size > kMaxDotenvBytes) return;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return;
  const string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return;
  for (const auto& [key, value] : parse_dotenv(text).assignments) {
    const char* current = std::getenv(key.c_str());
    // A variable whose value is not valid UTF-8 counts as unset and is replaced, hence the
    // overwrite flag of 1 below. Among duplicate keys in the file the first wins, since the later
    // ones find its value already set.
    if (current != nullptr && valid_utf8(current)) continue;
    ::setenv(key.c_str(), value.c_str(), 1);
  }
}

void load_dotenv() {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return;
  load_dotenv_from(cwd);
}

}  // namespace vorn::settings
