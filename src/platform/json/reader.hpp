#pragma once
// A strict RFC 8259 reader with typed-field readers for records.
//
// Error texts and positions are part of our interface (settings file, memory
// files and HTTP bodies quote them), so every error names what went wrong and
// where reading stopped: "… at line L column C", columns counted in bytes
// from 0 at the start of a line. A position is taken either at the current
// byte (`error`) or one byte further (`peek_error`), which is how a fault
// seen by looking ahead is reported.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"

namespace vorn::json {

// Syntax and Eof are faults of the text; Data is well-formed JSON that does
// not fit the record (an HTTP body answers 400 for the first two, 422 for Data).
enum class Category { Syntax, Eof, Data };

struct Error {
  Category category = Category::Syntax;
  std::string text;
  std::size_t line = 0;  // 0: no position known yet
  std::size_t column = 0;
  std::string path;  // "steps[0].action"; empty for faults of the whole record

  // The text with its position suffix.
  std::string message() const;
  // "path: " before the message when the fault lies inside a field.
  std::string message_with_path() const;
  bool is_data() const { return category == Category::Data; }
};

template <class T>
using Result = std::expected<T, Error>;

struct ReaderOptions {
  // Hold "-0" as 0 in generic values, as request bodies do.
  bool canonical_integers = false;
  // An "invalid type" fault names a float it found by its value ("floating
  // point `1.5`"), as the settings file's rules ask; request bodies say
  // "number".
  bool floats_by_value = false;
};

class Reader {
 public:
  static constexpr int kMaxDepth = 128;

  explicit Reader(std::string_view text, ReaderOptions options = {}) : text_(text), options_(options) {}

  // Skips white space (space, tab, line feed, carriage return) and returns
  // the next byte without taking it.
  std::optional<unsigned char> peek_ws();
  std::optional<unsigned char> peek() const {
    if (pos_ < text_.size()) return static_cast<unsigned char>(text_[pos_]);
    return std::nullopt;
  }
  void eat() { ++pos_; }
  std::size_t pos() const { return pos_; }

  Error error(Category c, std::string text) const { return at(c, std::move(text), pos_); }
  Error peek_error(Category c, std::string text) const {
    return at(c, std::move(text), std::min(text_.size(), pos_ + 1));
  }
  // Gives a positionless error the current position.
  Error fix(Error e) const;

  // A whole value, nesting limited to 127 levels below the current depth.
  Result<Value> parse_value();
  // Reads through a value without keeping it and without a nesting limit.
  Result<void> skip_value();
  // Reads through a value without keeping it, accepting exactly what
  // parse_value accepts (its nesting limit included), at a fraction of the cost.
  Result<void> check_value();
  // Only white space may follow.
  Result<void> end();

  // Typed readers. Each skips leading white space. `expected` is the kind's
  // text in an "invalid type" fault.
  Result<std::string> read_string(std::string_view expected = "a string");
  Result<bool> read_bool(std::string_view expected = "a boolean");
  Result<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  Result<std::int64_t> read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  Result<double> read_f64(std::string_view expected = "f64");
  // A bare digit string of at most 128 bits (never quoted, no fraction).
  Result<u128> read_u128();
  // Takes a null if one stands next; false when the next value is not null.
  Result<bool> take_null();
  // A unit enumeration variant: a string naming it, or an object holding
  // exactly one member whose key names it and whose value is null.
  Result<std::size_t> read_unit_variant(std::span<const std::string_view> names);
  // A list of strings ("a sequence" of "a string").
  Result<std::vector<std::string>> read_string_list();

  // The "invalid type" fault for the value that stands next, after reading
  // through it when it is a scalar, as the fault's position requires.
  Error invalid_type(std::string_view expected);

  // Nesting of kept values.
  Result<void> enter();
  void leave() { ++remaining_depth_; }

  // Reads a JSON string's contents after its opening quote.
  Result<std::string> parse_string_body();
  // The same checks, keeping nothing.
  Result<void> check_string_body();
  Result<std::uint32_t> read_hex4();

  // Takes the opening bracket of a list; anything else is an "invalid type"
  // fault expecting "a sequence".
  Result<void> open_list();
  // Inside an open array: positions at the next element, or false at the
  // closing bracket (left for the caller to take).
  Result<bool> next_element(bool& first);
  // Takes the closing bracket that next_element stopped at.
  void close_list() {
    eat();
    leave();
  }
  // A fault inside list element `index`: given the current position when it
  // has none, with the index as the first path segment.
  Error element_error(Error e, std::size_t index) const;
  // Inside an open object: the next member's key, or none at the closing brace.
  Result<std::optional<std::string>> next_key(bool& first);
  Result<void> object_colon();

 private:
  Error at(Category c, std::string text, std::size_t index) const;
  Result<Value> parse_number_value();
  // Scans a number from the current byte; gives its exact text.
  Result<std::string_view> scan_number();
  Result<void> parse_ident(std::string_view rest);
  // Reads through a value; `limited`: with parse_value's nesting limit.
  Result<void> walk_value(bool limited);
  // Between members or elements: positions at the next one, or false at
  // `close` (left for the caller to take).
  Result<bool> next_item(bool& first, char close, std::string_view eof_text, std::string_view separator_text);
  // The text of a number, after the checks every typed number reader makes.
  Result<std::string_view> scan_number_for(std::string_view expected);
  // The fault for a number text that is not an integer the target can hold.
  Error not_integer(std::string_view text, std::string_view expected) const;
  void skip_digits();
  // At least one digit, as a fraction or an exponent needs.
  Result<void> scan_required_digits();

  std::string_view text_;
  ReaderOptions options_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kMaxDepth;
};

// ---- records ------------------------------------------------------------

enum class Presence {
  Required,  // missing key or element: an error
  Optional,  // missing key: absent; in the array form the element is required
  Defaulted  // missing key or trailing element: the record's default
};

struct Field {
  std::string_view key;
  Presence presence;
};

struct RecordSpec {
  std::string_view name;  // "struct ActionRequest"
  std::span<const Field> fields;
};

// Reads one record given as an object (keys matched exactly; other keys read
// through and dropped; a key met twice is an error) or as an array (elements
// in field order). `read_field(i)` reads the value of field i from the
// reader; fields not met keep whatever the caller initialised them to.
Result<void> read_record(Reader& r, const RecordSpec& spec,
                         const std::function<Result<void>(std::size_t)>& read_field);

// A list whose elements `read_element()` reads from the reader, each kept.
template <class T, class ReadElement>
Result<std::vector<T>> read_list(Reader& r, ReadElement read_element) {
  if (auto opened = r.open_list(); !opened) return std::unexpected(std::move(opened.error()));
  std::vector<T> items;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    Result<T> item = read_element();
    if (!item) return std::unexpected(r.element_error(std::move(item.error()), items.size()));
    items.push_back(std::move(*item));
  }
  r.close_list();
  return items;
}

// Stores a value read for a record field, converted to the field's type, or
// passes the fault on.
template <class T, class U>
Result<void> assign(Result<T> got, U& into) {
  if (!got) return std::unexpected(std::move(got.error()));
  into = static_cast<U>(std::move(*got));
  return {};
}

// Reads a whole text as one value; only white space may follow.
Result<Value> parse(std::string_view text, ReaderOptions options = {});

// The double of a number text: an underflow reads as zero; none when the
// value is too large for a double or the text is not wholly a number.
std::optional<double> number_text_f64(std::string_view text);

// Rust-style debug quoting of a string, as faults describe a string found.
std::string debug_quote(std::string_view s);

}  // namespace vorn::json
