/*
 * Checks the ChaCha block function against known vectors, then the 12-round generator built on the
 * same keystream. The generator tests compare its 32-bit words with the expected blocks, its
 * 64-bit values with pairs of words, and its bounded draws with both a count of results and an
 * exact replay of the rejection rule. Apart from the last test, which seeds from the operating
 * system, all keys are fixed and the results repeat from run to run.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "control/chacha12.hpp"
#include "platform/json/json.hpp"

using namespace vorn;
using vorn::control::ChaCha12Rng;

namespace {

// Expects at least 64 hex digits, two for each key byte in order, so a key starting with c46e
// gives 0xc4 and then 0x6e.
std::array<std::uint8_t, 32> key_of(const std::string& hex) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return key;
}

// The IV bytes as the little-endian stream word.
std::uint64_t stream_of(const std::string& hex) {
  std::uint64_t v = 0;
  // Byte i moves up by 8 * i bits, so the first byte is the lowest: 0100000000000000 becomes 1,
  // and 1ada31d5cf688221 becomes 0x218268cfd531da1a.
  for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16)) << (8 * i);
  return v;
}

std::string hex(const std::array<std::uint8_t, 64>& block) {
  return json::hex_lower(std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
}

// One expected result: key and iv are hex text, and block0 and block1 are the 64-byte outputs for
// block counters 0 and 1.
struct Vector {
  const char* name;
  const char* key;
  const char* iv;
  int rounds;
  const char* block0;
  const char* block1;  // empty when only the first block is checked
};

// The published ChaCha test vectors with 256-bit keys (TC1 to TC4 and TC8
// at 12 rounds; TC1 at 8 and 20 rounds shows that the round count is used).
const Vector kVectors[] = {
    {"TC1 zero key and IV", "0000000000000000000000000000000000000000000000000000000000000000", "0000000000000000", 12,
     "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be",
     "0bd58841203e74fe86fc71338ce0173dc628ebb719bdcbcc151585214cc089b442258dcda14cf111c602b8971b8cc843e91e46ca905151c02744a6b017e69316"},
    {"TC2 one key bit", "0100000000000000000000000000000000000000000000000000000000000000", "0000000000000000", 12,
     "12056e595d56b0f6eef090f0cd25a20949248c2790525d0f930218ff0b4ddd10a6002239d9a454e29e107a7d06fefdfef0210feba044f9f29b1772c960dc29c0",
     "0c7366c5cbc604240e665eb02a69372a7af979b26fbb78092ac7c4b88029a7c854513bc217bbfc7d90432e308eba15afc65aeb48ef100d5601e6afba257117a9"},
    {"TC3 one IV bit", "0000000000000000000000000000000000000000000000000000000000000000", "0100000000000000", 12,
     "64b8bdf87b828c4b6dbaf7ef698de03df8b33f635714418f9836ade59be1296946c953a0f38ecffc9ecb98e81d5d99a5edfc8f9a0a45b9e41ef3b31f028f1d0f",
     "559db4a7f222c442fe23b9a2596a88285122ee4f1363896ea77ca150912ac723bff04b026a2f807e03b29c02077d7b06fc1ab9827c13c8013a6d83bd3b52a26f"},
    {"TC4 all bits set", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", "ffffffffffffffff", 12,
     "04bf88dae8e47a228fa47b7e6379434ba664a7d28f4dab84e5f8b464add20c3acaa69c5ab221a23a57eb5f345c96f4d1322d0a2ff7a9cd43401cd536639a615a",
     "5c9429b55ca3c1b55354559669a154aca46cd761c41ab8ace385363b95675f068e18db5a673c11291bd4187892a9a3a33514f3712b26c13026103298ed76bc9a"},
    {"TC8 random key and IV", "c46ec1b18ce8a878725a37e780dfb7351f68ed2e194c79fbc6aebee1a667975d", "1ada31d5cf688221", 12,
     "1482072784bc6d06b4e73bdc118bc0103c7976786ca918e06986aa251f7e9cc1b2749a0a16ee83b4242d2e99b08d7c20092b80bc466c87283b61b1b39d0ffbab",
     "d94b116bc1ebdb329b9e4f620db695544a8e3d9b68473d0c975a46ad966ed631e42aff530ad5eac7d8047adfa1e5113c91f3e3b883f1d189ac1c8fe07ba5a42b"},
    {"TC1 at 8 rounds", "0000000000000000000000000000000000000000000000000000000000000000", "0000000000000000", 8,
     "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42",
     ""},
    {"TC1 at 20 rounds", "0000000000000000000000000000000000000000000000000000000000000000", "0000000000000000", 20,
     "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586",
     ""},
};

}  // namespace

TEST(ChaCha, BlocksMatchPublishedVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    const auto key = key_of(v.key);
    EXPECT_EQ(hex(control::chacha_block(key, 0, stream_of(v.iv), v.rounds)), v.block0);
    // The 8 and 20 round entries carry no second block, so only counter 0 is compared for them.
    if (*v.block1 != '\0') {
      EXPECT_EQ(hex(control::chacha_block(key, 1, stream_of(v.iv), v.rounds)), v.block1);
    }
  }
}

TEST(ChaCha12Rng, WordsFollowTheKeystreamAcrossBlocks) {
  for (const Vector& v : kVectors) {
    // The generator has a fixed round count of 12, so entries for other counts cannot match it.
    if (v.rounds != 12) continue;
    SCOPED_TRACE(v.name);
    // One generator serves both blocks. After 16 words, or 64 bytes, it has to move on to counter
    // 1 by itself, without repeating or skipping a word.
    ChaCha12Rng rng(key_of(v.key), stream_of(v.iv));
    std::array<std::uint8_t, 64> got{};
    for (const char* expected : {v.block0, v.block1}) {
      for (std::size_t w = 0; w < 16; ++w) {
        const std::uint32_t word = rng.next_u32();
        // Writes each word low byte first, the order in which ChaCha lays out its keystream.
        for (std::size_t b = 0; b < 4; ++b) got[4 * w + b] = static_cast<std::uint8_t>(word >> (8 * b));
      }
      EXPECT_EQ(hex(got), expected);
    }
  }
}

TEST(ChaCha12Rng, U64TakesTwoWordsLowFirst) {
  // Both generators start from the same key, one read word by word and the other in pairs.
  ChaCha12Rng words(key_of(kVectors[0].key));
  ChaCha12Rng pairs(key_of(kVectors[0].key));
  // 40 pairs use 80 words, which is five blocks of 16.
  for (int i = 0; i < 40; ++i) {  // crosses a block boundary
    // The two draws are separate statements because their order matters; inside one expression the
    // compiler could evaluate either call first.
    const std::uint64_t lo = words.next_u32();
    const std::uint64_t hi = words.next_u32();
    EXPECT_EQ(pairs.next_u64(), lo | hi << 32);
  }
}

TEST(ChaCha12Rng, UniformChoiceIsUnbiasedAndInRange) {
  ChaCha12Rng rng(key_of(kVectors[4].key));
  // A bound of 1 leaves 0 as the single possible result.
  EXPECT_EQ(rng.uniform_below(1), 0u);
  std::map<std::uint32_t, int> counts;
  constexpr int kDraws = 40000;
  for (int i = 0; i < kDraws; ++i) ++counts[rng.uniform_below(3)];
  // A value that was not drawn would have no entry in the map, so the size shows that all three
  // occurred.
  ASSERT_EQ(counts.size(), 3u);
  for (const auto& [value, n] : counts) {
    EXPECT_LT(value, 3u);
    // Expected 13333; five standard deviations is about 470.
    EXPECT_NEAR(n, kDraws / 3, 500) << value;
  }
}

TEST(ChaCha12Rng, RejectsDrawsFromThePartialTopRange) {
  // With n = 3 * 2^30 the zone is exactly n, so any word at or above n must be
  // drawn again: every result is below n and equals the first word below n.
  constexpr std::uint32_t n = 3u << 30;
  // Reads the raw words of the same key, so the loop below can work out which word the other
  // generator should accept.
  ChaCha12Rng reference(key_of(kVectors[1].key));
  ChaCha12Rng rng(key_of(kVectors[1].key));
  int rejected = 0;
  for (int i = 0; i < 200; ++i) {
    std::uint32_t w = reference.next_u32();
    // About a quarter of all words are at or above n, so 200 results should need some 67 extra
    // draws.
    while (w >= n) {
      ++rejected;
      w = reference.next_u32();
    }
    // Equality checks the number of words used as well as the value: one draw too many or too few
    // would put the two generators out of step for the following rounds.
    EXPECT_EQ(rng.uniform_below(n), w);
  }
  // Makes sure the rejection path was really taken; without a rejected word the comparison would
  // prove little.
  EXPECT_GT(rejected, 0);
}

TEST(ChaCha12Rng, OsSeededGeneratorsDiffer) {
  auto a = ChaCha12Rng::from_os_random();
  auto b = ChaCha12Rng::from_os_random();
  // Seeding can fail, so both results are checked before they are dereferenced.
  ASSERT_TRUE(a && b);
  // Two independent 64-bit values are equal by chance once in 2^64, so a match would point to a
  // shared seed.
  EXPECT_NE(a->next_u64(), b->next_u64());
}
