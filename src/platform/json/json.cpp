/*
 * Builds JSON values, converts numbers to and from text, and writes values in compact or indented
 * form. Numbers are held as their text, so a 64-bit or 128-bit integer keeps every digit; parsing
 * happens only when a typed reading is asked for, and the writers copy the text out as it stands.
 * Objects made from a member list end up sorted by key with each key once. Both writers recurse
 * through arrays and objects and append to one output string, the indented one handing scalars to
 * the compact one.
 */
#include "platform/json/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <system_error>

namespace vorn::json {

namespace {

std::string u64_text(std::uint64_t x) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

std::string i64_text(std::int64_t x) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, r.ptr);
}

// Shortest round-trip digits and decimal exponent of a finite non-zero |x|:
// x = d1.d2...dn × 10^exp.
struct Decimal {
  char digits[24];
  int ndigits = 0;
  int exp = 0;
};

// Takes the digits from the scientific form: 0.00015 prints as "1.5e-04", giving digits 15 and exp
// -4. The digits are not null-terminated, so ndigits must go with them. The value must be finite
// and non-zero.
Decimal shortest(double x) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  Decimal d;
  const char* p = buf;
  const char* end = r.ptr;
  for (; p < end && *p != 'e'; ++p) {
    if (*p >= '0' && *p <= '9') d.digits[d.ndigits++] = *p;
  }
  while (d.ndigits > 1 && d.digits[d.ndigits - 1] == '0') --d.ndigits;
  int e = 0;
  // from_chars accepts a minus but not a plus, so a plus is stepped over.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, e);
  d.exp = e;
  return d;
}

// Lays out digits without exponent when -5 <= exp <= 15, otherwise as
// d.ddde<sign>X; `plus_sign` chooses whether a positive exponent gets '+'.
void append_float_layout(std::string& out, double x, bool plus_sign) {
  // signbit also sees negative zero, which comes out as "-0.0". From here on only the magnitude is
  // written.
  if (std::signbit(x)) out.push_back('-');
  if (x == 0) {
    out += "0.0";
    return;
  }
  // A whole number below 10^16 is written without exponent, and its integer
  // digits are its shortest round-trip digits: no search for them is needed.
  const double magnitude = std::fabs(x);
  // The bound also keeps the cast to uint64_t in range.
  if (magnitude < 1e16 && magnitude == std::floor(magnitude)) {
    append_u64(out, static_cast<std::uint64_t>(magnitude));
    out += ".0";
    return;
  }
  Decimal d = shortest(x);
  if (d.exp >= -5 && d.exp <= 15) {
    // The first digit stands -exp places after the point, so -exp - 1 zeros go before it: 0.000015
    // has digits 15 and exp -5, hence four zeros.
    if (d.exp < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-d.exp - 1), '0');
      out.append(d.digits, d.ndigits);
    } else if (d.ndigits <= d.exp + 1) {
      out.append(d.digits, d.ndigits);
      out.append(static_cast<std::size_t>(d.exp + 1 - d.ndigits), '0');
      out += ".0";
    } else {
      // exp + 1 digits belong before the point: 123.45 has digits 12345 and exp 2, split into
      // "123" and "45".
      out.append(d.digits, d.exp + 1);
      out.push_back('.');
      out.append(d.digits + d.exp + 1, d.ndigits - d.exp - 1);
    }
    return;
  }
  // Exponent form: 1e16 becomes "1e+16", or "1e16" without plus_sign. A single digit gets no
  // point.
  out.push_back(d.digits[0]);
  if (d.ndigits > 1) {
    out.push_back('.');
    out.append(d.digits + 1, d.ndigits - 1);
  }
  out.push_back('e');
  if (d.exp < 0) {
    out.push_back('-');
  } else if (plus_sign) {
    out.push_back('+');
  }
  out += std::to_string(d.exp < 0 ? -d.exp : d.exp);
}

void newline_indent(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

}  // namespace

