/*
 * Converts between raw bytes and dynamic Value trees, led by the type descriptions in a Registry.
 * Decoder and Encoder each walk a type recursively from a type id: a switch on the kind of
 * definition picks a helper, which calls back into value() for the parts, with depth growing by
 * one per level. Decoder draws from a shared Reader and spends a budget, so a short input cannot
 * demand a huge result. Encoder appends to a shared Writer and forgives differences in one-element
 * wrapping, which is why some attempts are rolled back and retried. Errors gain context on the way
 * out, so a message names the path to the failing part.
 */
#include "platform/metadata/codec.hpp"

#include <fmt/format.h>

#include <limits>

namespace vorn::metadata {

using scale::Composite;
using scale::i128;
using scale::Reader;
using scale::u128;
using scale::Writer;

namespace {

// Gives a type a readable name for error messages: its path joined with "::" if it has one,
// otherwise its kind and id, or the plain primitive name. An id the registry does not know still
// yields text, so error paths can call this without checking first.
std::string describe(const Registry& reg, TypeId id) {
  const Type* t = reg.get(id);
  if (t == nullptr) return fmt::format("type {}", id);
  if (!t->path.empty()) {
    std::string out;
    for (const auto& seg : t->path) {
      if (!out.empty()) out += "::";
      out += seg;
    }
    return out;
  }
  switch (t->def.kind) {
    case TypeDef::Kind::Composite:
      return fmt::format("composite type {}", id);
    case TypeDef::Kind::Variant:
      return fmt::format("variant type {}", id);
    case TypeDef::Kind::Sequence:
      return fmt::format("sequence type {}", id);
    case TypeDef::Kind::Array:
      return fmt::format("array type {}", id);
    case TypeDef::Kind::Tuple:
      return fmt::format("tuple type {}", id);
    case TypeDef::Kind::Primitive: {
      // The cast below indexes this table by the enumerator's value, so the names must stay in the
      // order of the Primitive enumerators. A new primitive needs an entry at the matching place.
      static constexpr const char* names[] = {"bool", "char", "str",  "u8",  "u16",  "u32",  "u64", "u128",
                                              "u256", "i8",   "i16",  "i32", "i64",  "i128", "i256"};
      return names[static_cast<int>(t->def.primitive)];
    }
    case TypeDef::Kind::Compact:
      return fmt::format("compact type {}", id);
    case TypeDef::Kind::BitSequence:
      return fmt::format("bit sequence type {}", id);
  }
  return fmt::format("type {}", id);
}

// Words the value's kind with its article, to fit the sentence "cannot encode ... as ..." that
// Encoder::mismatch builds.
const char* kind_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      return "a boolean";
    case Value::Kind::Char:
      return "a character";
    case Value::Kind::String:
      return "a string";
    case Value::Kind::UInt:
      return "an unsigned integer";
    case Value::Kind::Int:
      return "a signed integer";
    case Value::Kind::Wide:
      return "a 256-bit integer";
    case Value::Kind::Bytes:
      return "a byte run";
    case Value::Kind::Composite:
      return "a composite";
    case Value::Kind::Variant:
      return "a variant";
    case Value::Kind::Bits:
      return "a bit sequence";
  }
  return "a value";
}

// True just for the primitive u8 itself, not for a composite wrapping one. Both directions use it
// to choose the byte-run form over item-by-item work, and an unknown id simply answers false.
bool is_u8(const Registry& reg, TypeId id) {
  const Type* t = reg.get(id);
  return t != nullptr && t->def.kind == TypeDef::Kind::Primitive && t->def.primitive == Primitive::U8;
}

// Width in bytes of an unsigned integer up to 128 bits. Zero means "not such a type", and callers
// branch on it; U256 also gives zero because it does not fit u128 and is handled apart.
int unsigned_width(Primitive p) {
  switch (p) {
    case Primitive::U8:
      return 1;
    case Primitive::U16:
      return 2;
    case Primitive::U32:
      return 4;
    case Primitive::U64:
      return 8;
    case Primitive::U128:
      return 16;
    default:
      return 0;
  }
}

// The signed counterpart of unsigned_width, with the same meaning of zero; I256 falls under zero
// as well.
int signed_width(Primitive p) {
  switch (p) {
    case Primitive::I8:
      return 1;
    case Primitive::I16:
      return 2;
    case Primitive::I32:
      return 4;
    case Primitive::I64:
      return 8;
    case Primitive::I128:
      return 16;
    default:
      return 0;
  }
}

// Largest number that fits the width: 2 bytes give (1 << 16) - 1 = 65535. Sixteen bytes need their
// own case, since shifting a 128-bit value by 128 is undefined.
u128 unsigned_max(int width) { return width >= 16 ? ~u128{0} : (u128{1} << (8 * width)) - 1; }

