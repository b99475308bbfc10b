/*
 * Turns a prefixed metadata blob into a Metadata tree and offers lookups by name or index over the
 * result. decode_metadata strips a wrapper if there is one, checks magic and version, then drives
 * one Decoder over a shared reader: registry, pallets, extrinsic, tail. That order is fixed,
 * because the format has no offsets: a method starts where the one before it stopped, so parts
 * that are not kept still have to be read through. Once the whole body is in, check_references
 * verifies the stored type ids and compute_min_sizes derives the size bounds that
 * Registry::min_size reports.
 */
#include "platform/metadata/metadata.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace vorn::metadata {

using scale::Reader;

// An empty result has two causes: no parameter has this name, or the parameter exists but carries
// no type. With duplicate names the first one decides.
std::optional<TypeId> Type::param(std::string_view n) const {
  for (const auto& p : params) {
    if (p.name == n) return p.type;
  }
  return std::nullopt;
}

// Null for an unknown name and also for a type that is not a variant, so callers need not test the
// kind first. The pointer leads into def.variants and is valid only while that vector is left
// unchanged.
const VariantDef* Type::variant(std::string_view n) const {
  if (def.kind != TypeDef::Kind::Variant) return nullptr;
  for (const auto& v : def.variants) {
    if (v.name == n) return &v;
  }
  return nullptr;
}

// Matches the index byte stored with the variant, not its position in the list. The two can
// differ: variants with the indexes 0 and 5 sit at positions 0 and 1.
const VariantDef* Type::variant_by_index(std::uint8_t index) const {
  if (def.kind != TypeDef::Kind::Variant) return nullptr;
  for (const auto& v : def.variants) {
    if (v.index == index) return &v;
  }
  return nullptr;
}

// The pointer refers to an element of the pallet's own vector, so it must not outlive the pallet
// or a change to its entries.
const StorageEntry* Pallet::storage_entry(std::string_view n) const {
  for (const auto& e : storage) {
    if (e.name == n) return &e;
  }
  return nullptr;
}

const Constant* Pallet::constant(std::string_view n) const {
  for (const auto& c : constants) {
    if (c.name == n) return &c;
  }
  return nullptr;
}

const Pallet* Metadata::pallet(std::string_view n) const {
  for (const auto& p : pallets) {
    if (p.name == n) return &p;
  }
  return nullptr;
}

// The index is the byte read with the pallet, which need not equal its position in pallets; if two
// pallets share one, the earlier is returned.
const Pallet* Metadata::pallet_by_index(std::uint8_t index) const {
  for (const auto& p : pallets) {
    if (p.index == index) return &p;
  }
  return nullptr;
}

