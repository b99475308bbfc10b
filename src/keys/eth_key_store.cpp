/*
 * Keeps generated keys in a JSON file beside the settings file. An append reads and parses the
 * whole store, adds one record and replaces the file atomically; store_generated_key holds an
 * async lock across that cycle, so two appends sharing the lock cannot start from the same
 * contents and lose a key. A store that does not parse stops an append, which would otherwise
 * overwrite it, while a plain load returns an empty list for it.
 */
#include "keys/eth_key_store.hpp"

#include <sys/stat.h>

#include <limits>
#include <utility>

#include "keys/files.hpp"
#include "platform/fs/atomic_file.hpp"
#include "platform/utf8.hpp"

namespace vorn::keys {

namespace {

using json::assign;
using json::Field;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Result;

// The position in this array is the index that read_stored_key switches on. Three of the members
// are strings, so reordering them here alone would still compile and put, say, the address into
// private_key_hex.
constexpr Field kRecordFields[] = {
    {"generated_at_unix_ms", Presence::Required},
    {"private_key_hex", Presence::Required},
    {"address_hex", Presence::Required},
    {"public_key_uncompressed_hex", Presence::Required},
};
constexpr RecordSpec kRecordSpec{"struct StoredEthKeyRecord", kRecordFields};

// Index 0 is the version in read_eth_key_store, and the other index is taken to be the key list.
constexpr Field kStoreFields[] = {
    {"schema_version", Presence::Required},
    {"keys", Presence::Required},
};
constexpr RecordSpec kStoreSpec{"struct EthKeyStoreFile", kStoreFields};

Result<std::vector<StoredEthKeyRecord>> read_key_list(Reader& r) {
  return json::read_list<StoredEthKeyRecord>(r, [&] { return read_stored_key(r); });
}

// The three key members, each on its own line after `indent`; the first
// line's indent is the caller's.
template <class Key>
void append_pretty_key_members(std::string& out, std::string_view indent, const Key& k) {
  // Key may be a stored record or fresh key material, as both have these three members. The indent
  // is a parameter because records sit six spaces deep and bare material two. Nothing follows the
  // last member; the caller closes the object.
  out += "\"private_key_hex\": ";
  json::append_string(out, k.private_key_hex);
  out += ",\n";
  out += indent;
  out += "\"address_hex\": ";
  json::append_string(out, k.address_hex);
  out += ",\n";
  out += indent;
  out += "\"public_key_uncompressed_hex\": ";
  json::append_string(out, k.public_key_uncompressed_hex);
}

void append_pretty_record(std::string& out, const StoredEthKeyRecord& k) {
  out += "    {\n      \"generated_at_unix_ms\": ";
  json::append_u64(out, k.generated_at_unix_ms);
  out += ",\n      ";
  append_pretty_key_members(out, "      ", k);
  out += "\n    }";
}

// Read and write for the owner alone, mode 0600, because the file holds private keys.
constexpr mode_t kOwnerOnly = S_IRUSR | S_IWUSR;

}  // namespace

std::filesystem::path eth_key_store_path(const std::filesystem::path& settings_path) {
  return beside_settings(settings_path, kEthKeyStoreFileName);
}

// The result includes private_key_hex, so whoever receives this value holds the key itself.
json::Value key_material_to_value(const FrontierEthKeyMaterial& material) {
  return json::Value(json::Object{
      {"address_hex", material.address_hex},
      {"private_key_hex", material.private_key_hex},
      {"public_key_uncompressed_hex", material.public_key_uncompressed_hex},
  });
}

json::Value stored_key_to_value(const StoredEthKeyRecord& record) {
  // std::uint64_t is a different built-in type on different platforms; the cast settles on one for
  // the JSON value.
  return json::Value(json::Object{
      {"address_hex", record.address_hex},
      {"generated_at_unix_ms", static_cast<unsigned long long>(record.generated_at_unix_ms)},
      {"private_key_hex", record.private_key_hex},
      {"public_key_uncompressed_hex", record.public_key_uncompressed_hex},
  });
}

json::Value stored_keys_to_value(const std::vector<StoredEthKeyRecord>& records) {
  json::Array out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(stored_key_to_value(r));
  return json::Value(std::move(out));
}

Result<StoredEthKeyRecord> read_stored_key(Reader& r) {
  StoredEthKeyRecord k;
  auto got = json::read_record(r, kRecordSpec, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: return assign(r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), "u64"), k.generated_at_unix_ms);
      case 1: return assign(r.read_string(), k.private_key_hex);
      case 2: return assign(r.read_string(), k.address_hex);
      default: return assign(r.read_string(), k.public_key_uncompressed_hex);
    }
  });
  if (!got) return std::unexpected(std::move(got.error()));
  return k;
}

