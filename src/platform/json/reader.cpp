/*
 * Reads JSON text in one forward pass, either into a generic Value tree or field by field into a
 * caller's record, and reports faults with a category, a line and column and a path. The reading
 * methods share one cursor, pos_: they skip whitespace with peek_ws, decide on the byte found and
 * then eat it. Nested containers take a level with enter and give it back with leave. Numbers are
 * first scanned as text and converted in a separate step. Path segments are put in front while a
 * fault travels outwards. A fault is final, as nothing rewinds the cursor after one.
 */
#include "platform/json/reader.hpp"

#include "platform/utf8.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace vorn::json {

namespace {

// Wraps the error so that it converts to a Result of whatever type the calling function returns.
std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Prefixes a path segment: a key, or "[n]" for an array position.
void prefix_path(Error& e, std::string_view segment) {
  // Faults gather their path from the inside out, so the new segment goes in front. For a fault in
  // items[2].name the path grows from "name" to "[2].name" to "items[2].name".
  if (e.path.empty()) {
    e.path = segment;
  } else if (e.path.front() == '[') {
    // An index follows its key without a dot, giving "items[2]" rather than "items.[2]".
    e.path = std::string(segment) + e.path;
  } else {
    e.path = std::string(segment) + "." + e.path;
  }
}

std::string index_segment(std::size_t i) { return "[" + std::to_string(i) + "]"; }

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a byte that is not a hex digit; read_hex4 relies on the negative value to reject
// it.
int hex_val(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lists the accepted names for an "unknown variant" fault. Two names give "`a` or `b`", three give
// "one of `a`, `b`, `c`", and an empty span has its own wording so that the message still reads as
// a sentence.
std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  std::string s = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += "`" + std::string(names[i]) + "`";
  }
  return s;
}

// Expects a text that has already been scanned as a number, so the absence of a point and an
// exponent is enough to make it an integer. It says nothing about size.
bool is_integer_text(std::string_view t) {
  return t.find_first_of(".eE") == std::string_view::npos;
}

// A number text that faults name as an integer: one that fits 64 bits,
// signed or not; "-0" counts as a float.
bool is_integer_value(std::string_view t) {
  // The text must not be empty, since its first byte is read below. 18446744073709551615 passes as
  // unsigned, while one more than that fails the conversion and is treated as a float.
  if (!is_integer_text(t)) return false;
  const char* end = t.data() + t.size();
  if (t.front() == '-') {
    std::int64_t v;
    // Testing for zero is what turns "-0" away: it parses without error, but an integer has no
    // negative zero.
    return std::from_chars(t.data(), end, v).ec == std::errc() && v != 0;
  }
  std::uint64_t v;
  return std::from_chars(t.data(), end, v).ec == std::errc();
}

// How an "invalid type" fault names a number it found.
std::string describe_number(std::string_view t) {
  return is_integer_value(t) ? "integer `" + std::string(t) + "`" : "number";
}

// Whether a number text whose double is out of range is too large rather
// than too small: the decimal position of its first significant digit, with
// the exponent added, is above zero.
bool overflows(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  // Counts the digits before the point from the first nonzero one on, or goes below zero for each
  // zero between the point and the first nonzero digit. "123" gives 3, "0.5" gives 0 and "0.001"
  // gives -2.
  std::int64_t magnitude = 0;
  bool significant = false;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    if (t[i] != '0') significant = true;
    // The cap keeps the count bounded for very long texts; it lies far outside the range of
    // decimal exponents a double can hold.
    if (significant && magnitude < 100000) ++magnitude;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      // Once a nonzero digit has been seen, further fraction digits cannot move its position.
      if (significant) continue;
      if (t[i] != '0') significant = true; else if (magnitude > -100000) --magnitude;
    }
  }
  // A text made of zeros alone has no size to speak of, whatever its exponent, so it does not
  // count as too large.
  if (!significant) return false;
  std::int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      // Saturate: a bound far beyond any double's range is as good as exact.
      if (exponent < 1'000'000) exponent = exponent * 10 + (t[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // "1e400" gives 1 + 400 = 401, which is too large. "123e-400" gives 3 - 400 = -397, which is too
  // small.
  return magnitude + exponent > 0;
}

}  // namespace