// Repeats passes over all types until no bound rises. Bounds are updated in place, so a type sees
// the new values of lower ids within the same pass but needs another pass for higher ids. Example:
// type 0 is a composite holding type 1, a U32. The first pass gives 0 and 4, the second 4 and 4,
// and the third changes nothing and ends the loop.
void Registry::compute_min_sizes() {
  // Capping the bounds keeps the arithmetic below from wrapping: an array's 32-bit length times at
  // most 2^20 stays under 2^52, which fits 64 bits. A capped value is still a lower bound.
  constexpr std::uint64_t kCap = 1u << 20;
  min_sizes_.assign(types_.size(), 0);
  // An id outside the registry counts as 0 bytes, which keeps hand-built registries with dangling
  // ids from reading past the vector.
  auto of = [&](TypeId id) -> std::uint64_t { return id < min_sizes_.size() ? min_sizes_[id] : 0; };
  auto sum_fields = [&](const std::vector<Field>& fs) {
    std::uint64_t s = 0;
    for (const auto& f : fs) s += of(f.type);
    return s;
  };
  // Starting from zero and growing monotonically, every pass stays a lower
  // bound; recursive types simply stop growing. A fixed number of passes keeps
  // hostile registries cheap.
  for (int pass = 0; pass < 32; ++pass) {
    bool changed = false;
    for (std::size_t i = 0; i < types_.size(); ++i) {
      const TypeDef& d = types_[i].def;
      std::uint64_t s = 0;
      switch (d.kind) {
        case TypeDef::Kind::Composite:
          s = sum_fields(d.fields);
          break;
        case TypeDef::Kind::Variant: {
          // A variant costs its index byte plus the fields of its cheapest alternative. With
          // alternatives holding a U32 and a U64 the bound is 1 + 4 = 5; if one alternative has no
          // fields it is 1. The maximum is only the starting value for std::min and is not used
          // when the list is empty, where adding 1 to it would wrap to 0.
          std::uint64_t least = d.variants.empty() ? 0 : UINT64_MAX;
          for (const auto& v : d.variants) least = std::min(least, sum_fields(v.fields));
          s = d.variants.empty() ? 1 : 1 + least;
          break;
        }
        case TypeDef::Kind::Sequence:
        case TypeDef::Kind::Compact:
        case TypeDef::Kind::BitSequence:
          // A sequence or bit sequence can be empty and then consists of its one-byte length, and
          // the shortest compact integer is one byte as well.
          s = 1;
          break;
        case TypeDef::Kind::Array:
          s = static_cast<std::uint64_t>(d.length) * of(d.element);
          break;
        case TypeDef::Kind::Tuple:
          for (auto e : d.tuple) s += of(e);
          break;
        case TypeDef::Kind::Primitive:
          switch (d.primitive) {
            case Primitive::Bool:
            case Primitive::U8:
            case Primitive::I8:
            case Primitive::Str:
              // Str belongs with the one-byte types because an empty string is just its length
              // prefix.
              s = 1;
              break;
            case Primitive::U16:
            case Primitive::I16:
              s = 2;
              break;
            case Primitive::Char:
            case Primitive::U32:
            case Primitive::I32:
              s = 4;
              break;
            case Primitive::U64:
            case Primitive::I64:
              s = 8;
              break;
            case Primitive::U128:
            case Primitive::I128:
              s = 16;
              break;
            case Primitive::U256:
            case Primitive::I256:
              s = 32;
              break;
          }
          break;
      }
      // The clamp has to come before the narrowing cast, or a large array's size could lose its
      // high bits and come out too small or even 0.
      auto v = static_cast<std::uint32_t>(std::min(s, kCap));
      // Bounds only rise. If the pass limit ends the loop early, the values reached so far are
      // merely lower than they could be, which is still correct for a lower bound.
      if (v > min_sizes_[i]) {
        min_sizes_[i] = v;
        changed = true;
      }
    }
    if (!changed) break;
  }
}

