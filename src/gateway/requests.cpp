/*
 * Turns request bodies and query strings into typed records. A body record starts as a
 * default-constructed struct; json::read_record works through its RecordSpec and hands the
 * callback a field index, and the callback reads that field's value from the same Reader into the
 * struct. The index is the field's place in the table behind the spec, so a table and its callback
 * must change together. Reader errors pass up unchanged except in read_register_body, which wraps
 * them in an ApiError; the query extractors fail with a finished response.
 */
#include "gateway/requests.hpp"

#include <limits>

namespace vorn::gateway {

namespace {

using json::assign;
using json::Field;
using json::Presence;
using json::Reader;
using json::RecordSpec;
using json::Result;

constexpr std::string_view kU64 = "u64";

// The limit is the full 64-bit range, so no smaller bound is set on an interval here; a caller
// that needs one has to check the value it gets.
Result<void> read_u64_into(Reader& r, std::uint64_t& into) {
  return assign(r.read_unsigned(std::numeric_limits<std::uint64_t>::max(), kU64), into);
}

// Null resets `into`, so it ends like a field that was never sent: an empty optional. The null
// test must come first, because read_string is the path for real text. An empty string stays a
// present value and is not folded into "none".
Result<void> read_optional_text(Reader& r, std::optional<std::string>& into) {
  auto null = r.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    into.reset();
    return {};
  }
  auto s = r.read_string();
  if (!s) return std::unexpected(std::move(s.error()));
  into = std::move(*s);
  return {};
}

constexpr Field kModeFields[] = {{"mode", Presence::Required}};
constexpr RecordSpec kModeSpec{"struct ModeSwitchRequest", kModeFields};

// The order gives the indices 0 to 2 that the switch in read_autopilot_start_request uses, and
// also the order of the array form. A field that is not sent keeps the struct's initializer:
// {"tick_interval_ms":500} yields policy "default_npc", interval 500 and use_fsm_allowed false.
constexpr Field kAutopilotFields[] = {
    {"policy", Presence::Defaulted},
    {"tick_interval_ms", Presence::Defaulted},
    {"use_fsm_allowed", Presence::Defaulted},
};
constexpr RecordSpec kAutopilotSpec{"struct AutopilotStartRequest", kAutopilotFields};

constexpr Field kMacroStepFields[] = {{"action", Presence::Required}, {"payload", Presence::Required}};
constexpr RecordSpec kMacroStepSpec{"struct MacroStep", kMacroStepFields};

constexpr Field kMacroFields[] = {
    {"kind", Presence::Defaulted},
    {"steps", Presence::Defaulted},
    {"tick_interval_ms", Presence::Defaulted},
    {"use_fsm_allowed", Presence::Defaulted},
};
constexpr RecordSpec kMacroSpec{"struct MacroRunRequest", kMacroFields};

constexpr Field kFaucetFields[] = {{"address", Presence::Required}};
constexpr RecordSpec kFaucetSpec{"struct FaucetClaimBody", kFaucetFields};

constexpr Field kRegisterFields[] = {{"agent_name", Presence::Defaulted}};
constexpr RecordSpec kRegisterSpec{"struct RegisterAgentBody", kRegisterFields};

// Both fields are required. The payload may be any JSON value and is kept as parsed; its fit to
// the action is not examined here.
Result<MacroStep> read_macro_step(Reader& r) {
  MacroStep step;
  auto got = json::read_record(r, kMacroStepSpec, [&](std::size_t i) -> Result<void> {
    if (i == 0) return assign(r.read_string(), step.action);
    return assign(r.parse_value(), step.payload);
  });
  if (!got) return std::unexpected(std::move(got.error()));
  return step;
}

Result<std::vector<MacroStep>> read_macro_steps(Reader& r) {
  return json::read_list<MacroStep>(r, [&] { return read_macro_step(r); });
}

}  // namespace

Result<ModeSwitchRequest> read_mode_switch_request(Reader& r) {
  ModeSwitchRequest req;
  auto got = json::read_record(r, kModeSpec, [&](std::size_t) { return assign(model::read_mode_json(r), req.mode); });
  if (!got) return std::unexpected(std::move(got.error()));
  return req;
}

