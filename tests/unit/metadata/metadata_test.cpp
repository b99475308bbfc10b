/*
 * Decodes real metadata fixtures of versions 14, 15 and 16 and checks what callers later look up
 * in them: pallets, calls, storage entries, constants and extrinsic details. Damaged copies of the
 * same bytes must be refused with an error. The decoded Metadata then feeds the storage key,
 * constant and default lookups, whose output is compared with stored keys or fixed hex. load() is
 * the common entry point, while tests about decoding itself call decode_metadata directly so that
 * they can inspect the failure.
 */
#include "platform/metadata/metadata.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/metadata/codec.hpp"
#include "platform/metadata/storage.hpp"
#include "support/scale_test_util.hpp"

namespace vorn::metadata {
namespace {

using test::hex;
using test::read_fixture;

// A decoding failure is thrown with its full error chain, because a helper that returns a value
// cannot use the ASSERT macros; the framework reports the exception as a failure of the calling
// test.
Metadata load(const std::string& name) {
  auto bytes = read_fixture("metadata/" + name + ".scale");
  auto m = decode_metadata(bytes);
  if (!m) throw std::runtime_error(m.error().chain());
  return std::move(*m);
}

// Holds what differs between the fixtures. The call name is one such point: it appears as r#move
// in the native ones and as move in the frontier ones.
struct FixtureCase {
  const char* name;
  std::uint8_t version;
  std::vector<std::uint8_t> extrinsic_versions;
  const char* move_call;
  std::size_t extensions;
};

TEST(Metadata, DecodesEveryFixture) {
  const FixtureCase cases[] = {
      {"native_v14", 14, {4}, "r#move", 9},
      {"frontier_v15", 15, {4}, "move", 9},
      {"native_v16", 16, {5}, "r#move", 10},
      {"frontier_v16", 16, {5}, "move", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata m = load(c.name);
    EXPECT_EQ(m.version, c.version);
    EXPECT_EQ(m.extrinsic.versions, c.extrinsic_versions);
    // Stops here on a wrong count, so back() on the next line never meets an empty list.
    ASSERT_EQ(m.extrinsic.extensions.size(), c.extensions);
    EXPECT_EQ(m.extrinsic.extensions.back().identifier, "CheckMetadataHash");
    // The three type ids must be filled in whatever the metadata version.
    ASSERT_TRUE(m.extrinsic.address && m.extrinsic.call && m.extrinsic.signature);

    const Pallet* action = m.pallet("Action");
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->index, 22);
    ASSERT_TRUE(action->calls);
    const Type* calls = m.types.get(*action->calls);
    ASSERT_NE(calls, nullptr);
    const VariantDef* mv = calls->variant(c.move_call);
    ASSERT_NE(mv, nullptr);
    EXPECT_EQ(mv->index, 0);
    ASSERT_EQ(mv->fields.size(), 2u);
    EXPECT_EQ(mv->fields[0].name.value_or(""), "agent_id");

    const Pallet* agent = m.pallet("Agent");
    ASSERT_NE(agent, nullptr);
    const StorageEntry* agents = agent->storage_entry("Agents");
    ASSERT_NE(agents, nullptr);
    EXPECT_TRUE(agents->is_map);
    EXPECT_EQ(agents->modifier, StorageModifier::Optional);
    ASSERT_EQ(agents->hashers.size(), 1u);
    EXPECT_EQ(agents->hashers[0], StorageHasher::Blake2_128Concat);
    const StorageEntry* next = agent->storage_entry("NextAgentId");
    ASSERT_NE(next, nullptr);
    EXPECT_FALSE(next->is_map);
    EXPECT_EQ(next->modifier, StorageModifier::Default);
    // The default is kept as encoded bytes: the number 1 in eight little-endian bytes.
    EXPECT_EQ(hex(next->default_bytes), "0100000000000000");
    const Constant* cost = action->constant("MoveCostBase");
    ASSERT_NE(cost, nullptr);
    EXPECT_EQ(cost->value.size(), 16u);
    EXPECT_EQ(agent->constant("Nope"), nullptr);
    // These checks apply to version 16 alone. Extensions are also listed per extension version
    // there, and version 0 must have as many as the flat list.
    if (c.version == 16) {
      const Pallet* system = m.pallet("System");
      ASSERT_EQ(system->associated_types.size(), 1u);
      EXPECT_EQ(system->associated_types[0].name, "Hashing");
      ASSERT_EQ(m.extrinsic.extensions_by_version.count(0), 1u);
      EXPECT_EQ(m.extrinsic.extensions_by_version.at(0).size(), c.extensions);
    }
  }
}

// Runtime calls return metadata as a byte string, or as an optional one, so the decoder has to
// accept a length prefix, with or without a leading 01 for a present value, as well as the bare
// bytes.
TEST(Metadata, AcceptsTheRuntimeCallsByteStringWrapping) {
  auto bare = read_fixture("metadata/native_v14.scale");
  scale::Writer w;
  w.byte_string(bare);
  EXPECT_TRUE(decode_metadata(w.data()));
  scale::Writer opt;
  opt.u8(1);
  opt.byte_string(bare);
  EXPECT_TRUE(decode_metadata(opt.data()));
}

TEST(Metadata, EveryTruncationFailsCleanly) {
  for (const char* name : {"native_v14", "frontier_v15", "native_v16"}) {
    // Cut lengths run from 0 to one short of the full size. The last jump of 41 starts no later
    // than size - 64 and so lands no later than size - 23, which means the final 23 lengths are
    // tried one by one.
    auto bytes = read_fixture(std::string("metadata/") + name + ".scale");
    // Every cut of the first bytes, then every 41st, then the last ones.
    for (std::size_t n = 0; n < bytes.size(); n += (n < 256 || n + 64 > bytes.size()) ? 1 : 41) {
      auto m = decode_metadata(ByteView(bytes.data(), n));
      EXPECT_FALSE(m) << name << " cut at " << n;
    }
  }
}

TEST(Metadata, RefusesBadMagicVersionAndDanglingTypes) {
  auto bytes = read_fixture("metadata/native_v14.scale");
  auto bad_magic = bytes;
  bad_magic[0] = 'x';
  EXPECT_FALSE(decode_metadata(bad_magic));
  auto old = bytes;
  // Byte 4, right after the four magic bytes, is the version.
  old[4] = 13;
  auto r = decode_metadata(old);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported metadata version 13");
  auto bad_id = bytes;
  // The first type id follows the magic, the version and the registry count.
  std::size_t first_id = 4 + 1 + ((bytes[5] & 3) != 0 ? 2 : 1);
  // 04 is the compact form of 1, but the first registry entry stands at position 0, so its id no
  // longer matches its place.
  bad_id[first_id] = 0x04;
  EXPECT_FALSE(decode_metadata(bad_id));
}

// Empty pieces are kept: "a b c  d" split at spaces gives five parts with the fourth empty. An
// empty input gives one empty piece, not none.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

TEST(StorageKeys, MatchTheIndependentCodecForEveryHasher) {
  auto text = read_fixture("metadata/storage_keys.txt");
  std::istringstream in(std::string(text.begin(), text.end()));
  std::string line;
  // Keeps each decoded fixture, since many lines may name the same one and decoding is needed only
  // once.
  std::map<std::string, Metadata> metas;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto parts = split(line, ' ');
    // The five parts are fixture, pallet, entry, key arguments and expected key. An entry without
    // keys leaves the fourth part empty, so two spaces stand next to each other.
    ASSERT_EQ(parts.size(), 5u) << line;
    if (!metas.count(parts[0])) metas.emplace(parts[0], load(parts[0]));
    std::vector<Value> keys;
    // Without this test, split would yield one empty piece and stoull would throw on it.
    if (!parts[3].empty()) {
      for (const auto& arg : split(parts[3], ',')) {
        // A comma separates keys and a colon joins the elements of one key: 3,4 gives two values,
        // 3:4 gives a single tuple of two.
        auto elems = split(arg, ':');
        if (elems.size() == 1) {
          keys.push_back(Value::uint(std::stoull(arg)));
        } else {
          std::vector<Value> tuple;
          for (const auto& e : elems) tuple.push_back(Value::uint(std::stoull(e)));
          keys.push_back(Value::unnamed(std::move(tuple)));
        }
      }
    }
    auto key = storage_key(metas.at(parts[0]), parts[1], parts[2], keys);
    ASSERT_TRUE(key) << line << ": " << key.error().chain();
    EXPECT_EQ("0x" + hex(*key), parts[4]) << line;
    ++checked;
  }
  // Guards against a pass on an empty or shortened list, where the loop would check little or
  // nothing.
  EXPECT_GE(checked, 40);
}

TEST(StorageKeys, SplitsOneCompositeOverSeveralHashersAndBuildsPartialKeys) {
  Metadata m = load("native_v14");
  std::vector<Value> two = {Value::uint(3), Value::uint(4)};
  // One tuple key has to be spread over the entry's two hashers and give the same bytes as two
  // separate keys.
  std::vector<Value> one = {Value::unnamed({Value::uint(3), Value::uint(4)})};
  auto a = storage_key(m, "Relations", "PairStanding", two);
  auto b = storage_key(m, "Relations", "PairStanding", one);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  std::vector<Value> first = {Value::uint(3)};
  auto partial = storage_key(m, "Relations", "PairStanding", first);
  ASSERT_TRUE(partial);
  // 32 bytes for the hashed pallet and entry names, then a 16-byte hash followed by the 8 bytes of
  // the key itself.
  EXPECT_EQ(partial->size(), 32u + 16u + 8u);
  // A partial key must be a true prefix of the full one, otherwise it could not be used to walk
  // the entries below the first key.
  EXPECT_TRUE(std::equal(partial->begin(), partial->end(), a->begin()));
}

TEST(StorageKeys, ReportsLookupAndEncodingFailures) {
  Metadata m = load("native_v14");
  std::vector<Value> none;
  auto p = storage_key(m, "Nope", "Agents", none);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "pallet Nope not found in the metadata");
  auto e = storage_key(m, "Agent", "Nope", none);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "storage entry Agent.Nope not found in the metadata");
  std::vector<Value> too_big = {Value::uint(~scale::u128{0})};
  auto big = storage_key(m, "Agent", "Agents", too_big);
  ASSERT_FALSE(big);
  // message() gives the outermost context only, with the key's position counted from 0; the cause
  // is further down the chain.
  EXPECT_EQ(big.error().message(), "encode key 0 of Agent.Agents");
  std::vector<Value> three = {Value::uint(1), Value::uint(2), Value::uint(3)};
  EXPECT_FALSE(storage_key(m, "Relations", "PairStanding", three));
}

TEST(Constants, LookUpRawBytesAndDefaults) {
  Metadata m = load("frontier_v15");
  auto c = constant_bytes(m, "Agent", "HeartbeatInterval");
  ASSERT_TRUE(c);
  // c8 is 200, stored as a little-endian u32.
  EXPECT_EQ(hex(*c), "c8000000");
  auto missing = constant_bytes(m, "Agent", "Nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "constant Agent.Nope not found in the metadata");
  auto d = storage_default(m, "Epoch", "EpochStartBlock");
  ASSERT_TRUE(d);
  EXPECT_EQ(hex(d->bytes), "00000000");
  // The default comes with its type id, which is what a caller needs to decode the bytes.
  const Type* t = m.types.get(d->type);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->def.primitive, Primitive::U32);
  // Agents is an optional entry, so absence has no substitute value and the lookup reports an
  // error instead of empty bytes.
  auto none = storage_default(m, "Agent", "Agents");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "storage entry Agent.Agents declares no default");
}

}  // namespace
}  // namespace vorn::metadata
