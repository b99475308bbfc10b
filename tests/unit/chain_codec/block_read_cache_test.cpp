/*
 * Exercises a cache of storage reads that is keyed by block hash and storage key and bounded by a
 * number of blocks and a number of bytes. The helpers derive hashes, keys and values from small
 * numbers, so what a lookup returns can be checked without a record of what was stored. Stores and
 * lookups carry a generation, which forget moves on when the chain is replaced; with an older
 * generation nothing is kept or answered.
 */
#include <gtest/gtest.h>

#include <functional>

#include "chain/block_read_cache.hpp"

namespace vorn::chain {
namespace {

using scale::Bytes;

// Pads to 64 digits after "0x", so hash(5) ends in "05"; the length holds for n from 0 to 99.
std::string hash(int n) { return "0x" + std::string(62, '0') + (n < 10 ? "0" : "") + std::to_string(n); }
Bytes key(std::uint8_t k) { return Bytes(32, k); }

// What a block keeps for key k: k bytes of k, none for k = 0.
std::optional<Bytes> value_for(std::uint8_t k) {
  // Stands for a key the block was asked for and has no value under, which the cache must remember
  // as an answer.
  if (k == 0) return std::nullopt;
  return Bytes(k, k);
}

// Keys and values are parallel lists: values[i] belongs to keys[i].
void put(BlockReadCache& c, int block, std::vector<std::uint8_t> ks, std::uint64_t generation = 0) {
  std::vector<Bytes> keys;
  std::vector<std::optional<Bytes>> values;
  for (std::uint8_t k : ks) {
    keys.push_back(key(k));
    values.push_back(value_for(k));
  }
  c.store(generation, hash(block), static_cast<std::uint64_t>(block), keys, values);
}

// The keys of `ks` the cache answers at the block, each checked against
// what was stored.
std::vector<std::uint8_t> known(BlockReadCache& c, int block, std::vector<std::uint8_t> ks,
                                std::uint64_t generation = 0) {
  std::vector<Bytes> keys;
  for (std::uint8_t k : ks) keys.push_back(key(k));
  std::vector<std::optional<Bytes>> out(keys.size());
  // Hits are written to `out` and the positions of the misses are returned. An absent value leaves
  // `out` empty just as a miss does, so only the returned list tells the two apart.
  const std::vector<std::size_t> missing = c.lookup(generation, hash(block), keys, out);
  std::vector<std::uint8_t> hits;
  std::size_t m = 0;
  for (std::size_t i = 0; i < ks.size(); ++i) {
    // One cursor walks the misses, which therefore must come in rising order. For keys {1, 2, 3}
    // and misses {0, 2}, only key 2 is a hit.
    if (m < missing.size() && missing[m] == i) {
      ++m;
      EXPECT_FALSE(out[i].has_value()) << "a missing key was filled";
      continue;
    }
    EXPECT_EQ(out[i], value_for(ks[i])) << int(ks[i]);
    hits.push_back(ks[i]);
  }
  return hits;
}

// Mirrors how the cache counts bytes: the key, the value and a fixed overhead for each entry.
// cost({1, 2}) is 33 + 34 = 67 plus two overheads.
std::size_t cost(std::vector<std::uint8_t> ks) {
  std::size_t n = 0;
  for (std::uint8_t k : ks) n += 32 + k + BlockReadCache::kEntryOverhead;
  return n;
}

TEST(BlockReadCache, KeepsWhatItReadWithinItsBounds) {
  struct Case {
    const char* name;
    ReadCacheBounds bounds;
    std::function<void(BlockReadCache&)> history;
    std::vector<std::string> blocks;  // kept, lowest-numbered first
    int at;                           // the block looked at
    std::vector<std::uint8_t> hits;   // of keys 0..4 there
  };
  const std::size_t two = cost({1, 2});
  const Case cases[] = {
      {"a block read is answered, an absent value too", {}, [](auto& c) { put(c, 5, {0, 1, 2}); },
       {hash(5)}, 5, {0, 1, 2}},
      {"never for a block it did not read", {}, [](auto& c) { put(c, 5, {0, 1, 2}); }, {hash(5)}, 6, {}},
      {"never for a key it did not read", {}, [](auto& c) { put(c, 5, {1}); }, {hash(5)}, 5, {1}},
      {"the block count bound drops the lowest numbers",
       {2, ReadCacheBounds::kBytes},
       [](auto& c) {
         put(c, 5, {1});
         put(c, 6, {1});
         put(c, 7, {1});
       },
       {hash(6), hash(7)}, 5, {}},
      {"a lagging reader's old block goes first, not the anchor",
       {2, ReadCacheBounds::kBytes},
       [](auto& c) {
         // Block 3 arrives last and has the lowest number, so it is the one dropped: age goes by
         // block number, not by time of storing.
         put(c, 7, {1});
         put(c, 8, {1});
         put(c, 3, {1});
       },
       {hash(7), hash(8)}, 8, {1}},
      {"the byte bound drops whole blocks",
       {8, two + cost({3})},
       [](auto& c) {
         put(c, 5, {1, 2});
         put(c, 6, {3});
         // Blocks 5 and 6 fill the bound exactly until now. Key 4 goes over it, and block 5 leaves
         // with both its keys.
         put(c, 6, {4});
       },
       {hash(6)}, 6, {3, 4}},
      {"one block over the byte bound is not kept", {8, two - 1}, [](auto& c) { put(c, 5, {1, 2}); }, {}, 5, {}},
      {"a bound of zero keeps nothing", ReadCacheBounds::none(), [](auto& c) { put(c, 5, {1}); }, {}, 5, {}},
      {"a replaced chain forgets everything",
       {},
       [](auto& c) {
         put(c, 5, {1, 2});
         c.forget(1);
       },
       {}, 5, {}},
      {"a read of the replaced chain that ends later is not kept",
       {},
       [](auto& c) {
         // The store below still carries generation 0 while the cache is at 1, so it is ignored.
         c.forget(1);
         put(c, 5, {1, 2}, 0);
       },
       {}, 5, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    BlockReadCache c(k.bounds);
    k.history(c);
    EXPECT_EQ(c.blocks(), k.blocks);
    EXPECT_LE(c.block_count(), k.bounds.blocks);
    EXPECT_LE(c.bytes(), k.bounds.bytes);
    // Asks with generation 0. After a forget that alone would give no hits, which is why the list
    // of blocks is checked as well.
    EXPECT_EQ(known(c, k.at, {0, 1, 2, 3, 4}), k.hits);
  }
}

TEST(BlockReadCache, CountsEachKeyOnceAndAnswersOnlyItsOwnChain) {
  BlockReadCache c;
  put(c, 5, {1, 2});
  put(c, 5, {2, 3});  // 2 again: the same answer, kept once
  EXPECT_EQ(c.bytes(), cost({1, 2, 3}));
  c.forget(1);
  EXPECT_EQ(c.bytes(), 0u);
  put(c, 5, {4}, 1);
  EXPECT_EQ(known(c, 5, {1, 2, 3, 4}, 1), (std::vector<std::uint8_t>{4}));
  EXPECT_EQ(known(c, 5, {1, 2, 3, 4}, 0), (std::vector<std::uint8_t>{}));  // a view of the old chain asks the node
}

}  // namespace
}  // namespace vorn::chain
