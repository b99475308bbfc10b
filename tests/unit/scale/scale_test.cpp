/*
 * Pins the byte-level rules of the SCALE codec with literal hex, so encoder and decoder are each
 * held to fixed bytes and not merely to each other. Each decoding test builds a Reader over a byte
 * buffer and takes values from its front in order; a read returns a value or an error. The
 * remaining tests hold storage-key hashing to known digests and fix the printed and structural
 * form of Value.
 */
#include "platform/scale/scale.hpp"

#include <gtest/gtest.h>

#include "platform/metadata/storage.hpp"
#include "platform/scale/value.hpp"
#include "support/scale_test_util.hpp"

namespace vorn::scale {
namespace {

using test::hex;
using test::unhex;

u128 pow2(int n) { return u128{1} << n; }

struct CompactCase {
  u128 value;
  const char* encoded;
};

// Each pair of rows straddles a change of form, chosen by the low two bits of the first byte. 63
// is 63 << 2 = fc in one byte, while 64 needs two: 64 << 2 | 1 = 0x0101. From 2^30 the first byte
// holds the count of value bytes less four, so 2^32, five bytes long, starts with 1 << 2 | 3 = 07.
TEST(Compact, EncodesAndDecodesAtEveryFormBoundary) {
  const CompactCase cases[] = {
      {0, "00"},
      {1, "04"},
      {63, "fc"},
      {64, "0101"},
      {16383, "fdff"},
      {16384, "02000100"},
      {pow2(30) - 1, "feffffff"},
      {pow2(30), "0300000040"},
      {pow2(32) - 1, "03ffffffff"},
      {pow2(32), "070000000001"},
      {pow2(64) - 1, "13ffffffffffffffff"},
      {pow2(64), "17000000000000000001"},
      {~u128{0}, "33ffffffffffffffffffffffffffffffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(hex(encode_compact(c.value)), c.encoded);
    auto bytes = unhex(c.encoded);
    Reader r(bytes);
    auto v = r.compact();
    ASSERT_TRUE(v) << v.error().chain();
    EXPECT_TRUE(*v == c.value);
    // Decoding must use up the whole encoding, or the next field would be read from the wrong
    // place.
    EXPECT_TRUE(r.empty());
  }
}

// A value has one accepted encoding, the shortest; a longer spelling is refused even though its
// number is readable.
TEST(Compact, RefusesNonCanonicalAndTruncatedForms) {
  const char* bad[] = {
      "0100",        // 0 in the two-byte form
      "0500",        // 1 in the two-byte form
      "fd00",        // 63 in the two-byte form
      "02000000",    // 0 in the four-byte form
      "feff0000",    // 16383 in the four-byte form
      "03ffffff3f",  // 2^30 - 1 in the big form
      "07ffffffff00",    // big form with a zero top byte
      "01",          // truncated two-byte form
      "020000",      // truncated four-byte form
      "03000000",    // truncated big form
      "",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    auto bytes = unhex(b);
    Reader r(bytes);
    EXPECT_FALSE(r.compact());
  }
}

TEST(Compact, LengthsTakeOnlyTheFourByteBigForm) {
  auto five = unhex("070000000001");
  Reader r(five);
  // 2^32 is well formed but one more than 32 bits hold, so it must fail and not wrap to 0.
  EXPECT_FALSE(r.compact_u32());
  auto big = unhex("0300000040");
  Reader r2(big);
  auto v = r2.compact_u32();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 1u << 30);
  auto wide = unhex("3300000000000000000000000000000000ff");  // 17 value bytes
  Reader r3(wide);
  EXPECT_FALSE(r3.compact());
}

TEST(Compact, U256FormCarriesThirtyTwoBytes) {
  std::vector<std::uint8_t> enc = {0x73};  // (32 - 4) << 2 | 3
  for (int i = 0; i < 32; ++i) enc.push_back(static_cast<std::uint8_t>(i + 1));
  Reader r(enc);
  auto v = r.compact_u256();
  ASSERT_TRUE(v) << v.error().chain();
  EXPECT_EQ((*v)[0], 1);
  EXPECT_EQ((*v)[31], 32);
  // The short forms are accepted here too: 63 lands in byte 0, the least significant.
  auto small = unhex("fc");
  Reader r2(small);
  auto s = r2.compact_u256();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)[0], 63);
}

TEST(Reader, ReadsFixedWidthLittleEndian) {
  auto bytes = unhex("ffffffff" "0100000000000000" "feff" "01" "80");
  Reader r(bytes);
  EXPECT_EQ(*r.i32(), -1);
  EXPECT_EQ(*r.u64(), 1u);
  EXPECT_EQ(*r.i16(), -2);
  EXPECT_EQ(*r.boolean(), true);
  auto b = r.boolean();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "invalid boolean byte 128");
  // The refused boolean byte was the last one, and it is not offered again to the next read.
  EXPECT_FALSE(r.u8());
}

TEST(Reader, RefusesLengthsBeyondTheInputBeforeTakingAnything) {
  auto bytes = unhex("28" "0102030405");  // length 10, five bytes
  Reader r(bytes);
  auto s = r.byte_string();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "byte string of length 10 exceeds the 5 bytes left");
  auto huge = unhex("03ffffffff00");
  Reader r2(huge);
  // The argument is the size in bytes of one item: 2^32 - 1 items of eight bytes cannot fit in the
  // one byte left.
  auto n = r2.count(8);
  ASSERT_FALSE(n);
  auto few = unhex("0c" "0000");  // three items of two bytes, four bytes missing
  Reader r3(few);
  EXPECT_FALSE(r3.count(2));
}

TEST(Hashes, PublishedVectors) {
  EXPECT_EQ(hex(metadata::twox128(as_bytes("System"))), "26aa394eea5630e07c48ae0c9558cef7");
  Bytes key;
  metadata::apply_hasher(metadata::StorageHasher::Blake2_256, {}, key);
  EXPECT_EQ(hex(key), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  // The prefix is the two names' 16-byte hashes end to end, so its first half equals the digest of
  // "System" above.
  EXPECT_EQ(hex(metadata::storage_prefix("System", "Account")),
            "26aa394eea5630e07c48ae0c9558cef7b99d880ec681799c0cf30e8886371da9");
}

TEST(Value, DebugFormShowsStructure) {
  Value v = Value::variant("Transfer", {Value::uint(9), Value::sint(-2), Value::bytes("hi")});
  EXPECT_EQ(v.debug(), "Transfer(9, -2, 0x6869)");
  Value n = Value::named({{"x", Value::uint(1)}, {"ok", Value::boolean(true)}});
  EXPECT_EQ(n.debug(), "{ x: 1, ok: true }");
  EXPECT_EQ(n.field("ok")->as_bool(), true);
  EXPECT_EQ(n.field("missing"), nullptr);
  // A byte composite equals the list of its bytes as numbers: 'h' is 104 and 'i' is 105.
  EXPECT_EQ(Value::byte_composite("hi"), Value::unnamed({Value::uint(104), Value::uint(105)}));
}

}  // namespace
}  // namespace vorn::scale
