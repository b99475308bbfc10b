#pragma once
// The dynamic value of the SCALE codec: what a registry-driven decoder
// produces and what the encoder places into the types of the metadata.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/scale/scale.hpp"

namespace vorn::scale {

class Value;

// Fields of a composite or variant. `names` is either empty (unnamed) or as
// long as `values`.
struct Composite {
  std::vector<Value> values;
  std::vector<std::string> names;
  bool operator==(const Composite&) const;
};

struct Variant {
  std::string name;
  Composite fields;
  bool operator==(const Variant&) const;
};

// 256-bit integers are carried as their 32 little-endian bytes: they are only
// ever skipped or handed on, never computed with.
struct Wide {
  std::array<std::uint8_t, 32> le{};
  bool is_signed = false;
  bool operator==(const Wide&) const = default;
};

struct BitSequence {
  std::vector<bool> bits;
  bool operator==(const BitSequence&) const = default;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Bool, Char, String, UInt, Int, Wide, Bytes, Composite, Variant, Bits };

  Value() : v_(Composite{}) {}
  static Value boolean(bool b) { return Value(Data(std::in_place_index<0>, b)); }
  static Value character(char32_t c) { return Value(Data(std::in_place_index<1>, c)); }
  static Value string(std::string s) { return Value(Data(std::in_place_index<2>, std::move(s))); }
  static Value uint(u128 v) { return Value(Data(std::in_place_index<3>, v)); }
  static Value sint(i128 v) { return Value(Data(std::in_place_index<4>, v)); }
  static Value wide(Wide w) { return Value(Data(std::in_place_index<5>, w)); }
  // A run of bytes (a sequence or array of u8). The encoder also accepts an
  // unnamed composite of unsigned values in its place.
  static Value bytes(Bytes b) { return Value(Data(std::in_place_index<6>, std::move(b))); }
  static Value bytes(std::string_view s) { return bytes(Bytes(s.begin(), s.end())); }
  static Value composite(Composite c) { return Value(Data(std::in_place_index<7>, std::move(c))); }
  static Value unnamed(std::vector<Value> values) { return composite(Composite{std::move(values), {}}); }
  static Value named(std::vector<std::pair<std::string, Value>> fields);
  static Value variant(std::string name, Composite fields = {}) {
    return Value(Data(std::in_place_index<8>, Variant{std::move(name), std::move(fields)}));
  }
  static Value variant(std::string name, std::vector<Value> unnamed_fields) {
    return variant(std::move(name), Composite{std::move(unnamed_fields), {}});
  }
  static Value bits(std::vector<bool> b) { return Value(Data(std::in_place_index<9>, BitSequence{std::move(b)})); }
  // An unnamed composite of one unsigned value per byte: the form of byte
  // fields in dynamic calls.
  static Value byte_composite(std::string_view text);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool as_bool() const { return std::get<0>(v_); }
  char32_t as_char() const { return std::get<1>(v_); }
  const std::string& as_string() const { return std::get<2>(v_); }
  u128 as_uint() const { return std::get<3>(v_); }
  i128 as_int() const { return std::get<4>(v_); }
  const Wide& as_wide() const { return std::get<5>(v_); }
  const Bytes& as_bytes() const { return std::get<6>(v_); }
  const Composite& as_composite() const { return std::get<7>(v_); }
  Composite& as_composite() { return std::get<7>(v_); }
  const Variant& as_variant() const { return std::get<8>(v_); }
  const BitSequence& as_bits() const { return std::get<9>(v_); }

  // A named field of a composite or variant; nullptr when absent.
  const Value* field(std::string_view name) const;
  // The i-th field of a composite or variant; nullptr when out of range.
  const Value* at(std::size_t i) const;
  // The field named `name`, else the i-th: records decoded without names
  // still give their fields by position.
  const Value* field_or_at(std::string_view name, std::size_t i) const;

  bool operator==(const Value&) const = default;

  // A readable form for tests and diagnostics, e.g. Variant East() or (1, 2).
  std::string debug() const;

 private:
  using Data = std::variant<bool, char32_t, std::string, u128, i128, Wide, Bytes, Composite, Variant, BitSequence>;
  explicit Value(Data d) : v_(std::move(d)) {}
  Data v_;
};

}  // namespace vorn::scale