Value::Value(int x) : v_(Number{i64_text(x)}) {}
Value::Value(unsigned x) : v_(Number{u64_text(x)}) {}
Value::Value(long x) : v_(Number{i64_text(x)}) {}
Value::Value(unsigned long x) : v_(Number{u64_text(x)}) {}
Value::Value(long long x) : v_(Number{i64_text(x)}) {}
Value::Value(unsigned long long x) : v_(Number{u64_text(x)}) {}

Value Value::from_u128(u128 x) { return Value(Number{format_u128(x)}); }

// JSON has no NaN or infinity, so those give a default-constructed Value in place of a number.
Value Value::from_f64(double x) {
  if (!std::isfinite(x)) return Value();
  return Value(Number{format_f64(x)});
}

Object Object::from_members(container members) {
  Object o;
  auto by_key = [](const value_type& a, const value_type& b) { return a.first < b.first; };
  // Looks for a neighbouring pair whose first key is not strictly less than the second. Finding
  // none proves both the order and the absence of duplicates, and the vector is taken over whole.
  if (std::adjacent_find(members.begin(), members.end(), std::not_fn(by_key)) == members.end()) {
    o.members_ = std::move(members);  // sorted already, every key once
    return o;
  }
  // The order is found on indices, so that each member moves only once;
  // among equal keys the index keeps the order given.
  std::vector<std::size_t> order(members.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // std::sort is not stable, so the index decides between equal keys. For b:1, a:2, b:3 the order
  // is 1, 0, 2, and the result is a:2, b:3.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    int c = members[a].first.compare(members[b].first);
    return c != 0 ? c < 0 : a < b;
  });
  o.members_.reserve(members.size());
  for (std::size_t i : order) {
    // For a key given twice the last one stays.
    if (!o.members_.empty() && o.members_.back().first == members[i].first) {
      o.members_.back().second = std::move(members[i].second);
    } else {
      o.members_.push_back(std::move(members[i]));
    }
  }
  return o;
}

// A value that is no object and an object without the key both give nullptr, so callers cannot
// tell the two apart by the result.
const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& o = as_object();
  auto it = o.find(key);
  return it == o.end() ? nullptr : &it->second;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (!is_number()) return std::nullopt;
  const std::string& t = as_number().text;
  std::uint64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be consumed. "1.0" stops at the point and "-1" is refused for an unsigned
  // type, so both give nullopt, as does a number beyond 64 bits.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (!is_number()) return std::nullopt;
  const std::string& t = as_number().text;
  std::int64_t v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// Accepts integer texts too, rounding those a double cannot hold exactly, such as 2^53 + 1. A text
// out of double's range, such as "1e400", gives nullopt.
std::optional<double> Value::as_f64() const {
  if (!is_number()) return std::nullopt;
  const std::string& t = as_number().text;
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

std::string format_f64(double x) {
  std::string s;
  append_f64(s, x);
  return s;
}

void append_f64(std::string& out, double x) {
  if (!std::isfinite(x)) {
    out += "null";
    return;
  }
  append_float_layout(out, x, true);
}

// Differs from format_f64 in two ways: non-finite values are named instead of becoming null, and a
// positive exponent has no plus, so 1e16 reads "1e16".
std::string format_f64_error_form(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  std::string s;
  append_float_layout(s, x, false);
  return s;
}

std::string format_u128(u128 x) {
  // The largest 128-bit value has 39 digits. They are produced from the last to the first and
  // reversed at the end; the do loop makes zero come out as "0".
  char buf[40];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(x % 10));
    x /= 10;
  } while (x != 0);
  std::string s(buf, n);
  return std::string(s.rbegin(), s.rend());
}

void append_u64(std::string& out, std::uint64_t x) {
  // Twenty digits are the most a 64-bit value needs, so to_chars cannot run out of room and its
  // error code is not looked at.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t x) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, x);
  out.append(buf, r.ptr);
}