namespace {

// unwrap tests the same four bytes one by one, so the two places have to change together.
constexpr std::uint32_t kMagic = 0x6174656d;  // "meta" little-endian

// Propagates a failure out of the enclosing function, adding a level.
#define VORN_TRY(var, expr, what)                                                  \
  auto var##_r = (expr);                                                           \
  if (!var##_r) return std::unexpected(std::move(var##_r.error()).context(what)); \
  auto var = std::move(*var##_r)

// For results whose value is not needed. The do/while makes it a single statement, so it can
// follow an unbraced if or for; VORN_TRY declares variables in the enclosing scope and cannot be
// used that way. In both macros `what` is evaluated only on failure, so a formatted context costs
// nothing on the normal path.
#define VORN_TRY_VOID(expr, what)                                                  \
  do {                                                                             \
    auto vorn_try_ = (expr);                                                              \
    if (!vorn_try_) return std::unexpected(std::move(vorn_try_.error()).context(what)); \
  } while (0)

// Holds nothing but a reference to the caller's reader, which must outlive it. The read position
// is therefore the only state the methods share, and after a failure it stays in the middle of an
// item, so decoding cannot be resumed.
class Decoder {
 public:
  explicit Decoder(Reader& r) : r_(r) {}

  // Failure and absence are kept apart: the Result reports bad input, while the inner optional is
  // empty for tag 0. A tag other than 0 or 1 is refused instead of being taken as present.
  Result<std::optional<std::string>> opt_string() {
    VORN_TRY(tag, r_.u8(), "option tag");
    if (tag == 0) return std::optional<std::string>{};
    if (tag != 1) return std::unexpected(Error(fmt::format("invalid option tag {}", tag)));
    VORN_TRY(s, r_.string(), "option value");
    return std::optional<std::string>(std::move(s));
  }

  // The id is not checked against the registry here, since a type may refer to one that comes
  // later in the list; check_references does that at the end.
  Result<std::optional<TypeId>> opt_type() {
    VORN_TRY(tag, r_.u8(), "option tag");
    if (tag == 0) return std::optional<TypeId>{};
    if (tag != 1) return std::unexpected(Error(fmt::format("invalid option tag {}", tag)));
    VORN_TRY(t, r_.compact_u32(), "option value");
    return std::optional<TypeId>(t);
  }

  // Used for documentation. The texts are dropped, but they must be consumed for the next item to
  // be read from the right place.
  Result<void> skip_strings() {
    VORN_TRY(n, r_.count(), "string list");
    for (std::size_t i = 0; i < n; ++i) {
      VORN_TRY_VOID(r_.byte_string(), "string list item");
    }
    return {};
  }

  Result<std::vector<std::string>> strings() {
    VORN_TRY(n, r_.count(), "string list");
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      VORN_TRY(s, r_.string(), "string list item");
      out.push_back(std::move(s));
    }
    return out;
  }

  // Shared by composites and by the alternatives of a variant. Docs close every field, so they are
  // skipped inside the loop and not after it. The 3 given to count is a floor for the bytes of one
  // field, which has at least two option tags and a type id; it keeps the reserve in proportion to
  // the input.
  Result<std::vector<Field>> fields() {
    VORN_TRY(n, r_.count(3), "fields");
    std::vector<Field> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      Field f;
      VORN_TRY(name, opt_string(), "field name");
      VORN_TRY(ty, r_.compact_u32(), "field type");
      VORN_TRY(type_name, opt_string(), "field type name");
      VORN_TRY_VOID(skip_strings(), "field docs");
      f.name = std::move(name);
      f.type = ty;
      f.type_name = std::move(type_name);
      out.push_back(std::move(f));
    }
    return out;
  }

  // The tag byte selects both the kind and the layout that follows. Only the members belonging to
  // that kind are filled; the others keep their defaults, so readers of a TypeDef must look at
  // kind before using element, order or length.
  Result<TypeDef> type_def() {
    TypeDef d;
    VORN_TRY(tag, r_.u8(), "type definition tag");
    switch (tag) {
      case 0: {
        d.kind = TypeDef::Kind::Composite;
        VORN_TRY(f, fields(), "composite");
        d.fields = std::move(f);
        break;
      }
      case 1: {
        d.kind = TypeDef::Kind::Variant;
        // An alternative takes at least 4 bytes: an empty name, an empty field list, the index and
        // an empty docs list.
        VORN_TRY(n, r_.count(4), "variants");
        d.variants.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          VariantDef v;
          VORN_TRY(name, r_.string(), "variant name");
          VORN_TRY(f, fields(), "variant fields");
          VORN_TRY(index, r_.u8(), "variant index");
          VORN_TRY_VOID(skip_strings(), "variant docs");
          v.name = std::move(name);
          v.fields = std::move(f);
          v.index = index;
          d.variants.push_back(std::move(v));
        }
        break;
      }
      case 2: {
        d.kind = TypeDef::Kind::Sequence;
        VORN_TRY(t, r_.compact_u32(), "sequence element");
        d.element = t;
        break;
      }
      case 3: {
        d.kind = TypeDef::Kind::Array;
        // The length is a fixed four-byte integer and precedes the element id, unlike the compact
        // counts used elsewhere in this function.
        VORN_TRY(len, r_.u32(), "array length");
        VORN_TRY(t, r_.compact_u32(), "array element");
        d.length = len;
        d.element = t;
        break;
      }
      case 4: {
        d.kind = TypeDef::Kind::Tuple;
        VORN_TRY(n, r_.count(), "tuple");
        d.tuple.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
          VORN_TRY(t, r_.compact_u32(), "tuple element");
          d.tuple.push_back(t);
        }
        break;
      }
      case 5: {
        d.kind = TypeDef::Kind::Primitive;
        VORN_TRY(p, r_.u8(), "primitive");
        // The byte is cast straight to the enum, so the order of Primitive's enumerators is part
        // of the wire format: 3 is U8, 14 is I256, and 15 is refused. Reordering them would change
        // decoding without an error.
        if (p > static_cast<std::uint8_t>(Primitive::I256)) {
          return std::unexpected(Error(fmt::format("unknown primitive {}", p)));
        }
        d.primitive = static_cast<Primitive>(p);
        break;
      }
      case 6: {
        d.kind = TypeDef::Kind::Compact;
        VORN_TRY(t, r_.compact_u32(), "compact");
        d.element = t;
        break;
      }
      case 7: {
        d.kind = TypeDef::Kind::BitSequence;
        VORN_TRY(store, r_.compact_u32(), "bit store type");
        VORN_TRY(order, r_.compact_u32(), "bit order type");
        // A bit sequence has no element type of its own, so element carries the store type.
        d.element = store;
        d.order = order;
        break;
      }
      default:
        return std::unexpected(Error(fmt::format("unknown type definition tag {}", tag)));
    }
    return d;
  }

  // Appends to `reg`, which must be empty at the start: ids are compared with the loop counter,
  // and only then does that counter equal the position in the vector. On failure the types read so
  // far remain in it.
  Result<void> registry(Registry& reg) {
    VORN_TRY(n, r_.count(5), "type registry");
    reg.types().reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      VORN_TRY(id, r_.compact_u32(), "type id");
      // Registry::get uses the id as an index, so a gap or a swapped pair here would make every
      // later lookup return the wrong type.
      if (id != i) return std::unexpected(Error(fmt::format("type id {} at position {}", id, i)));
      Type t;
      VORN_TRY(path, strings(), "type path");
      t.path = std::move(path);
      VORN_TRY(np, r_.count(2), "type parameters");
      t.params.reserve(np);
      for (std::size_t k = 0; k < np; ++k) {
        VORN_TRY(name, r_.string(), "type parameter name");
        VORN_TRY(ty, opt_type(), "type parameter type");
        t.params.push_back(TypeParam{std::move(name), ty});
      }
      VORN_TRY(def, type_def(), fmt::format("type {}", id));
      t.def = std::move(def);
      VORN_TRY_VOID(skip_strings(), "type docs");
      reg.types().push_back(std::move(t));
    }
    return {};
  }

  // Tags 0 and 1 have no payload; tag 2 is followed by a note and an optional second string.
  // Nothing is stored, the point is to move past it.
  Result<void> item_deprecation() {
    VORN_TRY(tag, r_.u8(), "deprecation");
    if (tag == 0 || tag == 1) return {};
    if (tag != 2) return std::unexpected(Error(fmt::format("invalid deprecation tag {}", tag)));
    VORN_TRY_VOID(r_.byte_string(), "deprecation note");
    VORN_TRY_VOID(opt_string(), "deprecation since");
    return {};
  }

  // A list of pairs of variant index and tag. Unlike in item_deprecation, tag 0 is an error here;
  // 1 has no payload and 2 brings a note and an optional string.
  Result<void> variant_deprecation() {
    VORN_TRY(n, r_.count(2), "variant deprecations");
    for (std::size_t i = 0; i < n; ++i) {
      VORN_TRY_VOID(r_.u8(), "deprecated variant index");
      VORN_TRY(tag, r_.u8(), "variant deprecation");
      if (tag == 1) continue;
      if (tag != 2) return std::unexpected(Error(fmt::format("invalid variant deprecation tag {}", tag)));
      VORN_TRY_VOID(r_.byte_string(), "deprecation note");
      VORN_TRY_VOID(opt_string(), "deprecation since");
    }
    return {};
  }

  // Calls, events and errors: an optional type, in version 16 with the
  // deprecation of its variants.
  Result<std::optional<TypeId>> enum_ref(std::uint8_t version) {
    if (version < 16) return opt_type();
    VORN_TRY(tag, r_.u8(), "option tag");
    // No deprecation list follows an absent type, so this return must come before
    // variant_deprecation is called.
    if (tag == 0) return std::optional<TypeId>{};
    if (tag != 1) return std::unexpected(Error(fmt::format("invalid option tag {}", tag)));
    VORN_TRY(t, r_.compact_u32(), "type");
    VORN_TRY_VOID(variant_deprecation(), "deprecation");
    return std::optional<TypeId>(t);
  }

  // Reads a plain entry (kind 0, only a value type) or a map (kind 1, hashers, then key and value
  // types). For a plain entry key stays 0, which is also a valid type id, so is_map has to be
  // tested before key is used.
  Result<StorageEntry> storage_entry(std::uint8_t version) {
    StorageEntry e;
    VORN_TRY(name, r_.string(), "storage entry name");
    e.name = std::move(name);
    VORN_TRY(modifier, r_.u8(), "storage modifier");
    if (modifier > 1) return std::unexpected(Error(fmt::format("invalid storage modifier {}", modifier)));
    e.modifier = static_cast<StorageModifier>(modifier);
    VORN_TRY(kind, r_.u8(), "storage entry type");
    if (kind == 0) {
      VORN_TRY(v, r_.compact_u32(), "plain value type");
      e.value = v;
    } else if (kind == 1) {
      e.is_map = true;
      VORN_TRY(nh, r_.count(), "hashers");
      e.hashers.reserve(nh);
      for (std::size_t i = 0; i < nh; ++i) {
        VORN_TRY(h, r_.u8(), "hasher");
        // Checked before the cast, as the enumerator order is the wire numbering: 6 is Identity,
        // and 7 or more is refused.
        if (h > static_cast<std::uint8_t>(StorageHasher::Identity)) {
          return std::unexpected(Error(fmt::format("unknown hasher {}", h)));
        }
        e.hashers.push_back(static_cast<StorageHasher>(h));
      }
      VORN_TRY(k, r_.compact_u32(), "map key type");
      VORN_TRY(v, r_.compact_u32(), "map value type");
      e.key = k;
      e.value = v;
    } else {
      return std::unexpected(Error(fmt::format("invalid storage entry type {}", kind)));
    }
    VORN_TRY(def, r_.byte_string(), "storage default");
    // Copied into the entry, so the metadata does not depend on the input buffer after decoding.
    e.default_bytes.assign(def.begin(), def.end());
    VORN_TRY_VOID(skip_strings(), "storage docs");
    if (version >= 16) VORN_TRY_VOID(item_deprecation(), "storage deprecation");
    return e;
  }

  // The layout grows with the version. All versions share the part up to errors and the index; 16
  // puts associated types and view functions between those two, 15 adds docs after the index, and
  // 16 a deprecation after the docs.
  Result<Pallet> pallet(std::uint8_t version) {
    Pallet p;
    VORN_TRY(name, r_.string(), "pallet name");
    p.name = std::move(name);
    // An option tag covering prefix and entries together. With 0, storage_prefix stays unset and
    // storage empty, which differs from a pallet that has a prefix but no entries.
    VORN_TRY(has_storage, r_.u8(), "storage option");
    if (has_storage == 1) {
      VORN_TRY(prefix, r_.string(), "storage prefix");
      p.storage_prefix = std::move(prefix);
      // The smallest entry has 6 bytes, one each for name, modifier, kind, value type, default and
      // docs.
      VORN_TRY(n, r_.count(6), "storage entries");
      p.storage.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        VORN_TRY(e, storage_entry(version), "storage entry");
        p.storage.push_back(std::move(e));
      }
    } else if (has_storage != 0) {
      return std::unexpected(Error(fmt::format("invalid option tag {}", has_storage)));
    }
    VORN_TRY(calls, enum_ref(version), "calls");
    VORN_TRY(events, enum_ref(version), "events");
    p.calls = calls;
    p.events = events;
    VORN_TRY(nc, r_.count(4), "constants");
    p.constants.reserve(nc);
    for (std::size_t i = 0; i < nc; ++i) {
      Constant c;
      VORN_TRY(cname, r_.string(), "constant name");
      VORN_TRY(ty, r_.compact_u32(), "constant type");
      VORN_TRY(value, r_.byte_string(), "constant value");
      VORN_TRY_VOID(skip_strings(), "constant docs");
      if (version >= 16) VORN_TRY_VOID(item_deprecation(), "constant deprecation");
      c.name = std::move(cname);
      c.type = ty;
      c.value.assign(value.begin(), value.end());
      p.constants.push_back(std::move(c));
    }
    // Errors come after the constants in the stream, so this read cannot be moved up to calls and
    // events.
    VORN_TRY(errors, enum_ref(version), "errors");
    p.errors = errors;
    if (version >= 16) {
      VORN_TRY(na, r_.count(3), "associated types");
      for (std::size_t i = 0; i < na; ++i) {
        VORN_TRY(aname, r_.string(), "associated type name");
        VORN_TRY(ty, r_.compact_u32(), "associated type");
        VORN_TRY_VOID(skip_strings(), "associated type docs");
        p.associated_types.push_back(AssociatedType{std::move(aname), ty});
      }
      // At least 36 bytes per function: the 32-byte id skipped below and one byte each for name,
      // inputs, output and docs.
      VORN_TRY(nv, r_.count(36), "view functions");
      for (std::size_t i = 0; i < nv; ++i) {
        VORN_TRY_VOID(r_.skip(32), "view function id");
        VORN_TRY_VOID(runtime_method(version), "view function");
      }
    }
    VORN_TRY(index, r_.u8(), "pallet index");
    p.index = index;
    if (version >= 15) VORN_TRY_VOID(skip_strings(), "pallet docs");
    if (version >= 16) VORN_TRY_VOID(item_deprecation(), "pallet deprecation");
    return p;
  }

  // A runtime API method or a view function after its id.
  Result<void> runtime_method(std::uint8_t version) {
    // Nothing is kept; the reads only carry the reader to the next method. Both pallet and tail
    // depend on this covering the method exactly.
    VORN_TRY_VOID(r_.byte_string(), "method name");
    VORN_TRY(ni, r_.count(2), "method inputs");
    for (std::size_t i = 0; i < ni; ++i) {
      VORN_TRY_VOID(r_.byte_string(), "input name");
      VORN_TRY_VOID(r_.compact_u32(), "input type");
    }
    VORN_TRY_VOID(r_.compact_u32(), "method output");
    VORN_TRY_VOID(skip_strings(), "method docs");
    if (version >= 16) VORN_TRY_VOID(item_deprecation(), "method deprecation");
    return {};
  }

  // The initializer follows the member order of SignedExtension: the carried type is read first,
  // the implicit type second.
  Result<std::vector<SignedExtension>> extensions() {
    VORN_TRY(n, r_.count(3), "signed extensions");
    std::vector<SignedExtension> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      VORN_TRY(id, r_.string(), "extension identifier");
      VORN_TRY(ty, r_.compact_u32(), "extension type");
      VORN_TRY(implicit, r_.compact_u32(), "extension implicit type");
      out.push_back(SignedExtension{std::move(id), ty, implicit});
    }
    return out;
  }

  // Fills `x` from one of three layouts. `reg` must already hold the decoded types, because
  // version 14 looks the extrinsic type up in it. Whatever is neither 14 nor 15 is read as version
  // 16.
  Result<void> extrinsic(std::uint8_t version, const Registry& reg, ExtrinsicInfo& x) {
    if (version == 14) {
      VORN_TRY(ty, r_.compact_u32(), "extrinsic type");
      VORN_TRY(v, r_.u8(), "extrinsic version");
      VORN_TRY(ext, extensions(), "extrinsic");
      x.versions = {v};
      x.extensions = std::move(ext);
      // Version 14 names the parts only as parameters of the extrinsic type.
      if (const Type* t = reg.get(ty)) {
        // param yields an empty optional for a missing name, so an extrinsic type without these
        // parameters leaves the members unset and is not an error.
        x.address = t->param("Address");
        x.call = t->param("Call");
        x.signature = t->param("Signature");
      }
      return {};
    }
    if (version == 15) {
      VORN_TRY(v, r_.u8(), "extrinsic version");
      VORN_TRY(address, r_.compact_u32(), "address type");
      VORN_TRY(call, r_.compact_u32(), "call type");
      VORN_TRY(signature, r_.compact_u32(), "signature type");
      // Read only to reach the extension list behind it.
      VORN_TRY_VOID(r_.compact_u32(), "extra type");
      VORN_TRY(ext, extensions(), "extrinsic");
      x.versions = {v};
      x.address = address;
      x.call = call;
      x.signature = signature;
      x.extensions = std::move(ext);
      return {};
    }
    // Version 16 announces a list of transaction formats where the earlier versions have a single
    // byte.
    VORN_TRY(nv, r_.count(), "extrinsic versions");
    for (std::size_t i = 0; i < nv; ++i) {
      VORN_TRY(v, r_.u8(), "extrinsic version");
      x.versions.push_back(v);
    }
    VORN_TRY(address, r_.compact_u32(), "address type");
    VORN_TRY(call, r_.compact_u32(), "call type");
    VORN_TRY(signature, r_.compact_u32(), "signature type");
    x.address = address;
    x.call = call;
    x.signature = signature;
    VORN_TRY(nb, r_.count(2), "extensions by version");
    for (std::size_t i = 0; i < nb; ++i) {
      VORN_TRY(ver, r_.u8(), "extension version");
      VORN_TRY(ni, r_.count(), "extension indexes");
      std::vector<std::uint32_t> idx;
      idx.reserve(ni);
      for (std::size_t k = 0; k < ni; ++k) {
        VORN_TRY(e, r_.compact_u32(), "extension index");
        idx.push_back(e);
      }
      // If an extension version appears twice, the later list replaces the earlier one.
      x.extensions_by_version[ver] = std::move(idx);
    }
    VORN_TRY(ext, extensions(), "extrinsic");
    x.extensions = std::move(ext);
    // The index lists precede the extensions in the stream, so they can be checked only now. With
    // 3 extensions the indexes 0 to 2 pass and 3 is refused, which lets users of the map index
    // `extensions` directly.
    for (const auto& [ver, idx] : x.extensions_by_version) {
      for (auto e : idx) {
        if (e >= x.extensions.size()) {
          return std::unexpected(Error(fmt::format("extension version {} names extension {}", ver, e)));
        }
      }
    }
    return {};
  }

  // Reads what follows the extrinsic part and stores none of it, so input cut short in this
  // section still fails to decode. Version 14 ends after the runtime type; 15 continues with the
  // runtime APIs, the outer enums and the custom values; 16 has these too but no runtime type in
  // front.
  Result<void> tail(std::uint8_t version) {
    if (version == 14) {
      VORN_TRY_VOID(r_.compact_u32(), "runtime type");
      return {};
    }
    if (version == 15) VORN_TRY_VOID(r_.compact_u32(), "runtime type");
    VORN_TRY(na, r_.count(3), "runtime APIs");
    for (std::size_t i = 0; i < na; ++i) {
      VORN_TRY_VOID(r_.byte_string(), "API name");
      VORN_TRY(nm, r_.count(4), "API methods");
      for (std::size_t k = 0; k < nm; ++k) VORN_TRY_VOID(runtime_method(version), "API method");
      VORN_TRY_VOID(skip_strings(), "API docs");
      // These two follow the docs of the API, after all of its methods, and exist from version 16
      // on.
      if (version >= 16) {
        VORN_TRY_VOID(r_.compact_u32(), "API version");
        VORN_TRY_VOID(item_deprecation(), "API deprecation");
      }
    }
    for (int i = 0; i < 3; ++i) VORN_TRY_VOID(r_.compact_u32(), "outer enums");
    VORN_TRY(nc, r_.count(3), "custom values");
    for (std::size_t i = 0; i < nc; ++i) {
      VORN_TRY_VOID(r_.byte_string(), "custom name");
      VORN_TRY_VOID(r_.compact_u32(), "custom type");
      VORN_TRY_VOID(r_.byte_string(), "custom value");
    }
    return {};
  }

 private:
  Reader& r_;
};

