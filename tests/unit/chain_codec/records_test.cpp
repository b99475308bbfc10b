/*
 * Checks the decoding of stored agent, cell and relation records, and of the enumerations inside
 * them, from bytes built by hand in two layouts, native and frontier. The builder functions write
 * a valid record field by field; small helpers then change one byte, shorten the record or replace
 * its end. Decoded fields are compared with the values written, and damaged input is judged by its
 * error messages, from the outermost down to the root cause. The offsets in the failure tables
 * follow from the field order in the builders, so a change there moves them too.
 */
#include "chain/game_types.hpp"

#include <gtest/gtest.h>

#include "support/scale_test_util.hpp"

namespace vorn::chain {
namespace {

using scale::Writer;
using test::levels;
using test::unhex;

// The text of a one-byte read at the end of the input. The agent and cell failure tables share it,
// as both have a case cut just before a tag or variant byte.
const std::string kTooFew = "not enough data: 1 bytes needed, 0 left";

// A native agent of 84 bytes (no device key) with distinct field values.
Bytes native_agent(std::optional<Bytes> device_key = std::nullopt) {
  // The failure table relies on these offsets: owner 0, energy 8, hp 24, hp_max 28, position 32,
  // block and epoch fields from 40, option tag 80, device_verified 81, tier 82, status 83.
  // Widening a field here shifts the ones after it.
  Writer w;
  w.u64(42);                                    // owner
  w.u128_le(scale::u128{5} * 1000000000000000000ull);  // energy
  w.u32(90);                                    // hp
  w.u32(100);                                   // hp_max
  w.bytes(unhex("ffffffff" "05000000"));       // position (-1, 5)
  w.u64(10);                                    // born_at_block
  w.u64(11);                                    // last_heartbeat
  w.u64(12);                                    // last_settled_block
  w.u32(3);                                     // last_epoch_seen
  w.u64(13);                                    // sleep_until_block
  w.u32(4);                                     // epoch_badges
  if (device_key) {
    w.u8(1);
    // A compact length goes before the key, so a key of 64 bytes adds 66 to the record.
    w.byte_string(*device_key);
  } else {
    w.u8(0);
  }
  w.u8(1);  // device_verified
  w.u8(1);  // tier
  w.u8(2);  // status
  return std::move(w).take();
}

// The same agent fields in frontier widths, with a 20-byte owner and 4-byte block numbers: 20 + 16
// for owner and energy, 8 for the hit points, 8 for the position, 24 for six numbers and 4 single
// bytes make 80.
Bytes frontier_agent() {
  Writer w;
  // Rising bytes, 0xa0 to 0xb3, let the test see a shifted or reversed owner, which equal bytes
  // would hide.
  for (int i = 0; i < 20; ++i) w.u8(static_cast<std::uint8_t>(0xa0 + i));
  w.u128_le(7);
  w.u32(1);
  w.u32(2);
  // Little-endian 0x80000000 and 0x7fffffff, the smallest and largest signed coordinate, so a lost
  // sign or swapped coordinates would show.
  w.bytes(unhex("00000080" "ffffff7f"));
  w.u32(20);
  w.u32(21);
  w.u32(22);
  w.u32(23);
  w.u32(4294967295u);  // sleep_until_block, widened without sign
  w.u32(24);
  w.u8(0);
  w.u8(0);
  w.u8(0);
  w.u8(0);
  return std::move(w).take();
}

TEST(AgentRecord, DecodesTheNativeLayout) {
  Bytes v = native_agent();
  ASSERT_EQ(v.size(), 84u);
  auto a = decode_native_agent_value(v);
  ASSERT_TRUE(a) << a.error().chain();
  EXPECT_EQ(a->owner, 42u);
  EXPECT_TRUE(a->energy == scale::u128{5} * 1000000000000000000ull);
  EXPECT_EQ(a->hp, 90u);
  EXPECT_EQ(a->hp_max, 100u);
  EXPECT_EQ(a->position, (Coord{-1, 5}));
  EXPECT_EQ(a->born_at_block, 10u);
  EXPECT_EQ(a->last_heartbeat, 11u);
  EXPECT_EQ(a->last_settled_block, 12u);
  EXPECT_EQ(a->last_epoch_seen, 3u);
  EXPECT_EQ(a->sleep_until_block, 13u);
  EXPECT_EQ(a->epoch_badges, 4u);
  EXPECT_FALSE(a->device_key);
  EXPECT_TRUE(a->device_verified);
  EXPECT_EQ(a->tier, Tier::Tier1);
  EXPECT_EQ(a->status, AgentStatus::Dead);
  // Bytes after the last field are ignored: the longer value decodes to an equal agent.
  Bytes longer = v;
  longer.insert(longer.end(), {1, 2, 3});
  EXPECT_EQ(*decode_native_agent_value(longer), *a);
}

TEST(AgentRecord, DecodesTheFrontierLayout) {
  Bytes v = frontier_agent();
  ASSERT_EQ(v.size(), 80u);
  auto a = decode_frontier_agent_value(v);
  ASSERT_TRUE(a) << a.error().chain();
  EXPECT_EQ(a->owner[0], 0xa0);
  EXPECT_EQ(a->owner[19], 0xb3);
  EXPECT_EQ(a->position, (Coord{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}));
  EXPECT_EQ(a->last_heartbeat, 21u);
  // Read as a signed number and then widened, 0xffffffff would become 2^64 - 1 instead.
  EXPECT_EQ(static_cast<std::uint64_t>(a->sleep_until_block), 4294967295u);
  EXPECT_EQ(a->status, AgentStatus::Active);
}

// Lengths up to 63 fit the one-byte compact form, so 64 is the smallest that needs two: 84 + 2 +
// 64 = 150.
TEST(AgentRecord, CarriesADeviceKeyOfAnyLength) {
  Bytes key(64, 0x5a);
  Bytes v = native_agent(key);
  EXPECT_EQ(v.size(), 150u);  // the two-byte length form of 64
  auto a = decode_native_agent_value(v);
  ASSERT_TRUE(a) << a.error().chain();
  ASSERT_TRUE(a->device_key);
  EXPECT_EQ(*a->device_key, key);
}

// One damaged input and the messages expected for it, outermost first. The full list is compared,
// so an added, lost or reworded level fails the case.
struct ChainCase {
  const char* name;
  Bytes value;
  std::vector<std::string> chain;
};

// Works on its own copy of the bytes. The index is not checked, so `at` must lie inside the
// record.
Bytes with_byte(Bytes v, std::size_t at, std::uint8_t b) {
  v[at] = b;
  return v;
}

// Keeps the first n bytes. A larger n than the size would append zeros instead of cutting.
Bytes cut(Bytes v, std::size_t n) {
  v.resize(n);
  return v;
}

// Keeps the bytes before `at` and drops the rest, so `tail` must bring any later field that a case
// wants readable.
Bytes splice(Bytes v, std::size_t at, const Bytes& tail) {
  v.resize(at);
  v.insert(v.end(), tail.begin(), tail.end());
  return v;
}

TEST(AgentRecord, FailuresCarryTheirFieldChains) {
  // This level appears when the option tag is 1 but the content behind it fails; a bad tag such as
  // 2 does not get it.
  const std::string opt_present = "could not decode the present option value";
  // Cutting to 26 leaves owner and energy (24 bytes) and 2 of the 4 bytes of hp; cutting to 36
  // ends after the first coordinate, so the second finds nothing. The bytes 0x05 0x00 are the
  // two-byte compact form of 1, which fits in one byte; the rest of that tail would complete a
  // valid agent, so the length form is the one fault. 0x28 is the one-byte form of 10, with 5
  // bytes behind it.
  const ChainCase cases[] = {
      {"cut before status", cut(native_agent(), 83),
       {"decode storage value", "Could not decode `AgentInfo::status`",
        "Could not decode `AgentStatus`, failed to read variant byte", kTooFew}},
      {"empty", {}, {"decode storage value", "Could not decode `AgentInfo::owner`", "not enough data: 8 bytes needed, 0 left"}},
      {"status 3", with_byte(native_agent(), 83, 3),
       {"decode storage value", "Could not decode `AgentInfo::status`", "Could not decode `AgentStatus`, variant doesn't exist"}},
      {"tier 2", with_byte(native_agent(), 82, 2),
       {"decode storage value", "Could not decode `AgentInfo::tier`", "Could not decode `Tier`, variant doesn't exist"}},
      {"device_verified 2", with_byte(native_agent(), 81, 2),
       {"decode storage value", "Could not decode `AgentInfo::device_verified`", "invalid boolean byte 2"}},
      {"device_key tag 2", with_byte(native_agent(), 80, 2),
       {"decode storage value", "Could not decode `AgentInfo::device_key`", "invalid option tag 2"}},
      {"non-canonical key length", splice(native_agent(), 80, {1, 0x05, 0x00, 0xaa, 1, 1, 0}),
       {"decode storage value", "Could not decode `AgentInfo::device_key`", opt_present,
        "compact integer is not in canonical form"}},
      {"key longer than the value", splice(native_agent(), 80, {1, 0x28, 1, 2, 3, 4, 5}),
       {"decode storage value", "Could not decode `AgentInfo::device_key`", opt_present,
        "byte string of length 10 exceeds the 5 bytes left"}},
      {"hp cut", cut(native_agent(), 26),
       {"decode storage value", "Could not decode `AgentInfo::hp`", "not enough data: 4 bytes needed, 2 left"}},
      {"position cut", cut(native_agent(), 36),
       {"decode storage value", "Could not decode `AgentInfo::position`", "not enough data: 4 bytes needed, 0 left"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = decode_native_agent_value(c.value);
    // Ends the whole test at the first case that decodes, because there would be no error to read
    // below; the trace names the case.
    ASSERT_FALSE(a);
    EXPECT_EQ(levels(a.error()), c.chain);
  }
  // The 20-byte account adds a level of its own, so this list is one longer than the native one
  // for an empty value.
  auto f = decode_frontier_agent_value({});
  ASSERT_FALSE(f);
  EXPECT_EQ(levels(f.error()), (std::vector<std::string>{"decode storage value", "Could not decode `AgentInfo::owner`",
                                                          "Could not decode `AccountId20.0`",
                                                          "not enough data: 20 bytes needed, 0 left"}));
  // With 79 of 80 bytes the last field is missing. Index 1 is the level that names the field.
  auto fcut = decode_frontier_agent_value(cut(frontier_agent(), 79));
  ASSERT_FALSE(fcut);
  EXPECT_EQ(levels(fcut.error())[1], "Could not decode `AgentInfo::status`");
}

// Native cell: terrain, last_harvest_block (8), structure option.
Bytes native_cell(bool with_structure, bool unpaid) {
  // Offsets: terrain 0, harvest block 1, option tag 9, kind 10, owner 11, maintenance block 19,
  // active flag 27, inner option tag 28. The reserve starts at 29, or at 37 when an unpaid block
  // is written.
  Writer w;
  w.u8(3);  // Well
  w.u64(77);
  if (!with_structure) {
    w.u8(0);
    return std::move(w).take();
  }
  w.u8(1);
  w.u8(4);  // Container
  w.u64(9);
  w.u64(100);
  w.u8(1);
  if (unpaid) {
    w.u8(1);
    w.u64(150);
  } else {
    w.u8(0);
  }
  w.u128_le(1000);
  return std::move(w).take();
}

// Block numbers take 4 bytes and the owner 20. With an unpaid block both layouts come to 53 bytes,
// so length alone cannot tell them apart.
Bytes frontier_cell(bool unpaid) {
  Writer w;
  w.u8(4);  // Ruin
  w.u32(5);
  w.u8(1);
  w.u8(0);  // Wall
  for (int i = 0; i < 20; ++i) w.u8(0x11);
  w.u32(6);
  w.u8(0);
  if (unpaid) {
    w.u8(1);
    w.u32(7);
  } else {
    w.u8(0);
  }
  w.u128_le(8);
  return std::move(w).take();
}

TEST(CellRecord, DecodesBothLayoutsWithAndWithoutStructures) {
  // The sizes pin the builders, since the failure table cuts at fixed offsets.
  EXPECT_EQ(native_cell(false, false).size(), 10u);
  EXPECT_EQ(native_cell(true, false).size(), 45u);
  EXPECT_EQ(native_cell(true, true).size(), 53u);
  EXPECT_EQ(frontier_cell(false).size(), 49u);
  EXPECT_EQ(frontier_cell(true).size(), 53u);

  auto bare = decode_native_cell_value(native_cell(false, false));
  ASSERT_TRUE(bare) << bare.error().chain();
  EXPECT_EQ(bare->terrain, Terrain::Well);
  EXPECT_EQ(bare->last_harvest_block, 77u);
  EXPECT_FALSE(bare->structure);

  auto built = decode_native_cell_value(native_cell(true, true));
  ASSERT_TRUE(built) << built.error().chain();
  ASSERT_TRUE(built->structure);
  EXPECT_EQ(built->structure->kind, StructureKind::Container);
  EXPECT_EQ(built->structure->owner, 9u);
  EXPECT_EQ(built->structure->last_maintenance_settled_block, 100u);
  EXPECT_TRUE(built->structure->maintenance_active);
  EXPECT_EQ(built->structure->unpaid_since_block, std::optional<std::uint64_t>(150));
  EXPECT_TRUE(built->structure->maintenance_reserve == 1000);

  auto fr = decode_frontier_cell_value(frontier_cell(true));
  ASSERT_TRUE(fr) << fr.error().chain();
  EXPECT_EQ(fr->terrain, Terrain::Ruin);
  ASSERT_TRUE(fr->structure);
  EXPECT_EQ(fr->structure->owner[0], 0x11);
  EXPECT_EQ(fr->structure->unpaid_since_block, std::optional<std::uint32_t>(7));
  EXPECT_TRUE(fr->structure->maintenance_reserve == 8);
}

TEST(CellRecord, FailuresCarryTheirFieldChains) {
  const std::string present = "could not decode the present option value";
  // Cutting to 31 ends 2 bytes into the unpaid block at 29, which lies inside two options, so the
  // present-option message stands twice. Cutting to 40 leaves 11 of the reserve's 16 bytes.
  // Cutting to 9 removes the tag itself, which gives another message than an invalid tag.
  const ChainCase cases[] = {
      {"terrain 5", with_byte(native_cell(false, false), 0, 5),
       {"decode storage value", "Could not decode `CellState::terrain`", "Could not decode `Terrain`, variant doesn't exist"}},
      {"structure tag 2", with_byte(native_cell(false, false), 9, 2),
       {"decode storage value", "Could not decode `CellState::structure`", "invalid option tag 2"}},
      {"structure kind 7", with_byte(native_cell(true, false), 10, 7),
       {"decode storage value", "Could not decode `CellState::structure`", present,
        "Could not decode `StructureInfo::kind`", "Could not decode `StructureKind`, variant doesn't exist"}},
      {"unpaid since cut short", cut(native_cell(true, true), 31),
       {"decode storage value", "Could not decode `CellState::structure`", present,
        "Could not decode `StructureInfo::unpaid_since_block`", present, "not enough data: 8 bytes needed, 2 left"}},
      {"reserve cut short", cut(native_cell(true, false), 40),
       {"decode storage value", "Could not decode `CellState::structure`", present,
        "Could not decode `StructureInfo::maintenance_reserve`", "not enough data: 16 bytes needed, 11 left"}},
      {"structure tag missing", cut(native_cell(false, false), 9),
       {"decode storage value", "Could not decode `CellState::structure`", "could not read the option tag", kTooFew}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = decode_native_cell_value(c.value);
    ASSERT_FALSE(v);
    EXPECT_EQ(levels(v.error()), c.chain);
  }
  // The frontier owner starts at 7 (terrain 1, harvest block 4, tag 1, kind 1), so 12 bytes leave
  // 5 of its 20.
  auto owner = decode_frontier_cell_value(cut(frontier_cell(false), 12));
  ASSERT_FALSE(owner);
  EXPECT_EQ(levels(owner.error()),
            (std::vector<std::string>{"decode storage value", "Could not decode `CellState::structure`", present,
                                      "Could not decode `StructureInfo::owner`", "Could not decode `AccountId20.0`",
                                      "not enough data: 20 bytes needed, 5 left"}));
}

// This decoder works on a reader, and its errors start at the field, without the `decode storage
// value` level that the whole-value decoders put on top.
TEST(RelationRecord, DecodesSignedStandingAndFailsOnShortInput) {
  auto bytes = unhex("feffffff05000000");
  scale::Reader r(bytes);
  auto s = decode_relation_state(r);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->standing, -2);
  EXPECT_EQ(s->last_updated, 5u);
  // Seven bytes still hold the whole standing, so the second field fails with 3 of its 4 bytes.
  bytes.pop_back();
  scale::Reader r2(bytes);
  auto bad = decode_relation_state(r2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(levels(bad.error()), (std::vector<std::string>{"Could not decode `RelationState::last_updated`",
                                                            "not enough data: 4 bytes needed, 3 left"}));
}

TEST(Enumerations, TextFormsAndVariantBounds) {
  EXPECT_EQ(to_string(Terrain::Ruin), "Terrain::Ruin");
  EXPECT_EQ(to_string(StructureKind::Rampart), "StructureKind::Rampart");
  EXPECT_EQ(to_string(AgentStatus::Frozen), "AgentStatus::Frozen");
  // The same byte goes to three decoders because their bounds differ: 4 is a terrain and a
  // structure kind but lies outside Tier. Each gets a new reader, as decoding uses up the byte.
  auto four = unhex("04");
  scale::Reader r(four);
  EXPECT_EQ(*decode_terrain(r), Terrain::Ruin);
  scale::Reader r2(four);
  auto kind = decode_structure_kind(r2);
  ASSERT_TRUE(kind);
  EXPECT_EQ(*kind, StructureKind::Container);
  scale::Reader r3(four);
  auto tier = decode_tier(r3);
  ASSERT_FALSE(tier);
  EXPECT_EQ(tier.error().message(), "Could not decode `Tier`, variant doesn't exist");
  // An unknown variant is itself the root cause, so no further level lies below it.
  EXPECT_EQ(tier.error().cause(), nullptr);
}

}  // namespace
}  // namespace vorn::chain
