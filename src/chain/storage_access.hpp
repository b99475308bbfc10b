#pragma once
// Constants by candidate names, the key forms of the readers, and the fixed
// layouts in which storage values are decoded. Nothing here reaches the
// chain: constants come from the metadata of an anchored view and values are
// the raw bytes a fetch returned.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "chain/game_types.hpp"
#include "chain/runtime_kind.hpp"
#include "platform/metadata/metadata.hpp"
#include "platform/metadata/storage.hpp"
#include "platform/scale/value.hpp"

namespace vorn::chain {

// The candidate loop under every constant reader: the first name whose
// constant exists and `decode` accepts wins; after the last one, its own
// failure is returned. `candidates` must not be empty.
template <typename T, typename Decode>
Result<T> read_first_constant(const metadata::Metadata& m, std::string_view pallet,
                              std::span<const std::string_view> candidates, Decode&& decode) {
  std::optional<Error> last;
  for (std::string_view name : candidates) {
    auto bytes = metadata::constant_bytes(m, pallet, name);
    if (!bytes) {
      last = std::move(bytes.error());
      continue;
    }
    auto v = decode(Bytes(bytes->begin(), bytes->end()));
    if (v) return *v;
    last = std::move(v.error());
  }
  return std::unexpected(std::move(*last));
}

// The first candidate whose constant exists and decodes wins; after the last
// one, its own failure is returned.
Result<u128> read_u128_constant(const metadata::Metadata& m, std::string_view pallet,
                                std::span<const std::string_view> candidates);
// A block count: 4 bytes under the frontier flavour, 8 under the native one.
Result<std::uint64_t> read_block_constant(const metadata::Metadata& m, RuntimeKind kind, std::string_view pallet,
                                          std::span<const std::string_view> candidates);

Result<u128> decode_constant_u128(Bytes bytes);
Result<std::uint64_t> decode_constant_u64(Bytes bytes);
Result<std::uint32_t> decode_constant_u32(Bytes bytes);

// Key values of the readers.
scale::Value agent_id_key(std::uint64_t id);
// The two coordinates as unsigned values of their 32-bit patterns.
scale::Value cell_storage_key(std::int32_t x, std::int32_t y);
scale::Value account_key(std::span<const std::uint8_t> account);

Result<u128> decode_u128_value(Bytes value);
Result<std::uint64_t> decode_u64_value(Bytes value);
Result<std::uint32_t> decode_u32_value(Bytes value);
Result<std::uint16_t> decode_u16_value(Bytes value);
Result<std::vector<std::uint64_t>> decode_agents_by_cell(Bytes value);
Result<RelationState> decode_relation_state_value(Bytes value);

// What a fetch-or-default answers: the fetched bytes, or the default that the
// entry declares, with the entry's value type either way.
struct StorageValue {
  Bytes bytes;
  metadata::TypeId type = 0;
};
Result<StorageValue> value_or_default(const metadata::Metadata& m, std::string_view pallet, std::string_view item,
                                      std::optional<Bytes> fetched);

}  // namespace vorn::chain