// Converts a whole number text. One too large for a double gives nullopt, while one too small to
// represent gives 0, so only the large side becomes a fault in the callers.
std::optional<double> number_text_f64(std::string_view t) {
  double d = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  // Out of range leaves `d` as it was, so which way it went is read from the text.
  if (r.ec == std::errc::result_out_of_range) {
    if (overflows(t)) return std::nullopt;
    d = 0;
  } else if (r.ec != std::errc() || !std::isfinite(d)) {
    return std::nullopt;
  }
  // from_chars stops at the first byte it cannot use, so a partly read text has to be rejected
  // here.
  if (r.ptr != t.data() + t.size()) return std::nullopt;
  return d;
}

std::string Error::message() const {
  if (line == 0) return text;
  return text + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string Error::message_with_path() const {
  if (path.empty()) return message();
  return path + ": " + message();
}

std::string debug_quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          out += "}";
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

Error Reader::at(Category c, std::string text, std::size_t index) const {
  Error e;
  e.category = c;
  e.text = std::move(text);
  e.line = 1;
  e.column = 0;
  for (std::size_t i = 0; i < index; ++i) {
    if (text_[i] == '\n') {
      ++e.line;
      e.column = 0;
    } else {
      ++e.column;
    }
  }
  return e;
}

// Gives an unplaced error the current cursor position and leaves a placed one alone. It has to run
// before the cursor moves on, and calling it again on the way out does no harm because the line is
// no longer 0.
Error Reader::fix(Error e) const {
  if (e.line != 0) return e;
  Error p = at(e.category, std::move(e.text), pos_);
  // at() builds a fresh Error, so a path gathered so far must be carried over.
  p.path = std::move(e.path);
  return p;
}

// Skips the four JSON whitespace bytes and leaves the cursor on the byte it returns, so calling it
// twice gives the same answer. An empty result means the text has ended.
std::optional<unsigned char> Reader::peek_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++pos_;
    } else {
      return static_cast<unsigned char>(c);
    }
  }
  return std::nullopt;
}

Result<void> Reader::enter() {
  // The level that would bring the count to 0 is refused and its decrement undone. With 3
  // remaining, two nested containers open and the third faults. Each success needs a matching
  // leave() once the container is closed.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return fail(peek_error(Category::Syntax, "recursion limit exceeded"));
  }
  return {};
}

// Matches the rest of a literal after the caller has eaten its first letter. What follows the
// literal is not looked at: in "nullx" the x is left for the next step to reject.
Result<void> Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= text_.size()) return fail(error(Category::Eof, "EOF while parsing a value"));
    char c = text_[pos_++];
    if (c != expected) return fail(error(Category::Syntax, "expected ident"));
  }
  return {};
}

// Checks the JSON number grammar and returns a view into the input, so the view lives no longer
// than the text. No conversion takes place, and a number of any length or size passes.
Result<std::string_view> Reader::scan_number() {
  std::size_t start = pos_;
  if (peek() == '-') eat();
  auto c = peek();
  if (!c) return fail(error(Category::Eof, "EOF while parsing a value"));
  if (*c == '0') {
    eat();
    // A leading zero must stand alone: "0", "0.5" and "-0" pass, but "01" and "-01" do not.
    if (auto n = peek(); n && is_digit(*n)) return fail(peek_error(Category::Syntax, "invalid number"));
  } else if (is_digit(*c)) {
    skip_digits();
  } else {
    // The offending byte is eaten before the fault is made, while the leading zero case above only
    // peeks at it. The difference can show in the reported position.
    eat();
    return fail(error(Category::Syntax, "invalid number"));
  }
  if (peek() == '.') {
    eat();
    // A point needs at least one digit after it, so "1." and "1.e5" are both faults.
    if (auto r = scan_required_digits(); !r) return fail(r.error());
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (auto r = scan_required_digits(); !r) return fail(r.error());
  }
  return text_.substr(start, pos_ - start);
}

void Reader::skip_digits() {
  while (auto n = peek()) {
    if (!is_digit(*n)) break;
    eat();
  }
}

// Serves both the fraction and the exponent, which must hold at least one digit. The end of the
// text is kept apart as an Eof fault, so a caller can tell cut-off input from wrong input.
Result<void> Reader::scan_required_digits() {
  auto d = peek();
  if (!d) return fail(error(Category::Eof, "EOF while parsing a value"));
  if (!is_digit(*d)) {
    eat();
    return fail(error(Category::Syntax, "invalid number"));
  }
  skip_digits();
  return {};
}

// The four hex digits of a \u escape.
Result<std::uint32_t> Reader::read_hex4() {
  if (text_.size() < pos_ + 4) {
    pos_ = text_.size();
    return fail(error(Category::Eof, "EOF while parsing a string"));
  }
  std::uint32_t n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_val(static_cast<unsigned char>(text_[pos_++]));
    if (v < 0) return fail(error(Category::Syntax, "invalid escape"));
    // Each digit shifts the earlier ones up by four bits: 00e9 gives 0xE9, and the largest result
    // is 0xFFFF.
    n = (n << 4) | static_cast<std::uint32_t>(v);
  }
  return n;
}