// ---- decoding ---------------------------------------------------------------

class Decoder {
 public:
  // The budget caps how many values one decode may produce, in proportion to the input. With 10
  // bytes left it is 16 * 11 + 256 = 432. The constant part leaves room for types that take few or
  // no bytes.
  Decoder(const Registry& reg, Reader& r) : reg_(reg), r_(r), budget_(16 * (r.remaining() + 1) + 256) {}

  // Decodes one value of the given type at the reader's current position. Each call costs one unit
  // of budget, and the depth limit ends the recursion for types that refer to themselves, before
  // the stack runs out.
  Result<Value> value(TypeId id, std::size_t depth) {
    if (depth > kMaxDepth) return std::unexpected(Error(fmt::format("type nesting deeper than {}", kMaxDepth)));
    if (budget_ == 0) return std::unexpected(Error("value is too large for its input"));
    --budget_;
    const Type* t = reg_.get(id);
    if (t == nullptr) return std::unexpected(Error(fmt::format("unknown type {}", id)));
    const TypeDef& d = t->def;
    switch (d.kind) {
      case TypeDef::Kind::Composite:
        return fields(d.fields, depth);
      case TypeDef::Kind::Variant: {
        auto tag = r_.u8();
        if (!tag) return std::unexpected(std::move(tag.error()).context(fmt::format("decode variant index of {}", describe(reg_, id))));
        // The tag byte is matched against each variant's declared index, not its position in the
        // list, as indices may have gaps.
        const VariantDef* v = t->variant_by_index(*tag);
        if (v == nullptr) {
          return std::unexpected(Error(fmt::format("{} has no variant with index {}", describe(reg_, id), *tag)));
        }
        // A variant's fields are decoded as a composite at the same depth, and that composite is
        // then moved into the variant value.
        auto f = fields(v->fields, depth);
        if (!f) return std::unexpected(std::move(f.error()).context(fmt::format("decode variant {}", v->name)));
        return Value::variant(v->name, std::move(f->as_composite()));
      }
      case TypeDef::Kind::Sequence: {
        auto n = r_.compact_u32();
        if (!n) return std::unexpected(std::move(n.error()).context("decode sequence length"));
        return items(d.element, *n, depth);
      }
      case TypeDef::Kind::Array:
        return items(d.element, d.length, depth);
      case TypeDef::Kind::Tuple: {
        std::vector<Value> out;
        // The type alone could ask for a large allocation, so the reservation is also held to the
        // bytes left. It is only a hint: elements that take no bytes can still push the vector
        // past it.
        out.reserve(std::min<std::size_t>(d.tuple.size(), r_.remaining() + 1));
        for (std::size_t i = 0; i < d.tuple.size(); ++i) {
          auto v = value(d.tuple[i], depth + 1);
          if (!v) return std::unexpected(std::move(v.error()).context(fmt::format("decode tuple element {}", i)));
          out.push_back(std::move(*v));
        }
        return Value::unnamed(std::move(out));
      }
      case TypeDef::Kind::Primitive:
        return primitive(d.primitive);
      case TypeDef::Kind::Compact:
        return compact(d.element, depth);
      case TypeDef::Kind::BitSequence:
        return bits(d.element, d.order);
    }
    return std::unexpected(Error("unknown type definition"));
  }

 private:
  // Decodes the fields in declared order, for composites and variants alike. An empty list reads
  // nothing and gives an empty composite.
  Result<Value> fields(const std::vector<Field>& fs, std::size_t depth) {
    Composite c;
    // The first field decides whether the composite is named. A later field without a name then
    // gets an empty one, which keeps names and values the same length, so that index i means the
    // same field in both.
    bool named = !fs.empty() && fs.front().name.has_value();
    c.values.reserve(std::min<std::size_t>(fs.size(), r_.remaining() + 1));
    for (std::size_t i = 0; i < fs.size(); ++i) {
      auto v = value(fs[i].type, depth + 1);
      if (!v) {
        std::string what = fs[i].name ? fmt::format("decode field {}", *fs[i].name) : fmt::format("decode field {}", i);
        return std::unexpected(std::move(v.error()).context(std::move(what)));
      }
      c.values.push_back(std::move(*v));
      if (named) c.names.push_back(fs[i].name.value_or(""));
    }
    return Value::composite(std::move(c));
  }

