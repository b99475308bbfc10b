/*
 * Answers storage reads by exact key under a block hash, for one chain generation at a time.
 * lookup hands back the indexes it could not fill, and store files the node's answers through
 * block_for and put before evict trims the cache to its bounds. The public methods defined here
 * take mutex_ (store_one by way of store), while block_for, put and evict expect it held. bytes_
 * must stay the sum of the byte counts of the blocks kept.
 */
#include "chain/block_read_cache.hpp"

#include <algorithm>

namespace vorn::chain {

namespace {

std::string_view as_text(const scale::Bytes& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

std::vector<std::size_t> BlockReadCache::lookup(std::uint64_t generation, const std::string& block_hash,
                                                std::span<const scale::Bytes> keys,
                                                std::span<std::optional<scale::Bytes>> out) {
  std::vector<std::size_t> missing;
  std::lock_guard lock(mutex_);
  const Block* b = nullptr;
  if (generation == generation_) {
    if (auto it = by_hash_.find(block_hash); it != by_hash_.end()) b = &it->second;
  }
  if (b == nullptr) {
    missing.resize(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) missing[i] = i;
    return missing;
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto it = b->values.find(as_text(keys[i]));
    if (it == b->values.end()) {
      missing.push_back(i);
    } else {
      // A stored nullopt is a hit too: the key is known to be absent, so the slot is empty and its
      // index is not among the missing.
      out[i] = it->second;
    }
  }
  return missing;
}

BlockReadCache::Block* BlockReadCache::block_for(const std::string& hash, std::uint64_t number) {
  auto it = by_hash_.find(hash);
  if (it == by_hash_.end()) {
    it = by_hash_.emplace(hash, Block{}).first;
    it->second.number = number;
    it->second.order = next_order_++;
  }
  return &it->second;
}

void BlockReadCache::put(Block& b, const scale::Bytes& key, const std::optional<scale::Bytes>& value) {
  auto [it, fresh] = b.values.try_emplace(std::string(as_text(key)), value);
  if (!fresh) return;  // the same block answers the same key the same way
  // A 32-byte key with a 16-byte value costs 32 + 16 + 96 = 144, and the same key known absent
  // 128. Both counters grow alike, so evict can later take the block's whole share off the total.
  const std::size_t cost = key.size() + (value ? value->size() : 0) + kEntryOverhead;
  b.bytes += cost;
  bytes_ += cost;
}

void BlockReadCache::store(std::uint64_t generation, const std::string& block_hash, std::uint64_t block_number,
                           std::span<const scale::Bytes> keys, std::span<const std::optional<scale::Bytes>> values) {
  if (!enabled() || keys.empty() || block_hash.empty()) return;
  std::lock_guard lock(mutex_);
  if (generation != generation_) return;
  Block* b = block_for(block_hash, block_number);
  for (std::size_t i = 0; i < keys.size() && i < values.size(); ++i) put(*b, keys[i], values[i]);
  evict();
}

void BlockReadCache::store_one(std::uint64_t generation, const std::string& block_hash, std::uint64_t block_number,
                               const scale::Bytes& key, const std::optional<scale::Bytes>& value) {
  store(generation, block_hash, block_number, std::span<const scale::Bytes>(&key, 1),
        std::span<const std::optional<scale::Bytes>>(&value, 1));
}

// Runs after the insertion, so the block just stored can be the one to go: with room for 4 and
// blocks 10 to 13 kept, storing block 5 drops block 5 again. A pointer from block_for must not be
// used after this.
void BlockReadCache::evict() {
  while (!by_hash_.empty() && (by_hash_.size() > bounds_.blocks || bytes_ > bounds_.bytes)) {
    auto oldest = std::min_element(by_hash_.begin(), by_hash_.end(), [](const auto& a, const auto& b) {
      return std::pair(a.second.number, a.second.order) < std::pair(b.second.number, b.second.order);
    });
    bytes_ -= oldest->second.bytes;
    by_hash_.erase(oldest);
  }
}

// The generation changes under the same lock that empties the map, so a store still carrying the
// old one finds the mismatch and adds nothing.
void BlockReadCache::forget(std::uint64_t new_generation) {
  std::lock_guard lock(mutex_);
  generation_ = new_generation;
  by_hash_.clear();
  bytes_ = 0;
}

std::size_t BlockReadCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::size_t BlockReadCache::block_count() const {
  std::lock_guard lock(mutex_);
  return by_hash_.size();
}

std::vector<std::string> BlockReadCache::blocks() const {
  std::lock_guard lock(mutex_);
  std::vector<const std::pair<const std::string, Block>*> all;
  for (const auto& e : by_hash_) all.push_back(&e);
  std::sort(all.begin(), all.end(), [](const auto* a, const auto* b) {
    return std::pair(a->second.number, a->second.order) < std::pair(b->second.number, b->second.order);
  });
  std::vector<std::string> out;
  for (const auto* e : all) out.push_back(e->first);
  return out;
}

}  // namespace vorn::chain