// Decodes a string whose opening quote has already been eaten, and ends just past the closing
// quote. Stretches without escapes are copied in one append from `start`, and only escapes are
// handled byte by byte.
Result<std::string> Reader::parse_string_body() {
  std::string out;
  std::size_t start = pos_;
  bool raw_non_ascii = false;
  for (;;) {
    if (pos_ >= text_.size()) return fail(error(Category::Eof, "EOF while parsing a string"));
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      // Copies the last plain stretch, which is empty when an escape stands right before the
      // quote.
      out.append(text_.data() + start, pos_ - start);
      ++pos_;
      break;
    }
    if (c < 0x20) {
      ++pos_;
      return fail(error(Category::Syntax, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // Remembers that raw bytes above ASCII occurred, so a string without them skips the UTF-8
    // check at the end.
    if (c >= 0x80) raw_non_ascii = true;
    if (c != '\\') {
      ++pos_;
      continue;
    }
    // The plain stretch before the backslash must be copied before the decoded escape is appended,
    // or the order of the text would change.
    out.append(text_.data() + start, pos_ - start);
    ++pos_;
    if (pos_ >= text_.size()) return fail(error(Category::Eof, "EOF while parsing a string"));
    char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto n = read_hex4();
        if (!n) return fail(n.error());
        std::uint32_t cp = *n;
        // A low surrogate is valid only as the second half of a pair, which is read further down,
        // so one found here stands alone.
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail(error(Category::Syntax, "lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          for (char want : {'\\', 'u'}) {
            if (pos_ >= text_.size()) return fail(error(Category::Eof, "EOF while parsing a string"));
            if (text_[pos_] != want) {
              ++pos_;
              return fail(error(Category::Syntax, "unexpected end of hex escape"));
            }
            ++pos_;
          }
          auto n2 = read_hex4();
          if (!n2) return fail(n2.error());
          if (*n2 < 0xDC00 || *n2 > 0xDFFF) {
            return fail(error(Category::Syntax, "lone leading surrogate in hex escape"));
          }
          cp = 0x10000 + (((cp - 0xD800) << 10) | (*n2 - 0xDC00));
        }
        utf8::append(out, cp);
        break;
      }
      default: return fail(error(Category::Syntax, "invalid escape"));
    }
    // The next plain stretch begins after the escape, so the bytes of the escape itself are never
    // copied.
    start = pos_;
  }
  // One check over the whole decoded text is enough, since an escape yields a complete character
  // and cannot finish a broken raw sequence.
  if (raw_non_ascii && !utf8::is_valid(out)) return fail(error(Category::Syntax, "invalid unicode code point"));
  return out;
}

// Makes the checks of parse_string_body with the same fault texts but builds no string. The two
// must change together, or a text would be accepted on one path and rejected on the other.
Result<void> Reader::check_string_body() {
  const std::size_t start = pos_;
  bool raw_non_ascii = false;
  const std::size_t size = text_.size();
  for (;;) {
    // Plain bytes, the bulk of any string, in a tight loop.
    while (pos_ < size) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c < 0x20 || c == '"' || c == '\\') break;
      raw_non_ascii |= c >= 0x80;
      ++pos_;
    }
    if (pos_ >= size) return fail(error(Category::Eof, "EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      break;
    }
    if (c < 0x20) {
      ++pos_;
      return fail(error(Category::Syntax, "control character (\\u0000-\\u001F) found while parsing a string"));
    }
    ++pos_;
    if (pos_ >= size) return fail(error(Category::Eof, "EOF while parsing a string"));
    const char e = text_[pos_++];
    // A simple escape needs no more than its two bytes, so the outer loop resumes with the plain
    // bytes after it.
    if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') continue;
    if (e != 'u') return fail(error(Category::Syntax, "invalid escape"));
    auto n = read_hex4();
    if (!n) return fail(n.error());
    if (*n >= 0xDC00 && *n <= 0xDFFF) return fail(error(Category::Syntax, "lone leading surrogate in hex escape"));
    if (*n >= 0xD800 && *n <= 0xDBFF) {
      for (char want : {'\\', 'u'}) {
        if (pos_ >= size) return fail(error(Category::Eof, "EOF while parsing a string"));
        if (text_[pos_] != want) {
          ++pos_;
          return fail(error(Category::Syntax, "unexpected end of hex escape"));
        }
        ++pos_;
      }
      auto n2 = read_hex4();
      if (!n2) return fail(n2.error());
      if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fail(error(Category::Syntax, "lone leading surrogate in hex escape"));
    }
  }
  // Escapes are ASCII and decode to whole characters, so the decoded text is
  // valid exactly when the raw bytes between them are.
  if (raw_non_ascii && !utf8::is_valid(text_.substr(start, pos_ - 1 - start))) {
    return fail(error(Category::Syntax, "invalid unicode code point"));
  }
  return {};
}

