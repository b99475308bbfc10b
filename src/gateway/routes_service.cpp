/*
 * Reports health, identity, core state and mode, and handles the one request here that changes
 * something, the mode switch. The readers have no guard and gather their values from the core
 * state, the binding and the chain backend before writing JSON. The switch demands the local
 * capability, changes the mode in the core state, then logs and returns the same change record.
 */
#include "gateway/guards.hpp"
#include "gateway/requests.hpp"
#include "gateway/routes.hpp"
#include "platform/log.hpp"
#include "platform/json/writer.hpp"

namespace vorn::gateway {

// Guidance, last action and last error are written as null when absent, so a client finds the same
// keys in every answer.
json::Value runtime_info_value(const model::CoreState& core, std::string_view bound_agent_id,
                               std::uint64_t tick_interval_ms) {
  json::Value v = json::object();
  v.set("agent_id", bound_agent_id);
  v.set("degraded", core.degraded);
  v.set("guidance", core.guidance ? model::guidance_state_to_value(*core.guidance) : json::Value());
  v.set("last_action", core.last_action ? model::action_request_to_value(*core.last_action) : json::Value());
  v.set("last_error", core.last_error ? json::Value(*core.last_error) : json::Value());
  v.set("mode", model::mode_text(core.mode));
  v.set("mode_epoch", core.mode_epoch);
  v.set("paused", core.paused);
  v.set("tick_count", core.tick_count);
  v.set("tick_interval_ms", tick_interval_ms);
  return v;
}

Answer handle_health(StateRef, const http::Request&, const http::PathParams&) {
  co_return http::json_response(200, R"({"status":"ok"})");
}

Answer handle_identity(StateRef s, const http::Request&, const http::PathParams&) {
  const std::string bound = co_await read_bound_agent_id(*s);
  auto active = co_await s->backend->active_agent_of_signer();
  // A failed chain lookup fails the whole answer, though the other fields do not need it. A
  // missing EVM address is milder and only yields null.
  if (!active) co_return api_error_response(api_error_from_read(std::move(active.error())));
  const std::optional<std::string> evm = s->backend->evm_address();

  json::Value v = json::object();
  v.set("agent_id_explicit", s->agent_id_explicit);
  // An unbound gateway still holds an id, the kUnboundAgentId marker, so this flag is what tells a
  // client whether bound_agent_id names a real agent.
  v.set("bound", bound != kUnboundAgentId);
  v.set("bound_agent_id", bound);
  v.set("chain_backend", settings::accepted_text(s->chain_backend));
  v.set("evm_address", evm ? json::Value(*evm) : json::Value());
  v.set("memory_chain_id", s->memory_chain_id);
  v.set("memory_namespace", s->memory_namespace);
  // This id comes from the chain lookup just made, while bound_agent_id is the gateway's own
  // binding; the two can differ, and null here means the signer has no active agent.
  v.set("resolved_agent_id", *active ? json::Value(**active) : json::Value());
  co_return value_response(v);
}

Answer handle_runtime_info(StateRef s, const http::Request&, const http::PathParams&) {
  // The core fields are taken together before the coroutine can suspend. The bound id is read
  // afterwards and may be newer than they are.
  const model::CoreState core = s->core_state->snapshot_core_state();
  const std::string bound = co_await read_bound_agent_id(*s);
  co_return value_response(runtime_info_value(core, bound, s->tick_interval_ms));
}

Answer handle_get_mode(StateRef s, const http::Request&, const http::PathParams&) {
  const model::ModeRead mode = s->core_state->read_mode();
  json::Value v = json::object();
  v.set("mode", model::mode_text(mode.mode));
  v.set("mode_epoch", mode.mode_epoch);
  co_return value_response(v);
}

Answer handle_mode_switch(StateRef s, const http::Request& req, const http::PathParams&) {
  auto body = extract_json<ModeSwitchRequest>(req, &read_mode_switch_request);
  // A body that cannot be read is answered before the capability is checked, so a caller lacking
  // both gets the body error.
  if (!body) co_return std::move(body.error());
  if (auto admin = require_local_capability(req.headers); !admin) co_return api_error_response(std::move(admin.error()));

  // The handler does not branch on `changed`: either value is logged and returned in the same way.
  const model::ModeChange change = s->core_state->switch_mode(body->mode);
  log::info(log::kGateway, "mode switch request processed",
            {{"event", "gateway.mode.switch"},
             {"actor", "local_http"},
             {"target", "core_mode"},
             {"result_code", "OK"},
             {"previous_mode", model::mode_log_name(change.previous_mode)},
             {"current_mode", model::mode_log_name(change.current_mode)},
             {"mode_epoch", change.mode_epoch},
             {"changed", change.changed}});
  co_return record_response(model::write_mode_change, change);
}

}  // namespace vorn::gateway
