#pragma once
// Storage keys and constants by pallet and item name, against the metadata.

#include <array>
#include <span>
#include <string_view>

#include "platform/metadata/codec.hpp"
#include "platform/metadata/metadata.hpp"

namespace vorn::metadata {

std::array<std::uint8_t, 16> twox128(ByteView data);
std::array<std::uint8_t, 32> twox256(ByteView data);
std::array<std::uint8_t, 8> twox64(ByteView data);

// Appends the hashed form of an encoded key to `out`.
void apply_hasher(StorageHasher h, ByteView encoded_key, Bytes& out);

// twox128(pallet prefix) ++ twox128(item name).
Bytes storage_prefix(std::string_view pallet_prefix, std::string_view item);

// The lookup errors of the chain client: a pallet, entry or constant that the
// metadata does not hold.
Result<const Pallet*> find_pallet(const Metadata& m, std::string_view pallet);
Result<const StorageEntry*> find_storage_entry(const Metadata& m, std::string_view pallet, std::string_view item);

// The full key of a storage item: the prefix, then each key value encoded by
// its key type and hashed by its hasher. An item with several hashers takes
// one value per hasher, or a single unnamed composite holding them all; fewer
// values than hashers give the prefix of a partial key.
Result<Bytes> storage_key(const Metadata& m, std::string_view pallet, std::string_view item,
                          std::span<const Value> keys);

// A constant's raw SCALE bytes from the metadata.
Result<ByteView> constant_bytes(const Metadata& m, std::string_view pallet, std::string_view name);

// The default that an entry declares, with its value type, for a fetch that
// found nothing: only entries with the Default modifier declare one.
struct StorageDefault {
  ByteView bytes;
  TypeId type = 0;
};
Result<StorageDefault> storage_default(const Metadata& m, std::string_view pallet, std::string_view item);

}  // namespace vorn::metadata