Result<Value> Reader::parse_number_value() {
  auto t = scan_number();
  if (!t) return fail(t.error());
  // Only the exact text "-0" is rewritten; "-0.0" and "-0e0" keep their form.
  if (options_.canonical_integers && *t == "-0") return Value::number_text("0");
  return Value::number_text(std::string(*t));
}

// Steps to the next item of a list or object. True leaves the cursor on the first byte of the
// item, and false leaves it on the closing bracket, which the caller must eat. `first` has to
// start as true and is cleared here.
Result<bool> Reader::next_item(bool& first, char close, std::string_view eof_text,
                               std::string_view separator_text) {
  auto n = peek_ws();
  if (n == close) return false;
  if (n == ',' && !first) {
    eat();
    n = peek_ws();
  } else if (!n) {
    return fail(peek_error(Category::Eof, std::string(eof_text)));
  } else if (first) {
    // A comma before the first item also ends up here: for "[,1]" the result is true with the
    // cursor on the comma, and the item's own reader then rejects it.
    first = false;
  } else {
    return fail(peek_error(Category::Syntax, std::string(separator_text)));
  }
  // The closing bracket was ruled out at the top, so meeting it now means a comma was just eaten,
  // as in "[1,]".
  if (n == close) return fail(peek_error(Category::Syntax, "trailing comma"));
  if (!n) return fail(peek_error(Category::Eof, "EOF while parsing a value"));
  return true;
}

Result<void> Reader::open_list() {
  auto c = peek_ws();
  if (!c) return fail(peek_error(Category::Eof, "EOF while parsing a value"));
  if (*c != '[') return fail(invalid_type("a sequence"));
  // The level is taken before the bracket is eaten, so a depth fault is made with the cursor still
  // on it.
  if (auto r = enter(); !r) return r;
  eat();
  return {};
}

Result<bool> Reader::next_element(bool& first) {
  return next_item(first, ']', "EOF while parsing a list", "expected `,` or `]`");
}

Error Reader::element_error(Error e, std::size_t index) const {
  // The position is fixed before the index is put in the path, while the cursor is still where the
  // element failed.
  Error fixed = fix(std::move(e));
  prefix_path(fixed, index_segment(index));
  return fixed;
}

// The outer Result carries a fault, and an empty optional means the closing brace was reached but
// not eaten. The colon is left to object_colon, so that a fault there can be reported under this
// key.
Result<std::optional<std::string>> Reader::next_key(bool& first) {
  auto more = next_item(first, '}', "EOF while parsing an object", "expected `,` or `}`");
  if (!more) return fail(more.error());
  if (!*more) return std::nullopt;
  if (peek() != '"') return fail(peek_error(Category::Syntax, "key must be a string"));
  eat();
  auto key = parse_string_body();
  if (!key) return fail(key.error());
  return std::move(*key);
}

Result<void> Reader::object_colon() {
  auto c = peek_ws();
  if (c == ':') {
    eat();
    return {};
  }
  return fail(c ? peek_error(Category::Syntax, "expected `:`") : peek_error(Category::Eof, "EOF while parsing an object"));
}