  // Shared by sequences, whose count comes from the input, and arrays, whose count comes from the
  // type. Runs of u8 become one Bytes value instead of n separate integers, and so cost no budget
  // per byte.
  Result<Value> items(TypeId element, std::uint32_t n, std::size_t depth) {
    if (is_u8(reg_, element)) {
      auto b = r_.take(n);
      if (!b) return std::unexpected(std::move(b.error()).context("decode byte run"));
      return Value::bytes(scale::Bytes(b->begin(), b->end()));
    }
    std::size_t least = reg_.min_size(element);
    // Refuses an impossible count before the reserve below allocates for it. If an item needs at
    // least 4 bytes and 10 are left, 10 / 4 = 2 items are the most allowed; dividing avoids the
    // overflow that n * least could bring. Items that may take no bytes give no such bound, so the
    // remaining budget stands in.
    if (least > 0 ? n > r_.remaining() / least : n > budget_) {
      return std::unexpected(Error(fmt::format("{} items announced with {} bytes left", n, r_.remaining())));
    }
    std::vector<Value> out;
    out.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      auto v = value(element, depth + 1);
      if (!v) return std::unexpected(std::move(v.error()).context(fmt::format("decode item {}", i)));
      out.push_back(std::move(*v));
    }
    return Value::unnamed(std::move(out));
  }

  Result<Value> primitive(Primitive p) {
    // Hands a read error on unchanged, or turns the number that was read into a Value with the
    // given maker.
    auto wrap = [](auto&& r, auto make) -> Result<Value> {
      if (!r) return std::unexpected(std::move(r.error()));
      return make(*r);
    };
    switch (p) {
      case Primitive::Bool:
        return wrap(r_.boolean(), [](bool b) { return Value::boolean(b); });
      case Primitive::Char: {
        auto c = r_.u32();
        if (!c) return std::unexpected(std::move(c.error()));
        // A character is a 32-bit number on the wire, but not each such number is one: values
        // above 0x10FFFF and the surrogate range 0xD800 to 0xDFFF are refused.
        if (*c > 0x10FFFF || (*c >= 0xD800 && *c <= 0xDFFF)) {
          return std::unexpected(Error(fmt::format("invalid character {}", *c)));
        }
        return Value::character(static_cast<char32_t>(*c));
      }
      case Primitive::Str: {
        auto s = r_.string();
        if (!s) return std::unexpected(std::move(s.error()));
        if (!valid_utf8(*s)) return std::unexpected(Error("string is not valid UTF-8"));
        return Value::string(std::move(*s));
      }
      case Primitive::U8:
        return wrap(r_.u8(), [](auto v) { return Value::uint(v); });
      case Primitive::U16:
        return wrap(r_.u16(), [](auto v) { return Value::uint(v); });
      case Primitive::U32:
        return wrap(r_.u32(), [](auto v) { return Value::uint(v); });
      case Primitive::U64:
        return wrap(r_.u64(), [](auto v) { return Value::uint(v); });
      case Primitive::U128:
        return wrap(r_.u128_le(), [](auto v) { return Value::uint(v); });
      case Primitive::I8:
        return wrap(r_.i8(), [](auto v) { return Value::sint(v); });
      case Primitive::I16:
        return wrap(r_.i16(), [](auto v) { return Value::sint(v); });
      case Primitive::I32:
        return wrap(r_.i32(), [](auto v) { return Value::sint(v); });
      case Primitive::I64:
        return wrap(r_.i64(), [](auto v) { return Value::sint(v); });
      case Primitive::I128:
        return wrap(r_.i128_le(), [](auto v) { return Value::sint(v); });
      case Primitive::U256:
      // No native integer holds 256 bits, so the 32 bytes are kept as they came, with a flag
      // telling signed from unsigned.
      case Primitive::I256: {
        auto a = r_.array<32>();
        if (!a) return std::unexpected(std::move(a.error()));
        return Value::wide(scale::Wide{*a, p == Primitive::I256});
      }
    }
    return std::unexpected(Error("unknown primitive"));
  }

  // Decodes the compact form of the inner type. Wrappers with one field or element are looked
  // through, yet rebuilt around the result, so the value keeps the shape of its type. This
  // recursion bypasses value(), hence its own depth check.
  Result<Value> compact(TypeId inner, std::size_t depth) {
    if (depth > kMaxDepth) return std::unexpected(Error(fmt::format("type nesting deeper than {}", kMaxDepth)));
    const Type* t = reg_.get(inner);
    if (t == nullptr) return std::unexpected(Error(fmt::format("unknown type {}", inner)));
    const TypeDef& d = t->def;
    if (d.kind == TypeDef::Kind::Primitive) {
      if (d.primitive == Primitive::U256) {
        auto a = r_.compact_u256();
        if (!a) return std::unexpected(std::move(a.error()).context("decode compact"));
        return Value::wide(scale::Wide{*a, false});
      }
      int width = unsigned_width(d.primitive);
      if (width == 0) return std::unexpected(Error(fmt::format("compact of {}", describe(reg_, inner))));
      auto v = r_.compact();
      if (!v) return std::unexpected(std::move(v.error()).context("decode compact"));
      // The compact form can carry a larger number than the target type holds: 300 read for a
      // compact u8 is refused, since 300 > 255.
      if (*v > unsigned_max(width)) return std::unexpected(Error(fmt::format("compact value too large for {}", describe(reg_, inner))));
      return Value::uint(*v);
    }
    // With no field at all, the wrapper decodes to an empty composite and no byte is read.
    if (d.kind == TypeDef::Kind::Composite && d.fields.size() <= 1) {
      Composite c;
      if (d.fields.size() == 1) {
        auto v = compact(d.fields[0].type, depth + 1);
        if (!v) return v;
        c.values.push_back(std::move(*v));
        if (d.fields[0].name) c.names.push_back(*d.fields[0].name);
      }
      return Value::composite(std::move(c));
    }
    if (d.kind == TypeDef::Kind::Tuple && d.tuple.size() <= 1) {
      std::vector<Value> vs;
      if (d.tuple.size() == 1) {
        auto v = compact(d.tuple[0], depth + 1);
        if (!v) return v;
        vs.push_back(std::move(*v));
      }
      return Value::unnamed(std::move(vs));
    }
    return std::unexpected(Error(fmt::format("compact of {}", describe(reg_, inner))));
  }

  // Decodes a bit count followed by whole store words. The store type sets the word size, and the
  // name of the order type says from which end of a word the bits are counted.
  Result<Value> bits(TypeId store, TypeId order) {
    const Type* st = reg_.get(store);
    const Type* ot = reg_.get(order);
    int width = st != nullptr && st->def.kind == TypeDef::Kind::Primitive ? unsigned_width(st->def.primitive) : 0;
    if (width == 0 || width > 8) return std::unexpected(Error("bit sequence store type is not u8 to u64"));
    bool msb = ot != nullptr && ot->name() == "Msb0";
    if (ot == nullptr || (!msb && ot->name() != "Lsb0")) return std::unexpected(Error("bit sequence order is not Lsb0 or Msb0"));
    auto n = r_.compact_u32();
    if (!n) return std::unexpected(std::move(n.error()).context("decode bit count"));
    std::size_t bits_per = static_cast<std::size_t>(width) * 8;
    // Rounds up to whole words: 10 bits in u8 words take (10 + 7) / 8 = 2 words. The check that
    // follows must come before the output vector is sized, because the count comes from the input.
    std::size_t words = (static_cast<std::size_t>(*n) + bits_per - 1) / bits_per;
    if (words > r_.remaining() / static_cast<std::size_t>(width)) {
      return std::unexpected(Error(fmt::format("{} bits announced with {} bytes left", *n, r_.remaining())));
    }
    auto raw = r_.take(words * static_cast<std::size_t>(width));
    if (!raw) return std::unexpected(std::move(raw.error()));
    std::vector<bool> out(*n);
    for (std::size_t i = 0; i < *n; ++i) {
      std::size_t word = i / bits_per;
      std::size_t k = i % bits_per;
      // Words are little-endian, so bit / 8 picks the byte within the word. With u16 words, item 0
      // is bit 0 of byte 0 in Lsb0 order; in Msb0 order it is bit 15, which is bit 7 of byte 1.
      std::size_t bit = msb ? bits_per - 1 - k : k;
      std::uint8_t byte = (*raw)[word * static_cast<std::size_t>(width) + bit / 8];
      out[i] = ((byte >> (bit % 8)) & 1) != 0;
    }
    return Value::bits(std::move(out));
  }

  // Checks the text sequence by sequence: the lead byte gives the length, each following byte must
  // start with the bits 10, and the code point put together must be in range. An empty string
  // passes.
  static bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      auto c = static_cast<unsigned char>(s[i]);
      std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
      if (n == 0 || i + n > s.size()) return false;
      // The mask keeps the payload bits of the lead byte. For E2 82 AC, n is 3 and the mask 0x0F,
      // leaving 2; the two following bytes bring it to 0x82 and then 0x20AC.
      std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
      for (std::size_t k = 1; k < n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc >> 6) != 0x2) return false;
        cp = (cp << 6) | (cc & 0x3F);
      }
      // Smallest code point that needs each length, indexed by n. It rejects overlong forms: C0 80
      // has length 2 but yields 0, which is below 0x80.
      static constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      i += n;
    }
    return true;
  }

  // Both references are borrowed, so the registry and the reader must outlive the decoder. The
  // budget is shared by the whole recursion and never refilled.
  const Registry& reg_;
  Reader& r_;
  std::size_t budget_;
};

