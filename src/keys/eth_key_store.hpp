#pragma once
// The key store file: every Ethereum key generated over HTTP, private keys
// in the clear, owner-only, rewritten whole and atomically for each new key.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "keys/eth_keygen.hpp"
#include "platform/async/async_mutex.hpp"
#include "platform/async/blocking.hpp"
#include "platform/json/json.hpp"
#include "platform/json/reader.hpp"

namespace vorn::keys {

inline constexpr std::string_view kEthKeyStoreFileName = "generated-eth-keys.json";
inline constexpr std::uint32_t kEthKeyStoreSchemaVersion = 1;

struct StoredEthKeyRecord {
  std::uint64_t generated_at_unix_ms = 0;
  std::string private_key_hex;
  std::string address_hex;
  std::string public_key_uncompressed_hex;

  bool operator==(const StoredEthKeyRecord&) const = default;
};

struct EthKeyStoreFile {
  std::uint32_t schema_version = kEthKeyStoreSchemaVersion;
  std::vector<StoredEthKeyRecord> keys;

  bool operator==(const EthKeyStoreFile&) const = default;
};

std::filesystem::path eth_key_store_path(const std::filesystem::path& settings_path);

// Value trees: keys sorted.
json::Value key_material_to_value(const FrontierEthKeyMaterial& material);
json::Value stored_key_to_value(const StoredEthKeyRecord& record);
json::Value stored_keys_to_value(const std::vector<StoredEthKeyRecord>& records);

// The file form: an object with its keys in any order (unknown keys ignored
// at both levels, every field required, none twice) or an array of its
// fields in order; only white space may follow.
json::Result<StoredEthKeyRecord> read_stored_key(json::Reader& r);
json::Result<EthKeyStoreFile> read_eth_key_store(std::string_view bytes);

// Appends the pretty file text: keys in declaration order, two-space
// indentation, no final newline.
void write_eth_key_store_pretty(const EthKeyStoreFile& store, std::string& out);

// The material as `keygen eth` prints it: private key, address, public key,
// two-space indentation, no final newline.
std::string key_material_pretty(const FrontierEthKeyMaterial& material);

// Milliseconds since 1970 (rounded down); 0 for a clock before 1970.
std::uint64_t unix_ms(std::chrono::system_clock::time_point t);

struct StoreKeyError {
  enum class Kind {
    Unreadable,  // the existing file could not be read; it was left alone
    Unparsable,  // the existing file is not a key store; it was left alone
    Persist,     // the folder or the new file could not be written
  };
  Kind kind;
  std::string text;
};

// Blocking: reads the store at `path` (a new one when absent), appends the
// key with the current time and rewrites the file atomically, owner-only.
// An existing file that cannot be read or parsed is never replaced.
std::expected<StoredEthKeyRecord, StoreKeyError> append_eth_key(const std::filesystem::path& path,
                                                                const FrontierEthKeyMaterial& material);

// The same under `lock`, with the file work on `pool`: concurrent callers
// each read the file the one before them wrote.
boost::asio::awaitable<std::expected<StoredEthKeyRecord, StoreKeyError>> store_generated_key(
    async::AsyncMutex& lock, async::BlockingPool& pool, std::filesystem::path path, FrontierEthKeyMaterial material);

// Blocking: the stored keys; an absent or unparsable file has none. Only a
// file that exists and cannot be read is an error.
std::expected<std::vector<StoredEthKeyRecord>, std::error_code> load_eth_keys(const std::filesystem::path& path);

}  // namespace vorn::keys