// Builds one value of any kind and calls itself for nested ones. The first byte alone decides the
// kind. Whatever follows the value is left for the caller, which is why parse() calls end()
// afterwards.
Result<Value> Reader::parse_value() {
  auto c = peek_ws();
  if (!c) return fail(peek_error(Category::Eof, "EOF while parsing a value"));
  switch (*c) {
    case 'n': {
      eat();
      if (auto r = parse_ident("ull"); !r) return fail(r.error());
      return Value();
    }
    case 't': {
      eat();
      if (auto r = parse_ident("rue"); !r) return fail(r.error());
      return Value(true);
    }
    case 'f': {
      eat();
      if (auto r = parse_ident("alse"); !r) return fail(r.error());
      return Value(false);
    }
    case '"': {
      eat();
      auto s = parse_string_body();
      if (!s) return fail(s.error());
      return Value(std::move(*s));
    }
    case '[': {
      auto items = read_list<Value>(*this, [this] { return parse_value(); });
      if (!items) return fail(items.error());
      return Value(std::move(*items));
    }
    case '{': {
      if (auto r = enter(); !r) return fail(r.error());
      eat();
      Object::container members;
      bool first = true;
      for (;;) {
        auto key = next_key(first);
        if (!key) return fail(key.error());
        if (!*key) break;
        auto colon = object_colon();
        // A colon fault is turned into a failed value, so it takes the same way out as a value
        // fault and gets the key in its path too.
        auto v = colon ? parse_value() : Result<Value>(std::unexpected(colon.error()));
        if (!v) {
          Error e = std::move(v.error());
          prefix_path(e, **key);
          return fail(std::move(e));
        }
        // Members are collected in input order, and from_members sorts them once at the end. In
        // {"b":1,"a":2,"b":3} the second "b" is the one that stays.
        members.emplace_back(std::move(**key), std::move(*v));
      }
      // next_key stopped on the closing brace without eating it.
      eat();
      leave();
      return Value(Object::from_members(std::move(members)));
    }
    default:
      if (*c == '-' || is_digit(*c)) return parse_number_value();
      return fail(peek_error(Category::Syntax, "expected value"));
  }
}

// Passes over a value without counting its nesting against the limit.
Result<void> Reader::skip_value() { return walk_value(false); }

// Checks a value in the same way, but its nesting counts against the limit shared with the other
// methods.
Result<void> Reader::check_value() { return walk_value(true); }