// Accepts just the texts format_u128 writes: no sign, no spaces, no leading zero except "0"
// itself.
std::optional<u128> parse_u128(std::string_view digits) {
  if (digits.empty() || digits.size() > 39) return std::nullopt;
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  constexpr u128 max = ~static_cast<u128>(0);
  u128 v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    // The length check alone is not enough, since 39 nines exceed the maximum. Comparing before
    // multiplying matters because an unsigned v would wrap silently.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {

// Bytes a JSON string cannot hold raw: control characters, '"' and '\\'.
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Whether one of the eight bytes of `w` is a control character, '"' or
// '\\'. Each test is exact for the word as a whole (the well-known "has a
// zero byte" and "has a byte less than n" expressions).
bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  auto has_zero_byte = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  // Only the yes or no is reliable, not which byte is flagged: when 0x1F is followed by a space in
  // the next higher byte, the borrow flags the space too. The ~w term keeps bytes from 0x80 up
  // from counting as small.
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return (below_space | has_zero_byte(w ^ (ones * '"')) | has_zero_byte(w ^ (ones * '\\'))) != 0;
}

// The first byte at or after `p` that needs an escape, or `end`. Text is
// looked at a word at a time, since almost none of it needs one.
const char* next_escape(const char* p, const char* end) {
  while (end - p >= 8) {
    std::uint64_t w;
    // memcpy allows a read at any alignment. Byte order does not matter, as the test gives no
    // position.
    std::memcpy(&w, p, sizeof w);
    if (word_needs_escape(w)) break;
    p += 8;
  }
  while (p != end && !kEscaped[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

}  // namespace

// Alternates between copying a run that needs no escape and writing one escape, until the run
// reaches the end. The bytes are not checked for being UTF-8; that is left to the caller.
void append_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = s.data();
  const char* const end = s.data() + s.size();
  for (;;) {
    const char* e = next_escape(p, end);
    out.append(p, static_cast<std::size_t>(e - p));
    if (e == end) break;
    const unsigned char c = static_cast<unsigned char>(*e);
    p = e + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
  }
  out.push_back('"');
}

// Appends without clearing `out`. Members come in the object's own order, and the recursion goes
// as deep as the value is nested.
void write_compact(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Number: out += v.as_number().text; break;
    case Value::Kind::String: append_string(out, v.as_string()); break;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_compact(out, e);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, k);
        out.push_back(':');
        write_compact(out, e);
      }
      out.push_back('}');
      break;
    }
  }
}

std::string to_compact(const Value& v) {
  std::string s;
  write_compact(s, v);
  return s;
}

// `indent` counts levels, not spaces. The first line is not indented, since the caller has already
// placed it, and no newline follows the last one. Empty containers stay on one line as [] or {}.
void write_pretty(std::string& out, const Value& v, int indent) {
  switch (v.kind()) {
    case Value::Kind::Array: {
      const auto& a = v.as_array();
      if (a.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : a) {
        if (!first) out.push_back(',');
        first = false;
        newline_indent(out, indent + 1);
        write_pretty(out, e, indent + 1);
      }
      newline_indent(out, indent);
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      const auto& o = v.as_object();
      if (o.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : o) {
        if (!first) out.push_back(',');
        first = false;
        newline_indent(out, indent + 1);
        append_string(out, k);
        out += ": ";
        write_pretty(out, e, indent + 1);
      }
      newline_indent(out, indent);
      out.push_back('}');
      return;
    }
    default: write_compact(out, v);
  }
}

std::string to_pretty(const Value& v) {
  std::string s;
  write_pretty(s, v, 0);
  return s;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  // The loop variable is unsigned so that a byte such as 0xAB indexes the table with 10 and 11 and
  // not with a negative number.
  for (unsigned char c : bytes) {
    s.push_back(hex[c >> 4]);
    s.push_back(hex[c & 0xF]);
  }
  return s;
}

}  // namespace vorn::json
