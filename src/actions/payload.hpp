#pragma once
// Payload normalisation: a free-form JSON payload checked for its action and
// turned into the canonical argument object (fixed keys and value forms,
// amounts as decimal texts of base units).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"

namespace vorn::actions {

struct PayloadError {
  enum class Kind : std::uint8_t { InvalidInput, Serialize, UnsupportedAction };

  Kind kind = Kind::InvalidInput;
  std::string text;

  static PayloadError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
  static PayloadError unsupported_action(std::string text) { return {Kind::UnsupportedAction, std::move(text)}; }

  // "invalid input: …", "serialization failed: …", "unsupported action: …"
  std::string display() const;
  // InvalidInput("move.direction missing")
  std::string debug() const;

  bool operator==(const PayloadError&) const = default;
};

template <class T>
using PayloadResult = std::expected<T, PayloadError>;

inline constexpr std::size_t kMaxMessageBytes = 128;

// Resolves the action name and builds its canonical argument object.
PayloadResult<json::Value> normalize_action_payload(std::string_view action, const json::Value& payload);

// A structure coordinate under `key` ("x" or "y"); `action` names the
// canonical action in the error texts.
PayloadResult<std::uint64_t> read_payload_coord(const json::Value& payload, std::string_view key,
                                                std::string_view action);
// The agent id under `targetId`.
PayloadResult<std::uint64_t> read_payload_target_id(const json::Value& payload, std::string_view action);

// "Wall", "Road", "Tower", "Rampart" or "Container", whatever the letter case
// and surrounding white space of `name`.
PayloadResult<std::string> structure_kind_from_name(std::string_view name);

// Tabs, line feeds and every other run of White_Space become one space; the
// ends are trimmed.
std::string normalize_message_text(std::string_view text);
// At most kMaxMessageBytes bytes, cut before a character that would not fit.
std::string truncate_message_bytes(std::string_view text);

// "{action}.{key} missing"
PayloadError missing_field_error(std::string_view action, std::string_view key);
// "{action}.amount: {error}"
PayloadError amount_field_error(std::string_view action, std::string_view error);

}  // namespace vorn::actions