Result<AutopilotStartRequest> read_autopilot_start_request(Reader& r) {
  AutopilotStartRequest req;
  auto got = json::read_record(r, kAutopilotSpec, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: return assign(r.read_string(), req.policy);
      case 1: return read_u64_into(r, req.tick_interval_ms);
      default: return assign(r.read_bool(), req.use_fsm_allowed);
    }
  });
  if (!got) return std::unexpected(std::move(got.error()));
  return req;
}

Result<MacroRunRequest> read_macro_run_request(Reader& r) {
  MacroRunRequest req;
  auto got = json::read_record(r, kMacroSpec, [&](std::size_t i) -> Result<void> {
    switch (i) {
      case 0: return assign(r.read_string(), req.kind);
      case 1: return assign(read_macro_steps(r), req.steps);
      case 2: return read_u64_into(r, req.tick_interval_ms);
      default: return assign(r.read_bool(), req.use_fsm_allowed);
    }
  });
  if (!got) return std::unexpected(std::move(got.error()));
  return req;
}

Result<FaucetClaimBody> read_faucet_claim_body(Reader& r) {
  FaucetClaimBody body;
  auto got = json::read_record(r, kFaucetSpec, [&](std::size_t) { return assign(r.read_string(), body.address); });
  if (!got) return std::unexpected(std::move(got.error()));
  return body;
}

Result<RegisterAgentBody> read_register_agent_body(Reader& r) {
  RegisterAgentBody body;
  auto got = json::read_record(r, kRegisterSpec, [&](std::size_t) { return read_optional_text(r, body.agent_name); });
  if (!got) return std::unexpected(std::move(got.error()));
  return body;
}

// An empty body and `{}` give different results: the first an empty optional, the second a record
// whose agent_name is unset. A body of white space alone is not empty and goes to the reader.
std::expected<std::optional<RegisterAgentBody>, ApiError> read_register_body(std::string_view body) {
  if (body.empty()) return std::optional<RegisterAgentBody>{};
  Reader reader(body);
  auto record = read_register_agent_body(reader);
  // The end of input is checked only after a record was read; otherwise the record's own error
  // takes that place, so one test covers both. `{} x` reads its record and then fails here. Once
  // the test passes, `record` is known to hold a value.
  Result<void> rest = record ? reader.end() : Result<void>(std::unexpected(std::move(record.error())));
  if (!rest) {
    return std::unexpected(
        ApiError(400, ErrorCode::InvalidPayload, "invalid register JSON body: " + rest.error().message()));
  }
  return std::optional<RegisterAgentBody>(std::move(*record));
}

// extract_query gets the addresses of q's fields and writes through them, so the names listed here
// are the parameter names clients use.
std::expected<TurnsQuery, http::Response> extract_turns_query(const http::Request& request) {
  TurnsQuery q;
  auto got = http::extract_query(request, {{"cursor", &q.cursor}, {"limit", &q.limit}});
  if (!got) return std::unexpected(std::move(got.error()));
  return q;
}

std::expected<RecentQuery, http::Response> extract_recent_query(const http::Request& request) {
  RecentQuery q;
  auto got = http::extract_query(request, {{"limit", &q.limit}});
  if (!got) return std::unexpected(std::move(got.error()));
  return q;
}

std::expected<MessagesQuery, http::Response> extract_messages_query(const http::Request& request) {
  MessagesQuery q;
  auto got = http::extract_query(request, {{"limit", &q.limit}, {"agent_id", &q.agent_id}});
  if (!got) return std::unexpected(std::move(got.error()));
  return q;
}

// The radius is not compared with kMaxWatchRadius here; that bound is left to the caller.
std::expected<model::WatchQuery, http::Response> extract_watch_query(const http::Request& request) {
  model::WatchQuery q;
  auto got = http::extract_query(request, {{"x", &q.x}, {"y", &q.y}, {"radius", &q.radius}});
  if (!got) return std::unexpected(std::move(got.error()));
  return q;
}

}  // namespace vorn::gateway
