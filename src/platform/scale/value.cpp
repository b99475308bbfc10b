/*
 * Builds, searches and prints the dynamic values of the SCALE codec. The two builders turn ready
 * lists into composites, moving or converting the items as they go. Lookups by name or position go
 * through one helper that finds the field list of a composite or variant, and they give null for
 * other kinds. Printing recurses: a composite asks each of its values for its own text.
 */
#include "platform/scale/value.hpp"

#include <fmt/format.h>

namespace vorn::scale {

// Names count in the comparison, so { a: 1 } differs from (1) although the values agree.
bool Composite::operator==(const Composite& o) const { return values == o.values && names == o.names; }
bool Variant::operator==(const Variant& o) const { return name == o.name && fields == o.fields; }

Value Value::named(std::vector<std::pair<std::string, Value>> fields) {
  Composite c;
  c.values.reserve(fields.size());
  c.names.reserve(fields.size());
  // `fields` is taken by value, so its strings and values are moved out. Both vectors grow in
  // step, which keeps names as long as values.
  for (auto& [n, v] : fields) {
    c.names.push_back(std::move(n));
    c.values.push_back(std::move(v));
  }
  return composite(std::move(c));
}

Value Value::byte_composite(std::string_view text) {
  std::vector<Value> values;
  values.reserve(text.size());
  // The cast comes first because char may be signed: byte 0xFF must become 255, not a negative
  // number widened to a huge u128.
  for (char ch : text) values.push_back(uint(static_cast<unsigned char>(ch)));
  return unnamed(std::move(values));
}

namespace {
// The result points into `v`, so it and the field pointers derived from it last only as long as
// that value stays alive and unchanged.
const Composite* fields_of(const Value& v) {
  if (v.kind() == Value::Kind::Composite) return &v.as_composite();
  if (v.kind() == Value::Kind::Variant) return &v.as_variant().fields;
  return nullptr;
}

std::string i128_to_string(i128 v) {
  if (v >= 0) return u128_to_string(static_cast<u128>(v));
  std::string out = "-";  // not `"-" + text`, which g++ 12 takes for an unbounded copy
  // Subtracting in unsigned arithmetic also covers the lowest value: -2^127 cannot be negated as
  // i128, but 0 - 2^127 modulo 2^128 gives 2^127.
  out += u128_to_string(static_cast<u128>(0) - static_cast<u128>(v));
  return out;
}

// No names means round brackets, so an empty composite prints as ().
void append_fields(std::string& out, const Composite& c) {
  bool named = !c.names.empty();
  out += named ? "{ " : "(";
  for (std::size_t i = 0; i < c.values.size(); ++i) {
    if (i > 0) out += ", ";
    if (named) out += c.names[i] + ": ";
    out += c.values[i].debug();
  }
  out += named ? " }" : ")";
}
}  // namespace

const Value* Value::field(std::string_view name) const {
  const Composite* c = fields_of(*this);
  if (c == nullptr) return nullptr;
  // Unnamed fields leave this loop nothing to visit, hence null. With duplicate names the first
  // one wins.
  for (std::size_t i = 0; i < c->names.size(); ++i) {
    if (c->names[i] == name) return &c->values[i];
  }
  return nullptr;
}

const Value* Value::at(std::size_t i) const {
  const Composite* c = fields_of(*this);
  if (c == nullptr || i >= c->values.size()) return nullptr;
  return &c->values[i];
}

const Value* Value::field_or_at(std::string_view name, std::size_t i) const {
  const Value* named = field(name);
  // The position is also tried when the record has names but lacks this one, so the caller may get
  // a field of another name.
  return named != nullptr ? named : at(i);
}

std::string Value::debug() const {
  switch (kind()) {
    case Kind::Bool:
      return as_bool() ? "true" : "false";
    case Kind::Char:
      return fmt::format("'U+{:04X}'", static_cast<std::uint32_t>(as_char()));
    case Kind::String:
      return "\"" + as_string() + "\"";
    case Kind::UInt:
      return u128_to_string(as_uint());
    case Kind::Int:
      return i128_to_string(as_int());
    case Kind::Wide: {
      std::string out = as_wide().is_signed ? "i256:0x" : "u256:0x";
      // Bytes are stored lowest first and printed highest first. Testing before the decrement ends
      // the unsigned count at 0 without wrapping.
      for (std::size_t i = 32; i-- > 0;) out += fmt::format("{:02x}", as_wide().le[i]);
      return out;
    }
    case Kind::Bytes: {
      std::string out = "0x";
      for (auto b : as_bytes()) out += fmt::format("{:02x}", b);
      return out;
    }
    case Kind::Composite: {
      std::string out;
      append_fields(out, as_composite());
      return out;
    }
    case Kind::Variant: {
      std::string out = as_variant().name;
      append_fields(out, as_variant().fields);
      return out;
    }
    case Kind::Bits: {
      std::string out = "bits:";
      for (bool b : as_bits().bits) out += b ? '1' : '0';
      return out;
    }
  }
  return {};
}

}  // namespace vorn::scale
