#pragma once
// Decoding and encoding of dynamic values by the types of a metadata
// registry.

#include <cstddef>

#include "platform/metadata/metadata.hpp"
#include "platform/scale/value.hpp"

namespace vorn::metadata {

using scale::Value;

// Nesting deeper than this is refused by both directions.
inline constexpr std::size_t kMaxDepth = 100;

// Decodes one value of type `id` from the front of the reader. The number of
// values produced is bounded by the input's size, so zero-sized element types
// cannot blow a small input up into a huge tree.
Result<Value> decode_value(const Registry& reg, TypeId id, scale::Reader& r);
// Decodes from the front of `bytes`; bytes after the value are ignored.
Result<Value> decode_value(const Registry& reg, TypeId id, ByteView bytes);

// Encodes `v` as a value of type `id`. Integers are placed into any integer
// type that holds them; a single-field composite or one-element tuple also
// takes its field's value directly; byte runs are accepted as a Bytes value or
// as a composite of unsigned values.
Result<void> encode_value(const Registry& reg, TypeId id, const Value& v, scale::Writer& w);
Result<Bytes> encode_value(const Registry& reg, TypeId id, const Value& v);

// The variant type behind `id`, looking through single-field wrappers; used to
// find calls and enumeration variants by name.
const Type* resolve_variant(const Registry& reg, TypeId id);

}  // namespace vorn::metadata
