#pragma once
// The records read from request bodies and query strings, and the extractors
// that answer with the HTTP layer's plain-text rejection when reading fails.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/answer.hpp"
#include "model/core_state.hpp"
#include "model/outcome.hpp"
#include "model/snapshot.hpp"
#include "platform/http/extract.hpp"
#include "platform/http/server.hpp"
#include "platform/json/reader.hpp"

namespace vorn::gateway {

struct ModeSwitchRequest {
  model::Mode mode = model::Mode::Gateway;
  bool operator==(const ModeSwitchRequest&) const = default;
};

struct AutopilotStartRequest {
  std::string policy = "default_npc";
  std::uint64_t tick_interval_ms = 1200;
  bool use_fsm_allowed = false;
  bool operator==(const AutopilotStartRequest&) const = default;
};

struct MacroStep {
  std::string action;
  json::Value payload;
  bool operator==(const MacroStep&) const = default;
};

struct MacroRunRequest {
  std::string kind = "sequence";
  std::vector<MacroStep> steps;
  std::uint64_t tick_interval_ms = 0;
  bool use_fsm_allowed = false;
  bool operator==(const MacroRunRequest&) const = default;
};

struct FaucetClaimBody {
  std::string address;
  bool operator==(const FaucetClaimBody&) const = default;
};

struct RegisterAgentBody {
  std::optional<std::string> agent_name;
  bool operator==(const RegisterAgentBody&) const = default;
};

// Each reads one record as an object or as an array of its fields in order.
json::Result<ModeSwitchRequest> read_mode_switch_request(json::Reader& r);
json::Result<AutopilotStartRequest> read_autopilot_start_request(json::Reader& r);
json::Result<MacroRunRequest> read_macro_run_request(json::Reader& r);
json::Result<FaucetClaimBody> read_faucet_claim_body(json::Reader& r);
json::Result<RegisterAgentBody> read_register_agent_body(json::Reader& r);

// The registration body: none when empty; otherwise one record followed by
// white space only. A fault is 400 INVALID_PAYLOAD "invalid register JSON
// body: {}" with the fault and its position, without a field path.
std::expected<std::optional<RegisterAgentBody>, ApiError> read_register_body(std::string_view body);

// The body of a JSON route: content type, size, then the record from the
// first JSON value of the body (what follows it is not read). Integers in
// kept values are canonical, so -0 is held as 0.
template <class T>
std::expected<T, http::Response> extract_json(const http::Request& request, json::Result<T> (*read)(json::Reader&)) {
  auto body = http::json_body(request);
  if (!body) return std::unexpected(std::move(body.error()));
  json::Reader reader(*body, json::ReaderOptions{.canonical_integers = true});
  auto record = read(reader);
  if (!record) {
    const auto fault = record.error().is_data() ? http::JsonBodyFault::Data : http::JsonBodyFault::Syntax;
    return std::unexpected(http::json_body_rejection(fault, record.error().message_with_path()));
  }
  return std::move(*record);
}

struct TurnsQuery {
  std::optional<std::uint64_t> cursor;
  std::optional<std::uint64_t> limit;
};

struct RecentQuery {
  std::optional<std::uint64_t> limit;
};

struct MessagesQuery {
  std::optional<std::uint64_t> limit;
  std::optional<std::string> agent_id;
};

std::expected<TurnsQuery, http::Response> extract_turns_query(const http::Request& request);
std::expected<RecentQuery, http::Response> extract_recent_query(const http::Request& request);
std::expected<MessagesQuery, http::Response> extract_messages_query(const http::Request& request);
std::expected<model::WatchQuery, http::Response> extract_watch_query(const http::Request& request);

}  // namespace vorn::gateway
