#pragma once
// Generic JSON values, the compact and pretty writers, and number texts.
//
// Numbers are held as their exact decimal text and never pass through a
// double; objects keep their keys sorted by unsigned bytes. Records write
// themselves straight into a std::string with the helpers of writer.hpp.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vorn::json {

using u128 = unsigned __int128;

class Value;
using Array = std::vector<Value>;

// An object's members kept sorted by key in one flat vector: one allocation
// per object instead of one per member. std::string compares through
// char_traits<char>, which orders as unsigned bytes.
class Object {
 public:
  using value_type = std::pair<std::string, Value>;
  using container = std::vector<value_type>;
  using iterator = container::iterator;
  using const_iterator = container::const_iterator;

  Object() = default;
  Object(std::initializer_list<value_type> members);
  // Members in any order; for a key given twice the last one stays.
  static Object from_members(container members);

  const_iterator begin() const { return members_.begin(); }
  const_iterator end() const { return members_.end(); }
  iterator begin() { return members_.begin(); }
  iterator end() { return members_.end(); }
  // Defined below Value: clang needs the member type complete for these.
  std::size_t size() const;
  bool empty() const;

  const_iterator find(std::string_view key) const;
  iterator find(std::string_view key);
  bool contains(std::string_view key) const;
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // Inserts or replaces; gives the member and whether it is new.
  std::pair<iterator, bool> insert_or_assign(std::string key, Value value);
  // Inserts only when the key is new, like std::map::emplace.
  std::pair<iterator, bool> emplace(std::string key, Value value);
  std::size_t erase(std::string_view key);

  bool operator==(const Object& other) const;

 private:
  container members_;
};

// A JSON number kept as the text it was read or made with.
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  // Integers and floats become numbers with the writer's text.
  Value(int x);
  Value(unsigned x);
  Value(long x);
  Value(unsigned long x);
  Value(long long x);
  Value(unsigned long long x);
  static Value from_u128(u128 x);
  static Value from_f64(double x);  // NaN and infinities become null
  static Value number_text(std::string text) { return Value(Number{std::move(text)}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  const Number& as_number() const { return std::get<Number>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Object member lookup; nullptr when not an object or no such key.
  const Value* find(std::string_view key) const;
  // Inserts or replaces a member; the value must be an object.
  void set(std::string key, Value v) { as_object().insert_or_assign(std::move(key), std::move(v)); }

  // Integer views of a number: only plain integer texts (no fraction, no
  // exponent) in range convert; "5.0" is not an integer.
  std::optional<std::uint64_t> as_u64() const;
  std::optional<std::int64_t> as_i64() const;
  // The number as a double (nullopt for non-numbers or out of range).
  std::optional<double> as_f64() const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

// Collects an object's members in any order and sorts them once at the end:
// for an object built in one go, cheaper than a sorted insert per member.
// Members added in key order are taken as they are.
// For a key given twice the last one stays, as with Value::set.
class ObjectBuilder {
 public:
  explicit ObjectBuilder(std::size_t expected_members) { members_.reserve(expected_members); }
  void add(std::string key, Value v) { members_.emplace_back(std::move(key), std::move(v)); }
  Value finish() { return Value(Object::from_members(std::move(members_))); }

 private:
  Object::container members_;
};

inline Object::Object(std::initializer_list<value_type> members) : Object(from_members(container(members))) {}

inline Object::const_iterator Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const value_type& m, std::string_view k) { return std::string_view(m.first) < k; });
  return it != members_.end() && it->first == key ? it : members_.end();
}

inline Object::iterator Object::find(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const value_type& m, std::string_view k) { return std::string_view(m.first) < k; });
  return it != members_.end() && it->first == key ? it : members_.end();
}

inline std::pair<Object::iterator, bool> Object::insert_or_assign(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const value_type& m, const std::string& k) { return m.first < k; });
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return {it, false};
  }
  return {members_.emplace(it, std::move(key), std::move(value)), true};
}

inline std::pair<Object::iterator, bool> Object::emplace(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const value_type& m, const std::string& k) { return m.first < k; });
  if (it != members_.end() && it->first == key) return {it, false};
  return {members_.emplace(it, std::move(key), std::move(value)), true};
}

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }

inline bool Object::contains(std::string_view key) const { return find(key) != end(); }

inline std::size_t Object::erase(std::string_view key) {
  auto it = find(key);
  if (it == members_.end()) return 0;
  members_.erase(it);
  return 1;
}

inline bool Object::operator==(const Object& other) const { return members_ == other.members_; }

inline Value object() { return Value(Object{}); }
inline Value array() { return Value(Array{}); }

// ---- number texts -------------------------------------------------------

// The float form of our records: 180.0, 0.00001, 1e-6, 1e+16, -0.0; "null"
// for values that are not finite.
std::string format_f64(double x);
void append_f64(std::string& out, double x);
// The same layout with a bare positive exponent ("1e16"), as reader error
// texts describe a float.
std::string format_f64_error_form(double x);
std::string format_u128(u128 x);
void append_u64(std::string& out, std::uint64_t x);
void append_i64(std::string& out, std::int64_t x);
// Decimal digits only, no sign, no leading zero unless "0", within 128 bits.
std::optional<u128> parse_u128(std::string_view digits);

// ---- writers -------------------------------------------------------------

// Appends `s` as a JSON string: only the escapes of RFC 8259, with
// \u00xx in lower case for other control characters; '/', 0x7F and non-ASCII raw.
void append_string(std::string& out, std::string_view s);
void write_compact(std::string& out, const Value& v);
std::string to_compact(const Value& v);
// Two-space indentation; the nesting level of `v` itself is `indent`.
void write_pretty(std::string& out, const Value& v, int indent = 0);
std::string to_pretty(const Value& v);

// ---- hex -----------------------------------------------------------------
std::string hex_lower(std::string_view bytes);

}  // namespace vorn::json
