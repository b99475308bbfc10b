/*
 * Serves the read-only views of the bound agent: its snapshot by either of two backend operations,
 * and a combined state object. The id from the path must pass require_bound_agent before the
 * backend is asked, and a failed backend read ends the request through api_error_from_read. No
 * local-capability header is asked for on these routes.
 */
#include "control/control_blocks.hpp"
#include "gateway/guards.hpp"
#include "gateway/routes.hpp"
#include "model/snapshot.hpp"

namespace vorn::gateway {

namespace {

// The bound agent's snapshot by one of the two backend operations that give it.
template <class Fetch>
Answer snapshot_route(StateRef s, std::string id, Fetch fetch) {
  // `s`, `id` and `fetch` are by-value parameters and so live in the coroutine frame; the backend
  // call may refer to `id` across the await, although the handler that made it has returned.
  if (auto bound = co_await require_bound_agent(*s, id); !bound) co_return api_error_response(std::move(bound.error()));
  auto snapshot = co_await fetch(*s->backend, id);
  if (!snapshot) co_return api_error_response(api_error_from_read(std::move(snapshot.error())));
  co_return record_response(model::write_agent_snapshot, *snapshot);
}

}  // namespace

Answer handle_get_agent(StateRef s, const http::Request&, const http::PathParams& params) {
  return snapshot_route(std::move(s), std::string(params.get("id")),
                        [](backend::GameBackend& b, const std::string& id) { return b.get_agent(id); });
}

Answer handle_snapshot(StateRef s, const http::Request&, const http::PathParams& params) {
  return snapshot_route(std::move(s), std::string(params.get("agent_id")),
                        [](backend::GameBackend& b, const std::string& id) { return b.agent_snapshot(id); });
}

Answer handle_agent_state(StateRef s, const http::Request&, const http::PathParams& params) {
  const std::string id(params.get("id"));
  if (auto bound = co_await require_bound_agent(*s, id); !bound) co_return api_error_response(std::move(bound.error()));
  auto snapshot = co_await s->backend->agent_snapshot(id);
  if (!snapshot) co_return api_error_response(api_error_from_read(std::move(snapshot.error())));

  // One copy of the core state feeds the runtime object and both mode_epoch members, so these
  // agree even if the mode switches meanwhile. The bound id, macro status and autopilot status are
  // read one after another, so together they are not a single instant's picture.
  const model::CoreState core = s->core_state->snapshot_core_state();
  const std::string bound_id = co_await read_bound_agent_id(*s);
  json::Value runtime = runtime_info_value(core, bound_id, s->tick_interval_ms);
  const control::MacroStatus macro = co_await control::read_macro_status(s->control->macros);
  const control::AutopilotStatus autopilot = co_await control::read_autopilot_status(s->control->autopilot);

  json::Value control = json::object();
  control.set("autopilot", control::autopilot_status_to_value(autopilot));
  control.set("macro", control::macro_status_to_value(macro));
  control.set("mode_epoch", core.mode_epoch);

  json::Value v = json::object();
  v.set("control", std::move(control));
  v.set("mode_epoch", core.mode_epoch);
  v.set("runtime_info", std::move(runtime));
  v.set("snapshot", model::agent_snapshot_to_value(*snapshot));
  co_return value_response(v);
}

}  // namespace vorn::gateway
