/*
 * Checks how typed values come out of raw chain bytes: constants looked up by candidate names,
 * storage keys for cells and accounts, and the decoders of stored values. The constant tests build
 * a small metadata object in memory, while the tests of a full storage key and of declared
 * defaults decode a metadata fixture. Numbers are little-endian, and the fixed-width decoders take
 * the bytes they need from the front.
 */
#include "chain/storage_access.hpp"

#include <gtest/gtest.h>

#include "platform/metadata/storage.hpp"
#include "support/scale_test_util.hpp"

namespace vorn::chain {
namespace {

using metadata::Constant;
using metadata::Metadata;
using metadata::Pallet;
using test::levels;
using test::unhex;

// Action comes first, so a test can reach the given constants through pallets[0]. Agent exists but
// has no constants.
Metadata with_constants(std::vector<Constant> constants) {
  Metadata m;
  Pallet p;
  p.name = "Action";
  p.constants = std::move(constants);
  m.pallets.push_back(std::move(p));
  Pallet agent;
  agent.name = "Agent";
  m.pallets.push_back(std::move(agent));
  return m;
}

// The width may be 16 at most, since shifting a 128-bit value by 128 or more is undefined. The
// test of a longer value resizes the result instead.
Bytes le(scale::u128 v, int width) {
  Bytes out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}

TEST(ConstantCandidates, FirstCandidateThatDecodesWins) {
  std::string_view both[] = {"ActionMoveCostBase", "MoveCostBase"};
  Metadata only_second = with_constants({{"MoveCostBase", 0, le(300, 16)}});
  auto v = read_u128_constant(only_second, "Action", both);
  ASSERT_TRUE(v) << v.error().chain();
  EXPECT_TRUE(*v == 300);

  // The order of the candidates decides, not that of the metadata: MoveCostBase is stored first,
  // yet 7 is returned.
  Metadata has_both = with_constants({{"MoveCostBase", 0, le(300, 16)}, {"ActionMoveCostBase", 0, le(7, 16)}});
  EXPECT_TRUE(*read_u128_constant(has_both, "Action", both) == 7);

  // The first name is found, but 8 bytes cannot fill a 16-byte number, so the search goes on and
  // returns 9. With that name as the sole candidate, its decode error is returned.
  Metadata short_first = with_constants({{"ActionMoveCostBase", 0, le(7, 8)}, {"MoveCostBase", 0, le(9, 16)}});
  EXPECT_TRUE(*read_u128_constant(short_first, "Action", both) == 9);

  std::string_view first_only[] = {"ActionMoveCostBase"};
  auto short_only = read_u128_constant(short_first, "Action", first_only);
  ASSERT_FALSE(short_only);
  EXPECT_EQ(levels(short_only.error()),
            (std::vector<std::string>{"decode constant value", "not enough data: 16 bytes needed, 8 left"}));

  Metadata wide = with_constants({{"MoveCostBase", 0, le(~scale::u128{0}, 16)}});
  // The value is read from the first 16 bytes, and the 16 bytes of 0x77 behind them are ignored.
  wide.pallets[0].constants[0].value.resize(32, 0x77);
  EXPECT_TRUE(*read_u128_constant(wide, "Action", both) == ~scale::u128{0});
}

// With both names missing, the error speaks of the last one tried. An empty list has no failure to
// pass on and gets its own message, and a missing pallet is reported as such.
TEST(ConstantCandidates, ReportsTheLastFailureOrAnEmptyList) {
  Metadata none = with_constants({});
  std::string_view both[] = {"ActionMoveCostBase", "MoveCostBase"};
  auto missing = read_u128_constant(none, "Action", both);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "constant Action.MoveCostBase not found in the metadata");
  auto empty = read_u128_constant(none, "Agent", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "missing constant candidates for Agent");
  auto pallet = read_u128_constant(none, "Nope", both);
  ASSERT_FALSE(pallet);
  EXPECT_EQ(pallet.error().message(), "pallet Nope not found in the metadata");
}

TEST(ConstantCandidates, BlockCountsFollowTheFlavour) {
  // This is 200 in four bytes, the frontier width. Native reads eight, so the same constant fails
  // there instead of being widened. The later value, 2^32, is the first that needs a fifth byte.
  Metadata m = with_constants({{"HarvestCooldown", 0, unhex("c8000000")}});
  std::string_view names[] = {"HarvestCooldown"};
  auto frontier = read_block_constant(m, RuntimeKind::Frontier, "Action", names);
  ASSERT_TRUE(frontier);
  EXPECT_EQ(*frontier, 200u);
  auto native = read_block_constant(m, RuntimeKind::Native, "Action", names);
  ASSERT_FALSE(native);
  EXPECT_EQ(native.error().message(), "decode constant value");
  Metadata eight = with_constants({{"HarvestCooldown", 0, le(4294967296ull, 8)}});
  EXPECT_EQ(*read_block_constant(eight, RuntimeKind::Native, "Action", names), 4294967296ull);
}

TEST(StorageKeyForms, CellKeysTakeThe32BitPatterns) {
  struct Case {
    std::int32_t x, y;
    std::uint64_t ux, uy;
  };
  // Negative coordinates keep their bits: -1 becomes 2^32 - 1. The minimum is written as a
  // difference because 2147483648 is too large for an int.
  const Case cases[] = {
      {-1, 5, 4294967295u, 5},
      {0, 0, 0, 0},
      {2147483647, -2147483647 - 1, 2147483647u, 2147483648u},
  };
  for (const auto& c : cases) {
    scale::Value k = cell_storage_key(c.x, c.y);
    EXPECT_EQ(k, scale::Value::unnamed({scale::Value::uint(c.ux), scale::Value::uint(c.uy)}));
  }
  std::uint8_t acct[] = {1, 255};
  EXPECT_EQ(account_key(acct), scale::Value::unnamed({scale::Value::uint(1), scale::Value::uint(255)}));

  // The cell key fits the tuple key type of the fixture.
  auto bytes = test::read_fixture("metadata/native_v14.scale");
  auto m = metadata::decode_metadata(bytes);
  ASSERT_TRUE(m);
  std::vector<scale::Value> keys = {cell_storage_key(-1, 5)};
  auto key = metadata::storage_key(*m, "World", "WorldGrid", keys);
  ASSERT_TRUE(key) << key.error().chain();
  // The key ends with both coordinates in plain form, so its tail can be checked without pinning
  // the bytes before it.
  EXPECT_EQ(test::hex(Bytes(key->end() - 8, key->end())), "ffffffff05000000");
}

TEST(StorageValues, FixedLayoutsReadFromTheFront) {
  // 0x02 0x01 gives 258, and the third byte is ignored.
  EXPECT_EQ(*decode_u16_value(unhex("0201ff")), 258u);
  EXPECT_EQ(*decode_u32_value(unhex("feffffff")), 4294967294u);
  EXPECT_EQ(*decode_u64_value(unhex("0100000000000000")), 1u);
  EXPECT_TRUE(*decode_u128_value(Bytes(16, 0xff)) == ~scale::u128{0});
  auto short64 = decode_u64_value(unhex("01"));
  ASSERT_FALSE(short64);
  EXPECT_EQ(short64.error().message(), "decode storage value");
  auto rel = decode_relation_state_value(unhex("feffffff05000000"));
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->standing, -2);
}