// Ids are positions, so comparing with the size is enough to tell that a type exists. It is
// meaningful only once the registry is complete.
bool in_range(const Registry& reg, TypeId id) { return id < reg.size(); }

// Every type id the decoded metadata names must exist, so that later walks of
// the registry never meet a dangling reference.
Result<void> check_references(const Metadata& m) {
  const Registry& reg = m.types;
  auto bad = [](TypeId id) { return std::unexpected(Error(fmt::format("reference to missing type {}", id))); };
  for (const Type& t : reg.types()) {
    for (const auto& p : t.params) {
      if (p.type && !in_range(reg, *p.type)) return bad(*p.type);
    }
    const TypeDef& d = t.def;
    // Fields, variants and tuple are empty for kinds that do not use them, so they can be walked
    // without asking for the kind. element and order have no such empty state and are checked in
    // the switch below.
    for (const auto& f : d.fields) {
      if (!in_range(reg, f.type)) return bad(f.type);
    }
    for (const auto& v : d.variants) {
      for (const auto& f : v.fields) {
        if (!in_range(reg, f.type)) return bad(f.type);
      }
    }
    for (auto e : d.tuple) {
      if (!in_range(reg, e)) return bad(e);
    }
    switch (d.kind) {
      case TypeDef::Kind::Sequence:
      case TypeDef::Kind::Array:
      case TypeDef::Kind::Compact:
        if (!in_range(reg, d.element)) return bad(d.element);
        break;
      case TypeDef::Kind::BitSequence:
        if (!in_range(reg, d.element)) return bad(d.element);
        if (!in_range(reg, d.order)) return bad(d.order);
        break;
      default:
        break;
    }
  }
  for (const Pallet& p : m.pallets) {
    for (const auto& e : p.storage) {
      // The key of a plain entry is an unused default and says nothing about the input, so it is
      // left out.
      if (e.is_map && !in_range(reg, e.key)) return bad(e.key);
      if (!in_range(reg, e.value)) return bad(e.value);
    }
    // Absent ids are legal here; only those present must resolve.
    for (auto id : {p.calls, p.events, p.errors}) {
      if (id && !in_range(reg, *id)) return bad(*id);
    }
    for (const auto& c : p.constants) {
      if (!in_range(reg, c.type)) return bad(c.type);
    }
    for (const auto& a : p.associated_types) {
      if (!in_range(reg, a.type)) return bad(a.type);
    }
  }
  const ExtrinsicInfo& x = m.extrinsic;
  for (auto id : {x.address, x.call, x.signature}) {
    if (id && !in_range(reg, *id)) return bad(*id);
  }
  for (const auto& e : x.extensions) {
    if (!in_range(reg, e.type)) return bad(e.type);
    if (!in_range(reg, e.implicit)) return bad(e.implicit);
  }
  return {};
}

