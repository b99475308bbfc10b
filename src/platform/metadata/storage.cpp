/*
 * Turns pallet and item names into raw storage keys, and finds constants and declared defaults,
 * against a given Metadata. A key starts with the 32 bytes of storage_prefix; storage_key then
 * encodes each key value by its type and has apply_hasher append the hashed form to the same
 * buffer. The lookups by name go through find_pallet, and a missing name comes back as an Error
 * rather than a null pointer. No state is kept between calls.
 */
#include "platform/metadata/storage.hpp"

#include <fmt/format.h>
#include <sodium.h>
#include <xxhash.h>

namespace vorn::metadata {

namespace {
// Lowest byte first, whatever the byte order of the host: 0x0102 is stored as 02 01 and six zero
// bytes. `out` needs room for 8 bytes.
void put_le64(std::uint64_t v, std::uint8_t* out) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Joins N / 8 runs of XXH64 over the same data, seeded 0, 1 and so on: N = 16 uses seeds 0 and 1,
// N = 32 seeds 0 to 3. N must be a multiple of 8, or the last bytes stay zero.
template <std::size_t N>
std::array<std::uint8_t, N> twox(ByteView data) {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N / 8; ++i) put_le64(XXH64(data.data(), data.size(), i), out.data() + 8 * i);
  return out;
}

// The output length is an input of BLAKE2b itself, so the 16-byte digest is not the first half of
// the 32-byte one.
template <std::size_t N>
std::array<std::uint8_t, N> blake2b(ByteView data) {
  std::array<std::uint8_t, N> out{};
  // BLAKE2b with an output length of N and no key never fails.
  crypto_generichash(out.data(), N, data.data(), data.size(), nullptr, 0);
  return out;
}
}  // namespace

std::array<std::uint8_t, 16> twox128(ByteView data) { return twox<16>(data); }
std::array<std::uint8_t, 32> twox256(ByteView data) { return twox<32>(data); }
std::array<std::uint8_t, 8> twox64(ByteView data) { return twox<8>(data); }

void apply_hasher(StorageHasher h, ByteView key, Bytes& out) {
  auto append = [&out](const auto& a) { out.insert(out.end(), a.begin(), a.end()); };
  switch (h) {
    case StorageHasher::Blake2_128:
      append(blake2b<16>(key));
      break;
    case StorageHasher::Blake2_256:
      append(blake2b<32>(key));
      break;
    // The Concat hashers put the encoded key in the clear behind its hash: a 4-byte key adds 16 +
    // 4 = 20 bytes here and 8 + 4 = 12 under Twox64Concat.
    case StorageHasher::Blake2_128Concat:
      append(blake2b<16>(key));
      append(key);
      break;
    case StorageHasher::Twox128:
      append(twox<16>(key));
      break;
    case StorageHasher::Twox256:
      append(twox<32>(key));
      break;
    case StorageHasher::Twox64Concat:
      append(twox<8>(key));
      append(key);
      break;
    case StorageHasher::Identity:
      append(key);
      break;
  }
}

Bytes storage_prefix(std::string_view pallet_prefix, std::string_view item) {
  Bytes out;
  out.reserve(32);
  auto a = twox128(scale::as_bytes(pallet_prefix));
  auto b = twox128(scale::as_bytes(item));
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Result<const Pallet*> find_pallet(const Metadata& m, std::string_view pallet) {
  const Pallet* p = m.pallet(pallet);
  if (p == nullptr) return std::unexpected(Error(fmt::format("pallet {} not found in the metadata", pallet)));
  return p;
}

Result<const StorageEntry*> find_storage_entry(const Metadata& m, std::string_view pallet, std::string_view item) {
  auto p = find_pallet(m, pallet);
  if (!p) return std::unexpected(std::move(p.error()));
  const StorageEntry* e = (*p)->storage_entry(item);
  if (e == nullptr) return std::unexpected(Error(fmt::format("storage entry {}.{} not found in the metadata", pallet, item)));
  return e;
}

Result<Bytes> storage_key(const Metadata& m, std::string_view pallet, std::string_view item, std::span<const Value> keys) {
  auto p = find_pallet(m, pallet);
  if (!p) return std::unexpected(std::move(p.error()));
  const StorageEntry* e = (*p)->storage_entry(item);
  if (e == nullptr) return std::unexpected(Error(fmt::format("storage entry {}.{} not found in the metadata", pallet, item)));
  // The prefix a pallet declares can differ from its name; the name only stands in when none is
  // declared.
  Bytes out = storage_prefix((*p)->storage_prefix.value_or((*p)->name), e->name);
  const std::size_t hashers = e->hashers.size();
  // This bound keeps the index of the loop below inside both `hashers` and `key_types`.
  if (keys.size() > hashers) {
    return std::unexpected(Error(fmt::format("storage entry {}.{} takes {} keys, got {}", pallet, item, hashers, keys.size())));
  }
  // An entry without hashers also ends here, so its key type is never looked up.
  if (keys.empty()) return out;

  // The key types, one per hasher.
  std::vector<TypeId> key_types;
  // A lone hasher covers the whole key, even when its type is a tuple; only several hashers split
  // the tuple into one type each.
  if (hashers == 1) {
    key_types.push_back(e->key);
  } else {
    const Type* t = m.types.get(e->key);
    if (t == nullptr || t->def.kind != TypeDef::Kind::Tuple || t->def.tuple.size() != hashers) {
      return std::unexpected(Error(fmt::format("storage entry {}.{} has {} hashers but no matching key tuple", pallet, item, hashers)));
    }
    key_types = t->def.tuple;
  }

  std::span<const Value> values = keys;
  // With two hashers, a single unnamed composite of two values is spread into one value per
  // hasher. A composite of any other size stays whole, as the first value of a partial key.
  if (hashers > 1 && keys.size() == 1 && keys[0].kind() == Value::Kind::Composite &&
      keys[0].as_composite().names.empty() && keys[0].as_composite().values.size() == hashers) {
    values = keys[0].as_composite().values;
  }
  scale::Writer w;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The writer is reused, and each hasher must see the bytes of its own key only.
    w.buffer().clear();
    auto ok = encode_value(m.types, key_types[i], values[i], w);
    if (!ok) return std::unexpected(std::move(ok.error()).context(fmt::format("encode key {} of {}.{}", i, pallet, item)));
    apply_hasher(e->hashers[i], w.data(), out);
  }
  return out;
}

Result<ByteView> constant_bytes(const Metadata& m, std::string_view pallet, std::string_view name) {
  auto p = find_pallet(m, pallet);
  if (!p) return std::unexpected(std::move(p.error()));
  const Constant* c = (*p)->constant(name);
  if (c == nullptr) return std::unexpected(Error(fmt::format("constant {}.{} not found in the metadata", pallet, name)));
  return ByteView(c->value);
}

Result<StorageDefault> storage_default(const Metadata& m, std::string_view pallet, std::string_view item) {
  auto e = find_storage_entry(m, pallet, item);
  if (!e) return std::unexpected(std::move(e.error()));
  if ((*e)->modifier != StorageModifier::Default) {
    return std::unexpected(Error(fmt::format("storage entry {}.{} declares no default", pallet, item)));
  }
  return StorageDefault{ByteView((*e)->default_bytes), (*e)->value};
}

}  // namespace vorn::metadata
