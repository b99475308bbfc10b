#pragma once
// Runtime metadata, versions 14, 15 and 16: the portable type registry, the
// pallets with their storage entries, constants, calls, events and errors,
// and the extrinsic description with its signed extensions. Documentation
// texts are read through and dropped.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/scale/scale.hpp"

namespace vorn::metadata {

using scale::Bytes;
using scale::ByteView;
using scale::Result;
using TypeId = std::uint32_t;

enum class Primitive : std::uint8_t { Bool, Char, Str, U8, U16, U32, U64, U128, U256, I8, I16, I32, I64, I128, I256 };

struct Field {
  std::optional<std::string> name;
  TypeId type = 0;
  std::optional<std::string> type_name;
};

struct VariantDef {
  std::string name;
  std::vector<Field> fields;
  std::uint8_t index = 0;
};

struct TypeParam {
  std::string name;
  std::optional<TypeId> type;
};

struct TypeDef {
  enum class Kind : std::uint8_t { Composite, Variant, Sequence, Array, Tuple, Primitive, Compact, BitSequence };
  Kind kind = Kind::Composite;
  std::vector<Field> fields;          // Composite
  std::vector<VariantDef> variants;   // Variant
  TypeId element = 0;                 // Sequence, Array, Compact; bit store type of a BitSequence
  TypeId order = 0;                   // bit order type of a BitSequence
  std::uint32_t length = 0;           // Array
  std::vector<TypeId> tuple;          // Tuple
  Primitive primitive = Primitive::Bool;
};

struct Type {
  std::vector<std::string> path;
  std::vector<TypeParam> params;
  TypeDef def;

  // The last path segment, or empty for types without a path.
  std::string_view name() const { return path.empty() ? std::string_view{} : std::string_view(path.back()); }
  std::optional<TypeId> param(std::string_view name) const;
  const VariantDef* variant(std::string_view name) const;
  const VariantDef* variant_by_index(std::uint8_t index) const;
};

class Registry {
 public:
  // Ids are the positions of the types: a registry whose ids are not 0, 1,
  // 2, ... in order is refused by the decoder.
  const Type* get(TypeId id) const { return id < types_.size() ? &types_[id] : nullptr; }
  std::size_t size() const { return types_.size(); }
  std::vector<Type>& types() { return types_; }
  const std::vector<Type>& types() const { return types_; }

  // A lower bound of the encoded size of a type (0 where unknown), used to
  // check announced counts against the bytes left before decoding them.
  std::uint32_t min_size(TypeId id) const { return id < min_sizes_.size() ? min_sizes_[id] : 0; }
  // Recomputes the bounds; the decoder calls it, hand-built registries must.
  void compute_min_sizes();

 private:
  std::vector<Type> types_;
  std::vector<std::uint32_t> min_sizes_;
};

enum class StorageHasher : std::uint8_t {
  Blake2_128,
  Blake2_256,
  Blake2_128Concat,
  Twox128,
  Twox256,
  Twox64Concat,
  Identity
};

enum class StorageModifier : std::uint8_t { Optional, Default };

struct StorageEntry {
  std::string name;
  StorageModifier modifier = StorageModifier::Optional;
  bool is_map = false;
  std::vector<StorageHasher> hashers;  // empty for a plain entry
  TypeId key = 0;                      // maps only
  TypeId value = 0;
  Bytes default_bytes;
};

struct Constant {
  std::string name;
  TypeId type = 0;
  Bytes value;
};

struct AssociatedType {
  std::string name;
  TypeId type = 0;
};

struct Pallet {
  std::string name;
  std::uint8_t index = 0;
  std::optional<std::string> storage_prefix;
  std::vector<StorageEntry> storage;
  std::optional<TypeId> calls;
  std::optional<TypeId> events;
  std::optional<TypeId> errors;
  std::vector<Constant> constants;
  std::vector<AssociatedType> associated_types;  // version 16 only

  const StorageEntry* storage_entry(std::string_view name) const;
  const Constant* constant(std::string_view name) const;
};

struct SignedExtension {
  std::string identifier;
  TypeId type = 0;      // the value carried in the transaction
  TypeId implicit = 0;  // the data only signed (additional signed)
};

struct ExtrinsicInfo {
  // The transaction format versions the runtime accepts.
  std::vector<std::uint8_t> versions;
  std::optional<TypeId> address;
  std::optional<TypeId> call;
  std::optional<TypeId> signature;
  std::vector<SignedExtension> extensions;
  // Version 16: which extensions (indexes into `extensions`) make up each
  // extension version. Empty before 16, where every extension applies.
  std::map<std::uint8_t, std::vector<std::uint32_t>> extensions_by_version;
};

struct Metadata {
  std::uint8_t version = 0;
  Registry types;
  std::vector<Pallet> pallets;
  ExtrinsicInfo extrinsic;

  const Pallet* pallet(std::string_view name) const;
  const Pallet* pallet_by_index(std::uint8_t index) const;
};

// Decodes the prefixed metadata ("meta" magic, version byte, body) as the
// runtime's Metadata_metadata call returns it inside its byte string, or the
// bare prefixed bytes. Nesting is bounded and every count is checked against
// the bytes left.
Result<Metadata> decode_metadata(ByteView bytes);

}  // namespace vorn::metadata
