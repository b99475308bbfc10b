#pragma once
// The saved settings record, its two JSON forms and the settings file.
//
// Every field is optional; an absent field and a JSON null are the same
// thing, while an empty text or empty list is a value. The file holds
// secrets (signer_uri, eth_private_key, qq_app_secret, memory_owner_key) in
// the clear, so it is only ever written owner-only.
//
// File work here is plain blocking code; callers on the async runtime run it
// on the pool for blocking work.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/json/reader.hpp"

namespace vorn::settings {

// Fields in declaration order, which is also the key order of the file.
struct SavedSettings {
  std::optional<std::string> bind;
  std::optional<bool> allow_non_local_bind;
  std::optional<std::string> agent_id;
  std::optional<std::uint64_t> tick_interval_ms;
  std::optional<std::string> base_model_path;
  std::optional<std::string> lora_adapter_path;
  std::optional<std::string> chat_lora_path;
  std::optional<std::string> game_lora_path;
  std::optional<std::string> default_mode;
  std::optional<std::string> chain_backend;
  std::optional<std::string> runtime_mode;
  std::optional<std::string> chain_spec_path;
  std::optional<std::string> chain_spec_url;
  std::optional<std::vector<std::string>> bootnodes;
  std::optional<std::string> ws_url;
  std::optional<std::string> signer_uri;
  std::optional<std::string> eth_private_key;
  std::optional<std::uint32_t> context_radius;
  std::optional<std::uint32_t> spawn_x;
  std::optional<std::uint32_t> spawn_y;
  std::optional<std::uint32_t> spawn_radius;
  std::optional<json::u128> min_gas_wei;
  std::optional<std::string> qq_app_id;
  std::optional<std::string> qq_app_secret;
  std::optional<std::vector<std::string>> qq_allowed_users;
  std::optional<std::vector<std::string>> qq_allowed_groups;
  std::optional<std::vector<std::string>> qq_admin_users;
  std::optional<std::string> qq_chat_system_prompt;
  std::optional<std::string> personality;
  std::optional<std::uint64_t> memory_window;
  std::optional<std::string> memory_chain_id;
  std::optional<std::string> memory_owner_key;
  std::optional<std::string> memory_dir;

  bool operator==(const SavedSettings&) const = default;
};

inline constexpr std::size_t kSavedSettingsFieldCount = 33;

// Reads one JSON document (an object, or the 33-element array form) that
// only white space may follow. Use Error::message() for its text.
json::Result<SavedSettings> read_saved_settings(std::string_view text);

// The same for the body of a settings save request; it does not look past
// the document. Error::message_with_path() names the failing key and item.
json::Result<SavedSettings> read_saved_settings_body(std::string_view text);

// The start-up load: a path whose metadata cannot be read gives the empty
// record; otherwise "read settings failed: …" or "parse settings json failed: …".
std::expected<SavedSettings, std::string> load_saved_settings(const std::filesystem::path& path);

// The file form: pretty JSON, all 33 keys in declaration order, no line feed
// after the closing brace. Fails only for a text that is not valid UTF-8,
// which would make the file unreadable at the next start.
std::expected<std::string, std::string> write_settings_pretty(const SavedSettings& settings);

// Replaces the file at `path` atomically: the parent folders are created,
// the text goes to a temporary owner-only file in the same folder, is synced
// and then renamed over the old file, so the path holds either the old or the
// new record whole, and the new file is mode 0600 whatever the old one had.
std::expected<void, std::string> save_settings_file(const std::filesystem::path& path,
                                                    const SavedSettings& settings);

// The value form for the settings read route: an object with all 33 keys
// (sorted, as every value object), null for absent fields.
json::Value settings_to_value(const SavedSettings& settings);

}  // namespace vorn::settings