// Finds where the prefixed metadata starts: bare, inside a byte string, or
// inside an optional byte string.
ByteView unwrap(ByteView bytes) {
  auto has_magic = [](ByteView b) {
    // Five bytes, because the version byte has to follow the four of the magic.
    return b.size() >= 5 && b[0] == 0x6d && b[1] == 0x65 && b[2] == 0x74 && b[3] == 0x61;
  };
  // The bare form goes first so that its own bytes are not taken for a length: 6d 65 read as a
  // two-byte compact integer would be 0x656d >> 2 = 6491.
  if (has_magic(bytes)) return bytes;
  {
    Reader r(bytes);
    if (auto s = r.byte_string(); s && has_magic(*s)) return *s;
  }
  // The byte 1 is the tag of a present option. A new reader starts behind it, since the attempt
  // above has already moved its own.
  if (!bytes.empty() && bytes[0] == 1) {
    Reader r(bytes.subspan(1));
    if (auto s = r.byte_string(); s && has_magic(*s)) return *s;
  }
  // Unrecognized input is handed back as it came, and decode_metadata then reports the missing
  // magic.
  return bytes;
}

#undef VORN_TRY
#undef VORN_TRY_VOID

}  // namespace

// Returns either complete metadata or an error whose context names the section that failed; a
// partly filled `m` is not handed out.
Result<Metadata> decode_metadata(ByteView input) {
  Reader r(unwrap(input));
  auto magic = r.u32();
  if (!magic) return std::unexpected(std::move(magic.error()).context("decode metadata magic"));
  if (*magic != kMagic) return std::unexpected(Error("metadata does not start with the magic \"meta\""));
  auto version = r.u8();
  if (!version) return std::unexpected(std::move(version.error()).context("decode metadata version"));
  // The methods of Decoder rely on this range. They branch on 14, 15 and "16 or later", so raising
  // the upper limit alone would read a newer version with the layout of 16.
  if (*version < 14 || *version > 16) {
    return std::unexpected(Error(fmt::format("unsupported metadata version {}", *version)));
  }
  Metadata m;
  m.version = *version;
  Decoder d(r);
  if (auto ok = d.registry(m.types); !ok) return std::unexpected(std::move(ok.error()).context("decode type registry"));
  // The smallest pallet takes 7 bytes: name, storage tag, calls, events, constants, errors and
  // index.
  auto np = r.count(7);
  if (!np) return std::unexpected(std::move(np.error()).context("decode pallets"));
  m.pallets.reserve(*np);
  for (std::size_t i = 0; i < *np; ++i) {
    auto p = d.pallet(m.version);
    if (!p) return std::unexpected(std::move(p.error()).context(fmt::format("decode pallet {}", i)));
    m.pallets.push_back(std::move(*p));
  }
  if (auto ok = d.extrinsic(m.version, m.types, m.extrinsic); !ok) {
    return std::unexpected(std::move(ok.error()).context("decode extrinsic metadata"));
  }
  if (auto ok = d.tail(m.version); !ok) return std::unexpected(std::move(ok.error()).context("decode metadata tail"));
  // Has to wait until everything is decoded, because types may refer to later ids and the pallets
  // and the extrinsic part name types as well.
  if (auto ok = check_references(m); !ok) return std::unexpected(std::move(ok.error()).context("check metadata"));
  // Until this runs, min_size answers 0 for every type and gives no check on announced counts.
  m.types.compute_min_sizes();
  return m;
}

}  // namespace vorn::metadata
