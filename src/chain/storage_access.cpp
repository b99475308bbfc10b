/*
 * Turns raw metadata constants and fetched storage bytes into typed values, and builds the key
 * values for storage lookups. The fixed-width decoders share one helper that runs a reader and
 * labels its failure, so an error tells whether a constant or a storage value was being decoded.
 * Constant readers pass such a decoder to the candidate loop in the header. No state is kept
 * between calls.
 */
#include "chain/storage_access.hpp"

#include <fmt/format.h>

#include "platform/metadata/storage.hpp"

namespace vorn::chain {

using scale::Reader;
using scale::Value;

namespace {

// Runs `read` once over the bytes and converts its result to T; a failure keeps its cause and
// gains `context`. `bytes` is a by-value parameter, so it outlives the reader working on it.
template <typename T, typename F>
Result<T> decode_with(Bytes bytes, F&& read, std::string_view context) {
  Reader r(bytes);
  auto v = read(r);
  if (!v) return std::unexpected(std::move(v.error()).context(std::string(context)));
  return static_cast<T>(*v);
}

template <typename T, typename Decode>
Result<T> read_candidates(const metadata::Metadata& m, std::string_view pallet,
                          std::span<const std::string_view> candidates, Decode&& decode) {
  // The candidate loop dereferences its last error once the names run out, and with no names there
  // would be none, so an empty list has to stop here.
  if (candidates.empty()) return std::unexpected(Error(fmt::format("missing constant candidates for {}", pallet)));
  return read_first_constant<T>(m, pallet, candidates, std::forward<Decode>(decode));
}

}  // namespace

Result<u128> decode_constant_u128(Bytes bytes) {
  return decode_with<u128>(std::move(bytes), [](Reader& r) { return r.u128_le(); }, "decode constant value");
}
Result<std::uint64_t> decode_constant_u64(Bytes bytes) {
  return decode_with<std::uint64_t>(std::move(bytes), [](Reader& r) { return r.u64(); }, "decode constant value");
}
Result<std::uint32_t> decode_constant_u32(Bytes bytes) {
  return decode_with<std::uint32_t>(std::move(bytes), [](Reader& r) { return r.u32(); }, "decode constant value");
}

Result<u128> read_u128_constant(const metadata::Metadata& m, std::string_view pallet,
                                std::span<const std::string_view> candidates) {
  return read_candidates<u128>(m, pallet, candidates, decode_constant_u128);
}

Result<std::uint64_t> read_block_constant(const metadata::Metadata& m, RuntimeKind kind, std::string_view pallet,
                                          std::span<const std::string_view> candidates) {
  // The width follows the runtime kind, and the 32-bit count is widened to 64 bits. A decode
  // failure here makes the loop try the next name.
  return read_candidates<std::uint64_t>(m, pallet, candidates, [kind](Bytes b) -> Result<std::uint64_t> {
    if (kind == RuntimeKind::Frontier) {
      auto v = decode_constant_u32(std::move(b));
      if (!v) return std::unexpected(std::move(v.error()));
      return *v;
    }
    return decode_constant_u64(std::move(b));
  });
}

Value agent_id_key(std::uint64_t id) { return Value::uint(id); }

Value cell_storage_key(std::int32_t x, std::int32_t y) {
  // Casting to 32 bits first keeps negative coordinates within 32 bits: (-1, 2) becomes
  // (4294967295, 2), whereas widening -1 directly would set the higher bits too.
  return Value::unnamed({Value::uint(static_cast<std::uint32_t>(x)), Value::uint(static_cast<std::uint32_t>(y))});
}

Value account_key(std::span<const std::uint8_t> account) {
  std::vector<Value> bytes;
  bytes.reserve(account.size());
  // One unsigned value per byte, in order, so 20-byte and 32-byte accounts both fit.
  for (auto b : account) bytes.push_back(Value::uint(b));
  return Value::unnamed(std::move(bytes));
}

Result<u128> decode_u128_value(Bytes value) {
  return decode_with<u128>(std::move(value), [](Reader& r) { return r.u128_le(); }, "decode storage value");
}
Result<std::uint64_t> decode_u64_value(Bytes value) {
  return decode_with<std::uint64_t>(std::move(value), [](Reader& r) { return r.u64(); }, "decode storage value");
}
Result<std::uint32_t> decode_u32_value(Bytes value) {
  return decode_with<std::uint32_t>(std::move(value), [](Reader& r) { return r.u32(); }, "decode storage value");
}
Result<std::uint16_t> decode_u16_value(Bytes value) {
  return decode_with<std::uint16_t>(std::move(value), [](Reader& r) { return r.u16(); }, "decode storage value");
}

Result<std::vector<std::uint64_t>> decode_agents_by_cell(Bytes value) {
  Reader r(value);
  // A count precedes the ids, each 8 bytes wide. Zero gives an empty list; one unreadable id fails
  // the whole value.
  auto n = r.count(8);
  if (!n) return std::unexpected(std::move(n.error()).context("decode storage value"));
  std::vector<std::uint64_t> ids;
  ids.reserve(*n);
  for (std::size_t i = 0; i < *n; ++i) {
    auto id = r.u64();
    if (!id) return std::unexpected(std::move(id.error()).context("decode storage value"));
    ids.push_back(*id);
  }
  return ids;
}

Result<RelationState> decode_relation_state_value(Bytes value) {
  return decode_with<RelationState>(std::move(value), decode_relation_state, "decode storage value");
}

Result<StorageValue> value_or_default(const metadata::Metadata& m, std::string_view pallet, std::string_view item,
                                      std::optional<Bytes> fetched) {
  // Present but empty bytes still count as fetched. The entry is looked up for its type, so an
  // unknown item fails even with bytes in hand.
  if (fetched) {
    auto entry = metadata::find_storage_entry(m, pallet, item);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return StorageValue{std::move(*fetched), (*entry)->value};
  }
  auto d = metadata::storage_default(m, pallet, item);
  if (!d) return std::unexpected(std::move(d.error()));
  return StorageValue{Bytes(d->bytes.begin(), d->bytes.end()), d->type};
}

}  // namespace vorn::chain