Result<EthKeyStoreFile> read_eth_key_store(std::string_view bytes) {
  // The whole input is checked before parsing, so bad bytes give this one error wherever they
  // stand.
  if (!utf8::is_valid(bytes)) {
    json::Error e;
    e.text = "stream did not contain valid UTF-8";
    return std::unexpected(std::move(e));
  }
  Reader r(bytes);
  EthKeyStoreFile store;
  auto got = json::read_record(r, kStoreSpec, [&](std::size_t i) -> Result<void> {
    // The version is bounded to 32 bits, so 4294967296 is refused. It is kept as read, and an
    // append writes the same number back.
    if (i == 0) return assign(r.read_unsigned(std::numeric_limits<std::uint32_t>::max(), "u32"), store.schema_version);
    return assign(read_key_list(r), store.keys);
  });
  if (!got) return std::unexpected(std::move(got.error()));
  // Text after the closing brace makes the store unparsable, even when the object before it is
  // complete.
  if (auto end = r.end(); !end) return std::unexpected(std::move(end.error()));
  return store;
}

// Appends to `out` without clearing it and ends without a newline. An empty list is written as []
// on the same line as its name.
void write_eth_key_store_pretty(const EthKeyStoreFile& store, std::string& out) {
  out += "{\n  \"schema_version\": ";
  json::append_u64(out, store.schema_version);
  out += ",\n  \"keys\": ";
  if (store.keys.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < store.keys.size(); ++i) {
      append_pretty_record(out, store.keys[i]);
      // A comma follows each record but the last: with two keys, i = 0 gives 1 < 2 and a comma, i
      // = 1 gives 2 < 2 and none.
      if (i + 1 < store.keys.size()) out.push_back(',');
      out.push_back('\n');
    }
    out += "  ]";
  }
  out += "\n}";
}

std::string key_material_pretty(const FrontierEthKeyMaterial& material) {
  std::string out = "{\n  ";
  append_pretty_key_members(out, "  ", material);
  out += "\n}";
  return out;
}

// Rounds down to whole milliseconds and turns times before 1970 into 0. So 1.9 ms gives 1, while
// -0.5 ms floors to -1 and gives 0; without the clamp, the cast would make -1 a huge number.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::expected<StoredEthKeyRecord, StoreKeyError> append_eth_key(const std::filesystem::path& path,
                                                                const FrontierEthKeyMaterial& material) {
  using Kind = StoreKeyError::Kind;
  // The result has two layers: the outer one fails when reading fails, and an empty inner one
  // means there was nothing to read, so the store starts out empty.
  auto bytes = files::read_whole_file(path);
  if (!bytes) return std::unexpected(StoreKeyError{Kind::Unreadable, bytes.error().message()});
  EthKeyStoreFile store;
  if (*bytes) {
    auto parsed = read_eth_key_store(**bytes);
    // Stopping here protects the existing keys, since the write below replaces the whole file with
    // what was parsed.
    if (!parsed) return std::unexpected(StoreKeyError{Kind::Unparsable, parsed.error().message()});
    store = std::move(*parsed);
  }
  StoredEthKeyRecord record{
      .generated_at_unix_ms = unix_ms(std::chrono::system_clock::now()),
      .private_key_hex = material.private_key_hex,
      .address_hex = material.address_hex,
      .public_key_uncompressed_hex = material.public_key_uncompressed_hex,
  };
  // Copied rather than moved, because the record is also the return value.
  store.keys.push_back(record);
  if (auto dirs = files::create_parent_dirs(path); !dirs) {
    return std::unexpected(StoreKeyError{Kind::Persist, dirs.error().message()});
  }
  std::string text;
  text.reserve(128);
  write_eth_key_store_pretty(store, text);
  // The record is returned only after this write succeeds, so a caller that gets one knows its key
  // is in the file.
  if (auto w = files::write_file_atomic(path, text, kOwnerOnly); !w) {
    return std::unexpected(StoreKeyError{Kind::Persist, w.error().message()});
  }
  return record;
}

boost::asio::awaitable<std::expected<StoredEthKeyRecord, StoreKeyError>> store_generated_key(
    async::AsyncMutex& lock, async::BlockingPool& pool, std::filesystem::path path, FrontierEthKeyMaterial material) {
  // The guard lives until the coroutine ends, past the await on the job, so the lock covers the
  // read as well as the write. Path and material are taken by value and moved into the job, which
  // therefore depends on nothing of the caller's.
  auto guard = co_await lock.lock();
  auto work = [path = std::move(path), material = std::move(material)] { return append_eth_key(path, material); };
  auto job = async::run_blocking(pool, std::move(work));
  co_return co_await std::move(job);
}

// The error code reports only a failed read. An empty list can mean no file contents, no keys, or
// a store that does not parse, so it does not prove that no key was ever stored.
std::expected<std::vector<StoredEthKeyRecord>, std::error_code> load_eth_keys(const std::filesystem::path& path) {
  auto bytes = files::read_whole_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::vector<StoredEthKeyRecord>{};
  auto parsed = read_eth_key_store(**bytes);
  if (!parsed) return std::vector<StoredEthKeyRecord>{};
  // The move is needed because a member of a local is not moved on return by itself; without it
  // the whole list would be copied.
  return std::move(parsed->keys);
}

}  // namespace vorn::keys