// Walks one value without storing it. Open brackets are kept in a string instead of in recursive
// calls, so a level costs one byte and not a stack frame. In {"a":[1,2]} the brace is pushed and
// the key read, then the list is pushed, 1 and 2 are passed, and the two closing brackets empty
// the stack.
Result<void> Reader::walk_value(bool limited) {
  std::string stack;  // open brackets, innermost last
  // Runs after an opening brace and after each comma inside an object, so the main loop always
  // starts at a value.
  auto key_and_colon = [this]() -> Result<void> {
    auto c = peek_ws();
    if (!c) return fail(peek_error(Category::Eof, "EOF while parsing an object"));
    if (*c != '"') return fail(peek_error(Category::Syntax, "key must be a string"));
    eat();
    if (auto r = check_string_body(); !r) return r;
    c = peek_ws();
    if (!c) return fail(peek_error(Category::Eof, "EOF while parsing an object"));
    if (*c != ':') return fail(peek_error(Category::Syntax, "expected `:`"));
    eat();
    return {};
  };
  for (;;) {
    auto c = peek_ws();
    if (!c) return fail(peek_error(Category::Eof, "EOF while parsing a value"));
    bool opened = false;
    switch (*c) {
      case 'n': eat(); if (auto r = parse_ident("ull"); !r) return r; break;
      case 't': eat(); if (auto r = parse_ident("rue"); !r) return r; break;
      case 'f': eat(); if (auto r = parse_ident("alse"); !r) return r; break;
      case '"': eat(); if (auto r = check_string_body(); !r) return r; break;
      case '[':
      case '{': {
        // An empty list or object counts against the nesting limit too.
        if (limited) {
          if (auto r = enter(); !r) return r;
        }
        eat();
        const char open = static_cast<char>(*c);
        auto n = peek_ws();
        // An empty container is complete at once and is never pushed. It goes on to the closing
        // loop below just as a scalar does.
        if ((open == '[' && n == ']') || (open == '{' && n == '}')) {
          eat();
          if (limited) leave();
          break;
        }
        stack.push_back(open);
        // The first key is read here because the main loop expects a value next.
        if (open == '{') {
          if (auto r = key_and_colon(); !r) return r;
        }
        opened = true;
        break;
      }
      default:
        if (*c == '-' || is_digit(*c)) {
          if (auto t = scan_number(); !t) return fail(t.error());
          break;
        }
        return fail(peek_error(Category::Syntax, "expected value"));
    }
    // A container that was just opened still needs its first element, so there is nothing to close
    // yet.
    if (opened) continue;
    bool next = false;
    // After a finished value, closes as many containers as end here, as in "]]}", and stops at a
    // comma, which means another value follows.
    while (!stack.empty() && !next) {
      const char top = stack.back();
      auto n = peek_ws();
      if (!n) {
        return fail(peek_error(Category::Eof, top == '[' ? "EOF while parsing a list" : "EOF while parsing an object"));
      }
      if (*n == ',') {
        eat();
        if (top == '{') {
          if (auto r = key_and_colon(); !r) return r;
        }
        // The closing bracket is not tested after a comma, so "[1,]" comes back to the main loop
        // and faults as "expected value", where next_item says "trailing comma".
        next = true;
      } else if ((top == '[' && *n == ']') || (top == '{' && *n == '}')) {
        eat();
        stack.pop_back();
        if (limited) leave();
      } else {
        return fail(peek_error(Category::Syntax, top == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
    }
    // No comma was found and the stack is empty, so the outermost value is complete.
    if (!next) return {};
  }
}

// Only whitespace may remain after the document.
Result<void> Reader::end() {
  if (peek_ws()) return fail(peek_error(Category::Syntax, "trailing characters"));
  return {};
}

// Describes the value at the cursor for a caller that has already found it to be of the wrong
// kind; it does not test the kind itself. Scalars are read to the end, so a malformed one gives
// its own fault instead. For lists and objects only the opening bracket is looked at.
Error Reader::invalid_type(std::string_view expected) {
  auto c = peek_ws();
  if (!c) return peek_error(Category::Eof, "EOF while parsing a value");
  std::string found;
  switch (*c) {
    case 'n':
      eat();
      if (auto r = parse_ident("ull"); !r) return r.error();
      found = "null";
      break;
    case 't':
      eat();
      if (auto r = parse_ident("rue"); !r) return r.error();
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      if (auto r = parse_ident("alse"); !r) return r.error();
      found = "boolean `false`";
      break;
    case '"': {
      eat();
      auto s = parse_string_body();
      if (!s) return s.error();
      found = "string " + debug_quote(*s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (*c == '-' || is_digit(*c)) {
        auto t = scan_number();
        if (!t) return t.error();
        // With floats_by_value set, 1.5 is named as "floating point `1.5`"; without it the text is
        // just "number". Integers that fit 64 bits are named by value in both cases.
        if (options_.floats_by_value && !is_integer_value(*t)) {
          const std::optional<double> d = number_text_f64(*t);
          if (!d) return error(Category::Syntax, "number out of range");
          found = "floating point `" + format_f64_error_form(*d) + "`";
        } else {
          found = describe_number(*t);
        }
        break;
      }
      return peek_error(Category::Syntax, "expected value");
  }
  return error(Category::Data, "invalid type: " + found + ", expected " + std::string(expected));
}

// `expected` is used only in the fault text, as with the other typed readers here.
Result<std::string> Reader::read_string(std::string_view expected) {
  auto c = peek_ws();
  if (!c) return fail(peek_error(Category::Eof, "EOF while parsing a value"));
  if (*c != '"') return fail(invalid_type(expected));
  eat();
  return parse_string_body();
}

Result<bool> Reader::read_bool(std::string_view expected) {
  auto c = peek_ws();
  if (!c) return fail(peek_error(Category::Eof, "EOF while parsing a value"));
  if (*c == 't') {
    eat();
    if (auto r = parse_ident("rue"); !r) return fail(r.error());
    return true;
  }
  if (*c == 'f') {
    eat();
    if (auto r = parse_ident("alse"); !r) return fail(r.error());
    return false;
  }
  return fail(invalid_type(expected));
}

// Tests the first byte before scanning, so a value of another kind is reported as an invalid type
// and not as a broken number.
Result<std::string_view> Reader::scan_number_for(std::string_view expected) {
  auto c = peek_ws();
  if (!c) return fail(peek_error(Category::Eof, "EOF while parsing a value"));
  if (*c != '-' && !is_digit(*c)) return fail(invalid_type(expected));
  return scan_number();
}

// Picks the fault for a number that an integer reader refused. With a maximum of 255, 300 is an
// invalid value, 5.0 is an invalid type, and 1e999 is out of range. An integer beyond 64 bits is
// described as a float.
Error Reader::not_integer(std::string_view s, std::string_view expected) const {
  if (is_integer_value(s)) {
    return error(Category::Data, "invalid value: integer `" + std::string(s) + "`, expected " + std::string(expected));
  }
  const std::optional<double> d = number_text_f64(s);
  if (!d) return error(Category::Syntax, "number out of range");
  return error(Category::Data,
               "invalid type: floating point `" + format_f64_error_form(*d) + "`, expected " + std::string(expected));
}

Result<std::uint64_t> Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  auto t = scan_number_for(expected);
  if (!t) return fail(t.error());
  std::string_view s = *t;
  // Negative texts skip the conversion and go to not_integer: -1 is named there as an integer, but
  // -0 as a float.
  if (is_integer_text(s) && s.front() != '-') {
    std::uint64_t v;
    if (std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc() && v <= max) return v;
  }
  return fail(not_integer(s, expected));
}

Result<std::int64_t> Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  auto t = scan_number_for(expected);
  if (!t) return fail(t.error());
  std::string_view s = *t;
  if (is_integer_text(s)) {
    std::int64_t v;
    // Both bounds are inclusive. "-0" is accepted here as 0 when the bounds allow it, unlike in
    // read_unsigned.
    if (std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc() && v >= min && v <= max) return v;
  }
  return fail(not_integer(s, expected));
}

Result<double> Reader::read_f64(std::string_view expected) {
  auto t = scan_number_for(expected);
  if (!t) return fail(t.error());
  // Integer texts are accepted as well, and a number too small for a double reads as 0.
  const std::optional<double> d = number_text_f64(*t);
  if (!d) return fail(error(Category::Syntax, "number out of range"));
  return *d;
}

// Reads digits only and stops at the first other byte: "1.5" gives 1 and leaves ".5" for the next
// step to reject. A value that is not a number gives "invalid number" rather than an invalid type
// fault.
Result<u128> Reader::read_u128() {
  auto c = peek_ws();
  if (!c) return fail(peek_error(Category::Eof, "EOF while parsing a value"));
  if (*c == '-') return fail(peek_error(Category::Syntax, "number out of range"));
  std::size_t start = pos_;
  eat();
  if (*c == '0') {
    if (auto n = peek(); n && is_digit(*n)) return fail(peek_error(Category::Syntax, "invalid number"));
  } else if (is_digit(*c)) {
    skip_digits();
  } else {
    return fail(error(Category::Syntax, "invalid number"));
  }
  auto v = parse_u128(text_.substr(start, pos_ - start));
  // The digits are well formed by now, so a failed conversion means the value does not fit 128
  // bits.
  if (!v) return fail(error(Category::Syntax, "number out of range"));
  return *v;
}

// False means that nothing but whitespace was passed, so the caller can go on to read the actual
// value. An "n" that does not continue as null is a fault, not false.
Result<bool> Reader::take_null() {
  if (peek_ws() != 'n') return false;
  eat();
  if (auto r = parse_ident("ull"); !r) return fail(r.error());
  return true;
}

// Accepts a variant as "name" or as {"name":null} and returns its index in `names`. The object
// form allows exactly one member.
Result<std::size_t> Reader::read_unit_variant(std::span<const std::string_view> names) {
  auto find = [&](const std::string& s) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == s) return i;
    }
    return fail(error(Category::Data, "unknown variant `" + s + "`, expected " + one_of(names)));
  };
  auto c = peek_ws();
  if (!c) return fail(peek_error(Category::Eof, "EOF while parsing a value"));
  if (*c == '"') {
    eat();
    auto s = parse_string_body();
    if (!s) return fail(s.error());
    return find(*s);
  }
  if (*c != '{') return fail(peek_error(Category::Syntax, "expected value"));
  if (auto r = enter(); !r) return fail(r.error());
  eat();
  auto key = read_string("variant identifier");
  if (!key) return fail(key.error());
  // The name is looked up before the colon is read, so an unknown variant is reported even if the
  // rest of the object is malformed.
  auto idx = find(*key);
  if (!idx) return idx;
  if (auto colon = object_colon(); !colon) return fail(colon.error());
  auto u = peek_ws();
  if (!u) return fail(peek_error(Category::Eof, "EOF while parsing a value"));
  if (*u != 'n') return fail(invalid_type("unit"));
  eat();
  if (auto r = parse_ident("ull"); !r) return fail(r.error());
  leave();
  auto close = peek_ws();
  if (close == '}') {
    eat();
    return idx;
  }
  // Anything but the closing brace is a fault here, including a comma that would start a second
  // member.
  if (close) return fail(error(Category::Syntax, "expected value"));
  return fail(error(Category::Eof, "EOF while parsing an object"));
}

