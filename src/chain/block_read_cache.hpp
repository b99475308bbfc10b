#pragma once
// Storage values read at finalized blocks, kept per block hash: the state of
// a finalized block never changes, so a key read once at a block (present or
// absent) is answered again without asking the node.
//
// The chain client owns the one cache of a connection and alone changes it:
// it stores what the node answered at a view's block and forgets everything
// when it finds the node's chain replaced (a node started again from genesis
// gives block n the same hash with another state). Nothing else writes here.
// Reads of the best block or of any block not known finalized never come in.
//
// Bounded by a number of blocks and a number of bytes; whole blocks go, the
// lowest-numbered first, so a lagging reader of old blocks never pushes out
// the current anchor. A bound of zero blocks keeps nothing.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/scale/scale.hpp"

namespace vorn::chain {

struct ReadCacheBounds {
  // The last few anchors: the current block, the one or two before it that
  // reads begun a moment ago still use, and a submission's block.
  static constexpr std::size_t kBlocks = 4;
  static constexpr std::size_t kBytes = std::size_t{16} << 20;

  std::size_t blocks = kBlocks;
  std::size_t bytes = kBytes;

  static constexpr ReadCacheBounds none() { return ReadCacheBounds{0, 0}; }
};

class BlockReadCache {
 public:
  // What one entry costs beyond its key and value bytes, roughly: the node of
  // the map and the two vectors.
  static constexpr std::size_t kEntryOverhead = 96;

  explicit BlockReadCache(ReadCacheBounds bounds = {}) : bounds_(bounds) {}

  bool enabled() const { return bounds_.blocks != 0 && bounds_.bytes != 0; }

  // Fills `out[i]` for each key known at the block of chain `generation`
  // and returns the indexes of the others, in order. `out` has one slot per
  // key.
  std::vector<std::size_t> lookup(std::uint64_t generation, const std::string& block_hash,
                                  std::span<const scale::Bytes> keys, std::span<std::optional<scale::Bytes>> out);
  // Keeps what the node answered for `keys` at that block; ignored when the
  // chain generation has moved on since the read began.
  void store(std::uint64_t generation, const std::string& block_hash, std::uint64_t block_number,
             std::span<const scale::Bytes> keys, std::span<const std::optional<scale::Bytes>> values);
  void store_one(std::uint64_t generation, const std::string& block_hash, std::uint64_t block_number,
                 const scale::Bytes& key, const std::optional<scale::Bytes>& value);
  // The node's chain was replaced: nothing kept holds, and reads of the old
  // generation still under way are not kept either.
  void forget(std::uint64_t new_generation);

  std::size_t bytes() const;
  std::size_t block_count() const;
  // The hashes of the blocks kept, lowest-numbered first.
  std::vector<std::string> blocks() const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Block {
    std::uint64_t number = 0;
    std::uint64_t order = 0;  // among blocks of one number, the first stored first
    std::size_t bytes = 0;
    // By the key's bytes as text, so a lookup needs no copy of the key.
    std::unordered_map<std::string, std::optional<scale::Bytes>, KeyHash, std::equal_to<>> values;
  };

  void put(Block& b, const scale::Bytes& key, const std::optional<scale::Bytes>& value);
  Block* block_for(const std::string& hash, std::uint64_t number);
  void evict();

  const ReadCacheBounds bounds_;
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::uint64_t next_order_ = 0;
  std::size_t bytes_ = 0;
  std::map<std::string, Block, std::less<>> by_hash_;
};

}  // namespace vorn::chain
