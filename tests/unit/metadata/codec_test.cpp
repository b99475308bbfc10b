/*
 * Runs the typed value codec in both directions against type registries built by hand, so no
 * metadata file is needed. Builder appends types to a registry and hands back their ids, and
 * Fixture uses it to set up one shared vocabulary of types that most of the tests pick from by
 * member pointer. The tests then pass a type id with a value to encode_value, or with bytes to
 * decode_value, and compare hex text, debug text or plain failure. Minimum sizes must be computed
 * after the last type is defined and before the codec is called, which is what done() is for.
 */
#include "platform/metadata/codec.hpp"

#include <gtest/gtest.h>

#include "support/scale_test_util.hpp"

namespace vorn::metadata {
namespace {

using test::hex;
using test::unhex;

// A registry built by hand, one type at a time.
class Builder {
 public:
  TypeId prim(Primitive p) {
    TypeDef d;
    d.kind = TypeDef::Kind::Primitive;
    d.primitive = p;
    return add({}, std::move(d));
  }
  // An empty field name becomes nullopt, which is how tuple-like structs are described; {"", u32}
  // therefore gives a wrapper with one unnamed field.
  TypeId composite(std::vector<std::pair<std::string, TypeId>> fields, std::vector<std::string> path = {}) {
    TypeDef d;
    d.kind = TypeDef::Kind::Composite;
    for (auto& [n, t] : fields) d.fields.push_back(Field{n.empty() ? std::nullopt : std::optional(n), t, {}});
    return add(std::move(path), std::move(d));
  }
  // Indices follow list order from 0, so {None, Some} encodes None as 00 and Some as 01.
  // Reordering a list changes the expected bytes.
  TypeId variant(std::vector<std::pair<std::string, std::vector<TypeId>>> vs, std::vector<std::string> path = {}) {
    TypeDef d;
    d.kind = TypeDef::Kind::Variant;
    std::uint8_t i = 0;
    for (auto& [n, ts] : vs) {
      VariantDef v{n, {}, i++};
      for (auto t : ts) v.fields.push_back(Field{std::nullopt, t, {}});
      d.variants.push_back(std::move(v));
    }
    return add(std::move(path), std::move(d));
  }
  TypeId seq(TypeId e) {
    TypeDef d;
    d.kind = TypeDef::Kind::Sequence;
    d.element = e;
    return add({}, std::move(d));
  }
  TypeId array(std::uint32_t n, TypeId e) {
    TypeDef d;
    d.kind = TypeDef::Kind::Array;
    d.element = e;
    d.length = n;
    return add({}, std::move(d));
  }
  TypeId tuple(std::vector<TypeId> ts) {
    TypeDef d;
    d.kind = TypeDef::Kind::Tuple;
    d.tuple = std::move(ts);
    return add({}, std::move(d));
  }
  TypeId compact(TypeId e) {
    TypeDef d;
    d.kind = TypeDef::Kind::Compact;
    d.element = e;
    return add({}, std::move(d));
  }
  // Both arguments are type ids: the storage integer and the bit order, which is itself a
  // registered type.
  TypeId bits(TypeId store, TypeId order) {
    TypeDef d;
    d.kind = TypeDef::Kind::BitSequence;
    d.element = store;
    d.order = order;
    return add({}, std::move(d));
  }
  // Reserves an id whose definition is given later, for recursive types.
  TypeId reserve() { return add({}, TypeDef{}); }
  // Swaps in the definition only; the id stays valid for types that already refer to it. It has to
  // run before done(), or the sizes are computed from the empty placeholder.
  void define(TypeId id, TypeDef d) { reg.types()[id].def = std::move(d); }

  // Sizes depend on the whole graph of types, so a type added or redefined after this call would
  // not be covered by them.
  Registry& done() {
    reg.compute_min_sizes();
    return reg;
  }
  Registry reg;