Result<std::vector<std::string>> Reader::read_string_list() {
  return read_list<std::string>(*this, [this] { return read_string("a string"); });
}

// Reads a record either as an object, matched by key, or as a list, matched by position in
// spec.fields. `read_field` gets the field's index and must consume exactly one value. It is not
// called for a field that is absent, so defaults have to be in place beforehand.
Result<void> read_record(Reader& r, const RecordSpec& spec,
                         const std::function<Result<void>(std::size_t)>& read_field) {
  const std::size_t n = spec.fields.size();
  auto c = r.peek_ws();
  if (!c) return fail(r.peek_error(Category::Eof, "EOF while parsing a value"));
  if (*c == '{') {
    if (auto e = r.enter(); !e) return e;
    r.eat();
    std::vector<bool> met(n, false);
    bool first = true;
    for (;;) {
      auto next = r.next_key(first);
      if (!next) return fail(next.error());
      if (!*next) break;
      std::optional<std::string>& key = *next;
      // n stands for a key the record does not know; its value is checked for syntax by skip_value
      // and dropped.
      std::size_t idx = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (spec.fields[i].key == *key) {
          idx = i;
          break;
        }
      }
      if (idx < n && met[idx]) {
        // Called only to move the cursor past whitespace before the duplicate fault takes its
        // position. The second value is not read.
        r.peek_ws();
        return fail(r.error(Category::Data, "duplicate field `" + *key + "`"));
      }
      Result<void> got = r.object_colon();
      if (got) {
        if (idx < n) {
          got = read_field(idx);
          // An error raised by the field's own code may have no position yet, so it gets one
          // before the cursor moves.
          if (!got) got = fail(r.fix(std::move(got.error())));
          met[idx] = true;
        } else {
          got = r.skip_value();
        }
      }
      if (!got) {
        Error e = std::move(got.error());
        prefix_path(e, *key);
        return fail(std::move(e));
      }
    }
    r.eat();
    r.leave();
    // Runs after the closing brace, since keys may come in any order. Of several missing fields
    // the first in spec order is reported.
    for (std::size_t i = 0; i < n; ++i) {
      if (!met[i] && spec.fields[i].presence == Presence::Required) {
        return fail(r.error(Category::Data, "missing field `" + std::string(spec.fields[i].key) + "`"));
      }
    }
    return {};
  }
  if (*c == '[') {
    if (auto e = r.enter(); !e) return e;
    r.eat();
    bool first = true;
    bool ended = false;
    // Goes through the fields, not the elements, so that a short list can still be tested against
    // the fields it leaves out.
    for (std::size_t i = 0; i < n; ++i) {
      std::optional<unsigned char> k;
      if (!ended) {
        k = r.peek_ws();
        if (k == ']') {
          // The bracket stays uneaten, so the check after the loop finds it again.
          ended = true;
        } else if (k == ',' && !first) {
          r.eat();
          k = r.peek_ws();
          if (k == ']') return fail(r.peek_error(Category::Syntax, "trailing comma"));
          if (!k) return fail(r.peek_error(Category::Eof, "EOF while parsing a value"));
        } else if (!k) {
          return fail(r.peek_error(Category::Eof, "EOF while parsing a list"));
        } else if (first) {
          first = false;
        } else {
          return fail(r.peek_error(Category::Syntax, "expected `,` or `]`"));
        }
      }
      if (ended) {
        // A list may stop early only if the remaining fields are all Defaulted; the object form
        // above faults only on Required ones.
        if (spec.fields[i].presence == Presence::Defaulted) continue;
        r.eat();
        std::string len_text = std::string(spec.name) + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
        // For three fields and two elements, with the third not Defaulted, this reads "invalid
        // length 2" and expects the record's name "with 3 elements".
        return fail(r.error(Category::Data, "invalid length " + std::to_string(i) + ", expected " + len_text));
      }
      auto got = read_field(i);
      if (!got) {
        Error e = r.fix(std::move(got.error()));
        prefix_path(e, index_segment(i));
        return fail(std::move(e));
      }
    }
    // With every field handled, only the closing bracket may follow. For two fields, "[1,2,]" is a
    // trailing comma and "[1,2,3]" trailing characters.
    auto k = r.peek_ws();
    if (k == ']') {
      r.eat();
    } else if (k == ',') {
      r.eat();
      return fail(r.peek_ws() == ']' ? r.peek_error(Category::Syntax, "trailing comma")
                                     : r.peek_error(Category::Syntax, "trailing characters"));
    } else if (k) {
      return fail(r.peek_error(Category::Syntax, "trailing characters"));
    } else {
      return fail(r.peek_error(Category::Eof, "EOF while parsing a list"));
    }
    r.leave();
    return {};
  }
  return fail(r.invalid_type(spec.name));
}

// Reads a text that must hold exactly one value. A valid value with something after it is a fault,
// and the value is discarded.
Result<Value> parse(std::string_view text, ReaderOptions options) {
  Reader r(text, options);
  auto v = r.parse_value();
  if (!v) return v;
  if (auto e = r.end(); !e) return fail(e.error());
  return v;
}

}  // namespace vorn::json