// ---- encoding ---------------------------------------------------------------

// The unsigned integer a value stands for, looking through one-element
// composites.
std::optional<u128> as_unsigned(const Value& v, std::size_t depth = 0) {
  switch (v.kind()) {
    case Value::Kind::UInt:
      return v.as_uint();
    case Value::Kind::Int:
      if (v.as_int() < 0) return std::nullopt;
      return static_cast<u128>(v.as_int());
    case Value::Kind::Composite:
      // The depth limit bounds how many wrappers are peeled off; a number nested deeper counts as
      // no number at all.
      if (v.as_composite().values.size() == 1 && depth < 8) return as_unsigned(v.as_composite().values[0], depth + 1);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Like as_unsigned, but for signed targets. An unsigned value is accepted as long as it fits i128,
// so 5 held as UInt can be encoded as an i32.
std::optional<i128> as_signed(const Value& v, std::size_t depth = 0) {
  switch (v.kind()) {
    case Value::Kind::Int:
      return v.as_int();
    case Value::Kind::UInt:
      if (v.as_uint() > static_cast<u128>(std::numeric_limits<i128>::max())) return std::nullopt;
      return static_cast<i128>(v.as_uint());
    case Value::Kind::Composite:
      if (v.as_composite().values.size() == 1 && depth < 8) return as_signed(v.as_composite().values[0], depth + 1);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

class Encoder {
 public:
  Encoder(const Registry& reg, Writer& w) : reg_(reg), w_(w) {}

  // Appends the encoding of v as the given type. A failure can leave part of the output behind, as
  // a tag or count is written before what follows it; whoever retries or reports the failure must
  // cut the writer back to a size noted earlier.
  Result<void> value(TypeId id, const Value& v, std::size_t depth) {
    if (depth > kMaxDepth) return std::unexpected(Error(fmt::format("type nesting deeper than {}", kMaxDepth)));
    const Type* t = reg_.get(id);
    if (t == nullptr) return std::unexpected(Error(fmt::format("unknown type {}", id)));
    const TypeDef& d = t->def;
    switch (d.kind) {
      case TypeDef::Kind::Composite:
        return composite(id, d.fields, v, depth);
      case TypeDef::Kind::Variant: {
        if (v.kind() != Value::Kind::Variant) {
          // A single-field composite around a variant.
          if (v.kind() == Value::Kind::Composite && v.as_composite().values.size() == 1) {
            return value(id, v.as_composite().values[0], depth + 1);
          }
          return mismatch(id, v);
        }
        const VariantDef* def = t->variant(v.as_variant().name);
        if (def == nullptr) {
          return std::unexpected(Error(fmt::format("{} has no variant named {}", describe(reg_, id), v.as_variant().name)));
        }
        w_.u8(def->index);
        auto ok = composite_fields(id, def->fields, v.as_variant().fields, depth);
        if (!ok) return std::unexpected(std::move(ok.error()).context(fmt::format("encode variant {}", def->name)));
        return {};
      }
      case TypeDef::Kind::Sequence: {
        auto n = item_count(d.element, v);
        if (!n) return mismatch(id, v);
        w_.compact(*n);
        return items(d.element, v, depth);
      }
      case TypeDef::Kind::Array: {
        auto n = item_count(d.element, v);
        if (!n) {
          // A byte array may arrive inside a one-element composite. For a 32-byte array, a
          // composite holding one Bytes of 32 counts as 1 item, not 32, so its inner value is
          // tried in its place. When the array length is 1, the count matches and the element is
          // taken as the item.
          if (auto inner = single(v)) return value(id, *inner, depth + 1);
          return mismatch(id, v);
        }
        if (*n != d.length) {
          if (auto inner = single(v)) return value(id, *inner, depth + 1);
          return std::unexpected(Error(fmt::format("{} needs {} items, got {}", describe(reg_, id), d.length, *n)));
        }
        return items(d.element, v, depth);
      }
      case TypeDef::Kind::Tuple: {
        if (v.kind() == Value::Kind::Composite && v.as_composite().values.size() == d.tuple.size()) {
          // Notes where this tuple starts, so that a failed element-by-element attempt can be
          // erased.
          std::size_t mark = w_.size();
          bool ok = true;
          Error last("");
          for (std::size_t i = 0; i < d.tuple.size() && ok; ++i) {
            auto r = value(d.tuple[i], v.as_composite().values[i], depth + 1);
            if (!r) {
              ok = false;
              last = std::move(r.error()).context(fmt::format("encode tuple element {}", i));
            }
          }
          if (ok) return {};
          w_.buffer().resize(mark);
          // Only a one-element tuple has a second reading, in which the whole value is meant for
          // the element itself. It is tried below, after the partial bytes are gone; for other
          // sizes the element's error is final.
          if (d.tuple.size() != 1) return std::unexpected(std::move(last));
        }
        if (d.tuple.size() == 1) return value(d.tuple[0], v, depth + 1);
        return mismatch(id, v);
      }
      case TypeDef::Kind::Primitive:
        return primitive(id, d.primitive, v);
      case TypeDef::Kind::Compact:
        return compact(id, d.element, v, depth);
      case TypeDef::Kind::BitSequence:
        return bits(id, d.element, d.order, v);
    }
    return mismatch(id, v);
  }

 private:
  // The inner value of a one-element composite, or null. The pointer refers into v and is valid
  // only as long as v is.
  static const Value* single(const Value& v) {
    if (v.kind() == Value::Kind::Composite && v.as_composite().values.size() == 1) return &v.as_composite().values[0];
    return nullptr;
  }

  std::unexpected<Error> mismatch(TypeId id, const Value& v) {
    return std::unexpected(Error(fmt::format("cannot encode {} as {}", kind_name(v), describe(reg_, id))));
  }

  // Positional or by-name encoding of `c` into `fs`.
  Result<void> composite_fields(TypeId id, const std::vector<Field>& fs, const Composite& c, std::size_t depth) {
    // Names are used only when both sides have them; otherwise fields are matched by position and
    // the counts must agree.
    bool by_name = !c.names.empty() && !fs.empty() && fs.front().name.has_value();
    if (by_name) {
      // Walks the type's fields, not the value's, since the output must follow the declared order
      // whatever order the value lists them in. If a name occurs twice in the value, the last one
      // counts; names the type lacks are passed over.
      for (const auto& f : fs) {
        const Value* found = nullptr;
        for (std::size_t i = 0; i < c.names.size(); ++i) {
          if (c.names[i] == *f.name) found = &c.values[i];
        }
        if (found == nullptr) return std::unexpected(Error(fmt::format("{} needs the field {}", describe(reg_, id), *f.name)));
        auto ok = value(f.type, *found, depth + 1);
        if (!ok) return std::unexpected(std::move(ok.error()).context(fmt::format("encode field {}", *f.name)));
      }
      return {};
    }
    if (c.values.size() != fs.size()) {
      return std::unexpected(Error(fmt::format("{} needs {} fields, got {}", describe(reg_, id), fs.size(), c.values.size())));
    }
    for (std::size_t i = 0; i < fs.size(); ++i) {
      auto ok = value(fs[i].type, c.values[i], depth + 1);
      if (!ok) {
        std::string what = fs[i].name ? fmt::format("encode field {}", *fs[i].name) : fmt::format("encode field {}", i);
        return std::unexpected(std::move(ok.error()).context(std::move(what)));
      }
    }
    return {};
  }

  // Encodes a composite type, allowing the value to omit the wrapper of a one-field type. A
  // non-composite value goes straight to that field; a composite is first matched against the
  // fields, then tried whole.
  Result<void> composite(TypeId id, const std::vector<Field>& fs, const Value& v, std::size_t depth) {
    if (v.kind() == Value::Kind::Composite) {
      std::size_t mark = w_.size();
      auto ok = composite_fields(id, fs, v.as_composite(), depth);
      if (ok || fs.size() != 1) return ok;
      w_.buffer().resize(mark);
      // A newtype: the whole value may be meant for its one field.
      auto inner = value(fs[0].type, v, depth + 1);
      if (inner) return inner;
      return ok;
    }
    if (fs.size() == 1) return value(fs[0].type, v, depth + 1);
    return mismatch(id, v);
  }

  // The number of items of a sequence value, if it is one.
  std::optional<std::size_t> item_count(TypeId element, const Value& v) const {
    if (v.kind() == Value::Kind::Bytes) {
      // A byte run can also fill a sequence of wider or wrapped unsigned integers, each byte
      // becoming one item. For other element types it does not count as a sequence.
      if (!is_u8(reg_, element) && !accepts_uint(element)) return std::nullopt;
      return v.as_bytes().size();
    }
    if (v.kind() == Value::Kind::Composite) return v.as_composite().values.size();
    return std::nullopt;
  }

  // Follows one-field composites down to a primitive and tells whether it is an unsigned integer.
  // The hop limit ends the walk when types refer to each other in a circle.
  bool accepts_uint(TypeId id) const {
    for (int hops = 0; hops < 8; ++hops) {
      const Type* t = reg_.get(id);
      if (t == nullptr) return false;
      if (t->def.kind == TypeDef::Kind::Primitive) return unsigned_width(t->def.primitive) != 0;
      if (t->def.kind == TypeDef::Kind::Composite && t->def.fields.size() == 1) {
        id = t->def.fields[0].type;
        continue;
      }
      return false;
    }
    return false;
  }

  // Writes the items without a count, which the caller handles. It relies on item_count having
  // accepted v: anything that is not a byte run is read as a composite here.
  Result<void> items(TypeId element, const Value& v, std::size_t depth) {
    if (v.kind() == Value::Kind::Bytes) {
      if (is_u8(reg_, element)) {
        w_.bytes(v.as_bytes());
        return {};
      }
      for (auto b : v.as_bytes()) {
        auto ok = value(element, Value::uint(b), depth + 1);
        if (!ok) return ok;
      }
      return {};
    }
    const auto& values = v.as_composite().values;
    for (std::size_t i = 0; i < values.size(); ++i) {
      auto ok = value(element, values[i], depth + 1);
      if (!ok) return std::unexpected(std::move(ok.error()).context(fmt::format("encode item {}", i)));
    }
    return {};
  }

  Result<void> primitive(TypeId id, Primitive p, const Value& v) {
    // Integers are range-checked first, then written lowest byte first: 258 as u16 gives 02 01.
    if (int width = unsigned_width(p)) {
      auto x = as_unsigned(v);
      if (!x) return mismatch(id, v);
      if (*x > unsigned_max(width)) {
        return std::unexpected(Error(fmt::format("{} does not fit {}", scale::u128_to_string(*x), describe(reg_, id))));
      }
      for (int i = 0; i < width; ++i) w_.u8(static_cast<std::uint8_t>(*x >> (8 * i)));
      return {};
    }
    if (int width = signed_width(p)) {
      auto x = as_signed(v);
      if (!x) return mismatch(id, v);
      if (width < 16) {
        // For one byte, hi is (1 << 7) - 1 = 127 and the lowest value is -127 - 1 = -128. Sixteen
        // bytes skip the check, because each i128 fits and the shift by 127 would overflow.
        i128 hi = (i128{1} << (8 * width - 1)) - 1;
        if (*x > hi || *x < -hi - 1) return std::unexpected(Error(fmt::format("value does not fit {}", describe(reg_, id))));
      }
      // The cast to unsigned keeps the two's complement bits, so -2 as i16 is written FE FF.
      auto bits = static_cast<u128>(*x);
      for (int i = 0; i < width; ++i) w_.u8(static_cast<std::uint8_t>(bits >> (8 * i)));
      return {};
    }
    switch (p) {
      case Primitive::Bool:
        if (v.kind() != Value::Kind::Bool) return mismatch(id, v);
        w_.boolean(v.as_bool());
        return {};
      case Primitive::Char:
        if (v.kind() != Value::Kind::Char) return mismatch(id, v);
        w_.u32(static_cast<std::uint32_t>(v.as_char()));
        return {};
      case Primitive::Str:
        if (v.kind() != Value::Kind::String) return mismatch(id, v);
        w_.string(v.as_string());
        return {};
      case Primitive::U256:
      case Primitive::I256: {
        scale::Wide wide;
        if (v.kind() == Value::Kind::Wide) {
          wide = v.as_wide();
        } else if (auto x = as_unsigned(v)) {
          for (int i = 0; i < 16; ++i) wide.le[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(*x >> (8 * i));
        } else if (auto s = as_signed(v); s && p == Primitive::I256) {
          // Non-negative numbers were taken by the branch above, so the number here is negative.
          // Filling with 0xFF extends the sign over the upper 16 bytes: -1 becomes 32 bytes of FF.
          auto bits = static_cast<u128>(*s);
          std::uint8_t fill = *s < 0 ? 0xFF : 0x00;
          wide.le.fill(fill);
          for (int i = 0; i < 16; ++i) wide.le[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
        } else {
          return mismatch(id, v);
        }
        w_.bytes(scale::ByteView(wide.le));
        return {};
      }
      default:
        return mismatch(id, v);
    }
  }

  // Peels one-field wrappers off the type and, where present, off the value in step, so both a
  // wrapped and a bare number are accepted. The outer id is passed along so that a mismatch names
  // the type the caller asked for.
  Result<void> compact(TypeId id, TypeId inner, const Value& v, std::size_t depth) {
    if (depth > kMaxDepth) return std::unexpected(Error(fmt::format("type nesting deeper than {}", kMaxDepth)));
    const Type* t = reg_.get(inner);
    if (t == nullptr) return std::unexpected(Error(fmt::format("unknown type {}", inner)));
    if (t->def.kind == TypeDef::Kind::Composite && t->def.fields.size() == 1) {
      const Value* inner_value = single(v);
      return compact(id, t->def.fields[0].type, inner_value != nullptr ? *inner_value : v, depth + 1);
    }
    if (t->def.kind == TypeDef::Kind::Tuple && t->def.tuple.size() == 1) {
      const Value* inner_value = single(v);
      return compact(id, t->def.tuple[0], inner_value != nullptr ? *inner_value : v, depth + 1);
    }
    // A compact of nothing takes no bytes.
    bool empty = (t->def.kind == TypeDef::Kind::Composite && t->def.fields.empty()) ||
                 (t->def.kind == TypeDef::Kind::Tuple && t->def.tuple.empty());
    if (empty) {
      if (v.kind() == Value::Kind::Composite && v.as_composite().values.empty()) return {};
      return mismatch(id, v);
    }
    if (t->def.kind != TypeDef::Kind::Primitive) return mismatch(id, v);
    int width = unsigned_width(t->def.primitive);
    if (width == 0) return mismatch(id, v);
    auto x = as_unsigned(v);
    if (!x) return mismatch(id, v);
    // The check is needed because the compact form itself would take the larger number: 300 for a
    // compact u8 must fail here, not when it is read back.
    if (*x > unsigned_max(width)) {
      return std::unexpected(Error(fmt::format("{} does not fit {}", scale::u128_to_string(*x), describe(reg_, inner))));
    }
    w_.compact(*x);
    return {};
  }

  // Writes the bit count, then whole store words, with the same bit placement as Decoder::bits;
  // the two must change together.
  Result<void> bits(TypeId id, TypeId store, TypeId order, const Value& v) {
    if (v.kind() != Value::Kind::Bits) return mismatch(id, v);
    const Type* st = reg_.get(store);
    const Type* ot = reg_.get(order);
    int width = st != nullptr && st->def.kind == TypeDef::Kind::Primitive ? unsigned_width(st->def.primitive) : 0;
    if (width == 0 || width > 8 || ot == nullptr || (ot->name() != "Msb0" && ot->name() != "Lsb0")) {
      return mismatch(id, v);
    }
    bool msb = ot->name() == "Msb0";
    const auto& b = v.as_bits().bits;
    std::size_t bits_per = static_cast<std::size_t>(width) * 8;
    std::size_t words = (b.size() + bits_per - 1) / bits_per;
    w_.compact(b.size());
    // Starting from zeros means that only set bits need work and that the unused bits of the last
    // word are zero. Ten bits in u8 words give two bytes with six bits unused.
    std::vector<std::uint8_t> raw(words * static_cast<std::size_t>(width), 0);
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (!b[i]) continue;
      std::size_t word = i / bits_per;
      std::size_t k = i % bits_per;
      std::size_t bit = msb ? bits_per - 1 - k : k;
      raw[word * static_cast<std::size_t>(width) + bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    }
    w_.bytes(raw);
    return {};
  }

  const Registry& reg_;
  Writer& w_;
};

}  // namespace

// Each call makes a new Decoder, so the budget follows from the bytes left in r at that moment. On
// success r stands just past the value, ready for the next one; on failure it stays wherever
// decoding stopped.
Result<Value> decode_value(const Registry& reg, TypeId id, Reader& r) {
  Decoder d(reg, r);
  return d.value(id, 0);
}

Result<Value> decode_value(const Registry& reg, TypeId id, ByteView bytes) {
  Reader r(bytes);
  return decode_value(reg, id, r);
}

Result<void> encode_value(const Registry& reg, TypeId id, const Value& v, Writer& w) {
  Encoder e(reg, w);
  std::size_t mark = w.size();
  auto ok = e.value(id, v, 0);
  // Drops whatever a failed attempt wrote, so the caller finds the writer at its former length,
  // with the earlier content kept.
  if (!ok) w.buffer().resize(mark);
  return ok;
}

Result<Bytes> encode_value(const Registry& reg, TypeId id, const Value& v) {
  Writer w;
  auto ok = encode_value(reg, id, v, w);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return std::move(w).take();
}

// Finds the variant type behind a chain of one-field composites, or null if the chain ends in
// something else. At most eight types are looked at, so circular definitions end too. The result
// points to the registry's own entry, not to a copy.
const Type* resolve_variant(const Registry& reg, TypeId id) {
  for (int hops = 0; hops < 8; ++hops) {
    const Type* t = reg.get(id);
    if (t == nullptr) return nullptr;
    if (t->def.kind == TypeDef::Kind::Variant) return t;
    if (t->def.kind == TypeDef::Kind::Composite && t->def.fields.size() == 1) {
      id = t->def.fields[0].type;
      continue;
    }
    return nullptr;
  }
  return nullptr;
}

}  // namespace vorn::metadata