 private:
  // The id is the position in the type list. Types are only ever appended, so ids handed out
  // earlier keep their meaning, and equal definitions are not merged.
  TypeId add(std::vector<std::string> path, TypeDef d) {
    Type t;
    t.path = std::move(path);
    t.def = std::move(d);
    reg.types().push_back(std::move(t));
    return static_cast<TypeId>(reg.types().size() - 1);
  }
};

// Members are initialised in declaration order, which this struct relies on: b comes first, a type
// comes before those that use its id, and reg comes last so that done() sees them all. Since reg
// refers to this object's own b, a copied Fixture would still point at the original's registry.
struct Fixture {
  Builder b;
  TypeId u8 = b.prim(Primitive::U8);
  TypeId u16 = b.prim(Primitive::U16);
  TypeId u32 = b.prim(Primitive::U32);
  TypeId u64 = b.prim(Primitive::U64);
  TypeId u128 = b.prim(Primitive::U128);
  TypeId u256 = b.prim(Primitive::U256);
  TypeId i8 = b.prim(Primitive::I8);
  TypeId i32 = b.prim(Primitive::I32);
  TypeId i128 = b.prim(Primitive::I128);
  TypeId boolean = b.prim(Primitive::Bool);
  TypeId str = b.prim(Primitive::Str);
  TypeId chr = b.prim(Primitive::Char);
  TypeId bytes = b.seq(u8);
  TypeId option_u32 = b.variant({{"None", {}}, {"Some", {u32}}}, {"Option"});
  TypeId result = b.variant({{"Ok", {u32}}, {"Err", {str}}}, {"Result"});
  TypeId point = b.composite({{"x", i32}, {"y", i32}});
  TypeId pair = b.tuple({u32, u64});
  TypeId unit = b.tuple({});
  TypeId words = b.seq(u16);
  TypeId arr4 = b.array(4, u8);
  // The inner array is registered as a type of its own just before the composite, so it takes an
  // id even though no member holds it.
  TypeId account = b.composite({{"", b.array(32, u8)}}, {"sp_core", "crypto", "AccountId32"});
  TypeId memo = b.composite({{"", bytes}}, {"BoundedVec"});
  TypeId compact_u32 = b.compact(u32);
  TypeId compact_u128 = b.compact(u128);
  TypeId perbill = b.composite({{"", u32}}, {"Perbill"});
  TypeId compact_perbill = b.compact(perbill);
  // The two order types have no fields and differ only in their path, so the path alone tells the
  // bit orders apart.
  TypeId lsb = b.composite({}, {"bitvec", "order", "Lsb0"});
  TypeId msb = b.composite({}, {"bitvec", "order", "Msb0"});
  TypeId bits_lsb = b.bits(u8, lsb);
  TypeId bits_msb = b.bits(u16, msb);
  TypeId units = b.seq(unit);
  Registry& reg = b.done();
};

// The type is a pointer to member because ids exist only inside a Fixture object; the test
// resolves it with f.*(c.type).
struct RoundTrip {
  const char* name;
  TypeId Fixture::*type;
  Value value;
  const char* encoded;
};

TEST(TypedCodec, RoundTripsEveryKindOfType) {
  Fixture f;
  // Nine bits, one more than a byte holds, so the u8 store needs a second byte. Lowest bit first,
  // the first eight give 1 + 4 + 8 = 0d and the ninth gives 01, after the compact length 9 << 2 =
  // 24.
  std::vector<bool> pattern = {true, false, true, true, false, false, false, false, true};
  // Integers are little-endian: 258 is 0201. Compact 64 no longer fits six bits, so it takes two
  // bytes, 64 * 4 + 1 = 0101. Compact 2^64 needs nine bytes, announced by (9 - 4) * 4 + 3 = 17 in
  // hex. The three msb bits fill a u16 from the top, a000, stored as 00a0. Text lengths count
  // UTF-8 bytes, hence 0c for the three bytes of the two-letter string.
  const RoundTrip cases[] = {
      {"u8", &Fixture::u8, Value::uint(255), "ff"},
      {"u16", &Fixture::u16, Value::uint(258), "0201"},
      {"u64", &Fixture::u64, Value::uint(1), "0100000000000000"},
      {"u128", &Fixture::u128, Value::uint(~scale::u128{0}), "ffffffffffffffffffffffffffffffff"},
      {"i8", &Fixture::i8, Value::sint(-1), "ff"},
      {"i32", &Fixture::i32, Value::sint(-2), "feffffff"},
      {"i128", &Fixture::i128, Value::sint(-1), "ffffffffffffffffffffffffffffffff"},
      {"bool", &Fixture::boolean, Value::boolean(true), "01"},
      {"str", &Fixture::str, Value::string("hé"), "0c68c3a9"},
      {"char", &Fixture::chr, Value::character(U'é'), "e9000000"},
      {"bytes", &Fixture::bytes, Value::bytes("abc"), "0c616263"},
      {"none", &Fixture::option_u32, Value::variant("None"), "00"},
      {"some", &Fixture::option_u32, Value::variant("Some", {Value::uint(5)}), "0105000000"},
      {"ok", &Fixture::result, Value::variant("Ok", {Value::uint(1)}), "0001000000"},
      {"err", &Fixture::result, Value::variant("Err", {Value::string("x")}), "010478"},
      {"point", &Fixture::point, Value::named({{"x", Value::sint(-1)}, {"y", Value::sint(5)}}), "ffffffff05000000"},
      {"pair", &Fixture::pair, Value::unnamed({Value::uint(1), Value::uint(2)}), "010000000200000000000000"},
      {"unit", &Fixture::unit, Value::unnamed({}), ""},
      {"words", &Fixture::words, Value::unnamed({Value::uint(1), Value::uint(2)}), "0801000200"},
      {"array", &Fixture::arr4, Value::bytes("wxyz"), "7778797a"},
      {"compact u32", &Fixture::compact_u32, Value::uint(64), "0101"},
      {"compact u128", &Fixture::compact_u128, Value::uint(scale::u128{1} << 64), "17000000000000000001"},
      {"compact perbill", &Fixture::compact_perbill, Value::unnamed({Value::uint(1)}), "04"},
      {"bits lsb", &Fixture::bits_lsb, Value::bits(pattern), "240d01"},
      {"bits msb", &Fixture::bits_msb, Value::bits({true, false, true}), "0c00a0"},
      {"units", &Fixture::units, Value::unnamed({Value::unnamed({}), Value::unnamed({})}), "08"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TypeId id = f.*(c.type);
    auto enc = encode_value(f.reg, id, c.value);
    ASSERT_TRUE(enc) << enc.error().chain();
    EXPECT_EQ(hex(*enc), c.encoded);
    auto dec = decode_value(f.reg, id, *enc);
    ASSERT_TRUE(dec) << dec.error().chain();
    // Values are compared through their debug text, so a decoded value must also have the same
    // shape as the one given, for instance the one-field wrapper around a compact perbill.
    EXPECT_EQ(dec->debug(), c.value.debug());
  }
}

// Encoding is more lenient than decoding output: a value need not mirror the nesting of its type.
// Bytes or a bare number pass through one-field wrappers, and unnamed values fill named fields by
// position.
TEST(TypedCodec, PlacesLooseValuesIntoTheirTypes) {
  Fixture f;
  auto acct = encode_value(f.reg, f.account, Value::bytes(std::string(32, '\x11')));
  ASSERT_TRUE(acct) << acct.error().chain();
  // A fixed array has no length prefix, so the account is exactly its 32 bytes, while the memo
  // below starts with 08, the compact length 2.
  EXPECT_EQ(acct->size(), 32u);
  // Byte fields of calls come as composites of unsigned values.
  auto memo = encode_value(f.reg, f.memo, Value::byte_composite("hi"));
  ASSERT_TRUE(memo) << memo.error().chain();
  EXPECT_EQ(hex(*memo), "086869");
  auto pos = encode_value(f.reg, f.point, Value::unnamed({Value::uint(1), Value::sint(-1)}));
  ASSERT_TRUE(pos) << pos.error().chain();
  EXPECT_EQ(hex(*pos), "01000000ffffffff");
  auto perbill = encode_value(f.reg, f.perbill, Value::uint(7));
  ASSERT_TRUE(perbill);
  EXPECT_EQ(hex(*perbill), "07000000");
}

TEST(TypedCodec, RefusesValuesThatDoNotFit) {
  Fixture f;
  struct Bad {
    const char* name;
    TypeId Fixture::*type;
    Value value;
  };
  // Numeric cases sit just past the limit: 256 for u8, 128 for i8 and 2^32 for a compact u32.
  const Bad cases[] = {
      {"u8 overflow", &Fixture::u8, Value::uint(256)},
      {"negative into unsigned", &Fixture::u32, Value::sint(-1)},
      {"i8 overflow", &Fixture::i8, Value::sint(128)},
      {"unknown variant", &Fixture::option_u32, Value::variant("Maybe")},
      {"variant fields", &Fixture::option_u32, Value::variant("Some")},
      {"array length", &Fixture::arr4, Value::bytes("abc")},
      {"missing named field", &Fixture::point, Value::named({{"x", Value::sint(1)}})},
      {"bool from int", &Fixture::boolean, Value::uint(1)},
      {"compact overflow", &Fixture::compact_u32, Value::uint(scale::u128{1} << 32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scale::Writer w;
    // The marker byte gives the writer earlier content, so a size of 1 afterwards shows that
    // whatever the failed call wrote was taken back.
    w.u8(0xaa);
    EXPECT_FALSE(encode_value(f.reg, f.*(c.type), c.value, w));
    EXPECT_EQ(w.size(), 1u) << "a failed encoding leaves the writer as it was";
  }
}

TEST(TypedCodec, HostileBytesGiveErrors) {
  Fixture f;
  struct Bad {
    const char* name;
    TypeId Fixture::*type;
    const char* bytes;
  };
  // Lengths are compact: fdff is 16383 and feffffff is 2^30 - 1, far more than the bytes that
  // follow. 03ffffffff announces 4294967295 units of zero bytes, where comparing the count with
  // the remaining input gives no bound by item size. 0100 spells zero in two bytes where one would
  // do, and 070000000001 is 2^32, one above the u32 range.
  const Bad cases[] = {
      {"short u32", &Fixture::u32, "010203"},
      {"bad bool", &Fixture::boolean, "02"},
      {"bad variant index", &Fixture::option_u32, "02"},
      {"byte run longer than input", &Fixture::bytes, "fdff00"},
      {"sequence longer than input", &Fixture::words, "feffffff0100"},
      {"zero-size items beyond any input", &Fixture::units, "03ffffffff"},
      {"bits beyond input", &Fixture::bits_lsb, "fdff00"},
      {"invalid utf8", &Fixture::str, "04ff"},
      {"surrogate char", &Fixture::chr, "00d80000"},
      {"non-canonical compact", &Fixture::compact_u32, "0100"},
      {"compact too large for u32", &Fixture::compact_u32, "070000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = unhex(c.bytes);
    EXPECT_FALSE(decode_value(f.reg, f.*(c.type), bytes));
  }
}

TEST(TypedCodec, RecursionIsBounded) {
  Builder b;
  TypeId u8 = b.prim(Primitive::U8);
  // Tree = Node(Vec<Tree>) | Leaf(u8)
  TypeId tree = b.reserve();
  // The sequence needs the id of tree before tree has a definition, which is why the id is
  // reserved first.
  TypeId children = b.seq(tree);
  TypeDef d;
  d.kind = TypeDef::Kind::Variant;
  d.variants.push_back(VariantDef{"Node", {Field{std::nullopt, children, {}}}, 0});
  d.variants.push_back(VariantDef{"Leaf", {Field{std::nullopt, u8, {}}}, 1});
  b.define(tree, d);
  // Loop = (Loop): a type that can never end.
  TypeId loop = b.reserve();
  TypeDef l;
  l.kind = TypeDef::Kind::Tuple;
  l.tuple = {loop};
  b.define(loop, l);
  Registry& reg = b.done();

  // 00 08 opens a Node with two children; 01 07 is Leaf(7); 00 04 opens a Node with one child, 01
  // 09, which is Leaf(9).
  auto shallow = unhex("0008" "0107" "0004" "0109");
  auto v = decode_value(reg, tree, shallow);
  ASSERT_TRUE(v) << v.error().chain();
  EXPECT_EQ(v->debug(), "Node((Leaf(7), Node((Leaf(9)))))");

  // Each 00 04 pair is a Node with one child, so 10000 bytes describe 5000 nested levels.
  std::vector<std::uint8_t> deep;
  for (int i = 0; i < 5000; ++i) {
    deep.push_back(0x00);
    deep.push_back(0x04);
  }
  EXPECT_FALSE(decode_value(reg, tree, deep));
  // Loop consumes no input at any level, so running out of bytes cannot be what stops it; empty
  // input must still return an error.
  std::vector<std::uint8_t> nothing;
  EXPECT_FALSE(decode_value(reg, loop, nothing));
  EXPECT_FALSE(encode_value(reg, loop, Value::unnamed({})));
}

}  // namespace
}  // namespace vorn::metadata