// 0x08 is the compact form of 2, and 8 bytes have room for one entry of the two. 03ffffffff
// announces 4294967295 entries with nothing behind it, and 0100 spends two bytes on a zero that
// fits in one.
TEST(StorageValues, AgentsByCellIsACountedList) {
  auto empty = decode_agents_by_cell(unhex("00"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto two = decode_agents_by_cell(unhex("08" "0100000000000000" "0200000000000000"));
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<std::uint64_t>{1, 2}));
  auto short_list = decode_agents_by_cell(unhex("08" "0100000000000000"));
  ASSERT_FALSE(short_list);
  EXPECT_EQ(levels(short_list.error()),
            (std::vector<std::string>{"decode storage value", "announced count 2 exceeds the 8 bytes left"}));
  EXPECT_FALSE(decode_agents_by_cell(unhex("03ffffffff")));
  EXPECT_FALSE(decode_agents_by_cell(unhex("0100")));
}

TEST(StorageValues, FetchOrDefaultUsesTheDeclaredDefault) {
  auto bytes = test::read_fixture("metadata/native_v16.scale");
  auto m = metadata::decode_metadata(bytes);
  ASSERT_TRUE(m);
  // With nothing fetched, the entry's default stands in, under the same type as a fetched value.
  // Agent.Agents gives an error in that position.
  auto fallback = value_or_default(*m, "Epoch", "CurrentEpoch", std::nullopt);
  ASSERT_TRUE(fallback) << fallback.error().chain();
  EXPECT_EQ(test::hex(fallback->bytes), "00000000");
  auto fetched = value_or_default(*m, "Epoch", "CurrentEpoch", unhex("09000000"));
  ASSERT_TRUE(fetched);
  EXPECT_EQ(*decode_u32_value(fetched->bytes), 9u);
  EXPECT_EQ(fetched->type, fallback->type);
  EXPECT_FALSE(value_or_default(*m, "Agent", "Agents", std::nullopt));
}

}  // namespace
}  // namespace vorn::chain
