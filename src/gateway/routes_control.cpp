/*
 * Starts, stops and reports the macro runner and the autopilot of the bound agent. A start handler
 * reads its JSON body, passes the guards, gathers the request's values and the gateway's handles
 * into one values object and moves that into the control layer, which works on the shared parts
 * under s->control. Stop and cancel take no body, and the two status routes need only the bound
 * agent, not the local-capability header.
 */
#include <string>
#include <utility>
#include <vector>

#include "control/autopilot.hpp"
#include "control/macros.hpp"
#include "gateway/admin_routes.hpp"
#include "gateway/guards.hpp"
#include "gateway/requests.hpp"

namespace vorn::gateway {

namespace {

// The bound-agent guard, then the local-capability guard: an unbound gateway
// answers 409 even to a caller without the header.
boost::asio::awaitable<GuardResult> require_bound_agent_and_capability(const GatewayState& s,
                                                                       const http::Request& req,
                                                                       std::string_view path_id) {
  // `path_id` is a view held across this await, so the caller's string must live until the guard
  // finishes; the handlers keep it as a local and await the guard at once.
  auto bound = co_await require_bound_agent(s, path_id);
  if (!bound) co_return bound;
  co_return require_local_capability(req.headers);
}

// Names the agent that was started; stop and cancel use ok_answer, which leaves the id out.
http::Response started_answer(const std::string& agent_id) {
  json::Value answer = json::object();
  answer.set("agent_id", agent_id);
  answer.set("ok", true);
  return value_response(answer);
}

http::Response ok_answer() {
  json::Value answer = json::object();
  answer.set("ok", true);
  return value_response(answer);
}

}  // namespace

// The order of checks decides which error a caller sees: a bad body is answered before the guards
// run, and an unknown kind only after they pass. With the body
// {"steps":[{"action":"wait","payload":{}}]} the run gets kind "sequence", one step, interval 0
// and use_fsm_allowed false.
Answer handle_macros_run(StateRef s, const http::Request& req, const http::PathParams& params) {
  const std::string path_id(params.get("id"));
  auto body = extract_json<MacroRunRequest>(req, &read_macro_run_request);
  // The error is already a complete HTTP response, unlike the guards' ApiError, which still has to
  // be turned into one.
  if (!body) co_return std::move(body.error());
  if (auto ok = co_await require_bound_agent_and_capability(*s, req, path_id); !ok) {
    co_return api_error_response(std::move(ok.error()));
  }
  if (auto kind = control::check_macro_kind(body->kind); !kind) co_return api_error_response(std::move(kind.error()));

  control::MacroRunValues values;
  values.agent_id = path_id;
  values.steps.reserve(body->steps.size());
  // The steps are converted from the request's type to the control layer's type of the same name.
  // Their strings and payloads are moved, so body->steps holds only emptied values afterwards. An
  // empty list is not refused here and gives an empty run list.
  for (MacroStep& step : body->steps) {
    values.steps.push_back(control::MacroStep{std::move(step.action), std::move(step.payload)});
  }
  // From here on the values come from the gateway, not the caller. They are copied out of the
  // const state, which stays intact for other requests.
  values.memory_namespace = s->memory_namespace;
  values.core = s->core_state;
  values.backend = s->backend;
  values.memory = s->memory_store;
  values.blocking_pool = s->blocking_pool;
  values.tick_interval_ms = body->tick_interval_ms;
  values.use_fsm_allowed = body->use_fsm_allowed;
  // Fixed for runs started over HTTP; the request has no field for it.
  values.memory_compact = true;

  // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
  auto start = control::start_macro_run(s->control->macros, std::move(values));
  auto started = co_await std::move(start);
  if (!started) co_return api_error_response(std::move(started.error()));
  co_return started_answer(path_id);
}

Answer handle_macros_cancel(StateRef s, const http::Request& req, const http::PathParams& params) {
  const std::string path_id(params.get("id"));
  if (auto ok = co_await require_bound_agent_and_capability(*s, req, path_id); !ok) {
    co_return api_error_response(std::move(ok.error()));
  }
  // No result of the cancel reaches the answer, so a caller learns from the status route what
  // became of the run.
  co_await control::cancel_macro_run(s->control->macros);
  co_return ok_answer();
}

Answer handle_macros_status(StateRef s, const http::Request&, const http::PathParams& params) {
  const std::string path_id(params.get("id"));
  if (auto ok = co_await require_bound_agent(*s, path_id); !ok) co_return api_error_response(std::move(ok.error()));
  const control::MacroStatus status = co_await control::read_macro_status(s->control->macros);
  co_return value_response(control::macro_status_to_value(status));
}

// Same order as handle_macros_run, but the policy is not checked here; it goes to start_autopilot,
// whose error becomes the answer. An empty object `{}` asks for policy "default_npc" at an
// interval of 1200, where a macro run would default to 0.
Answer handle_autopilot_start(StateRef s, const http::Request& req, const http::PathParams& params) {
  const std::string path_id(params.get("id"));
  auto body = extract_json<AutopilotStartRequest>(req, &read_autopilot_start_request);
  if (!body) co_return std::move(body.error());
  if (auto ok = co_await require_bound_agent_and_capability(*s, req, path_id); !ok) {
    co_return api_error_response(std::move(ok.error()));
  }

  control::AutopilotStartValues values;
  values.agent_id = path_id;
  values.policy = std::move(body->policy);
  values.tick_interval_ms = body->tick_interval_ms;
  values.use_fsm_allowed = body->use_fsm_allowed;
  values.memory_namespace = s->memory_namespace;
  values.memory_compact = true;
  values.core = s->core_state;
  values.backend = s->backend;
  values.memory = s->memory_store;
  values.blocking_pool = s->blocking_pool;

  // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
  auto start = control::start_autopilot(s->control->autopilot, std::move(values));
  auto started = co_await std::move(start);
  if (!started) co_return api_error_response(std::move(started.error()));
  co_return started_answer(path_id);
}

// Needs the same guards as the start, since it changes what the agent does. As with the macro
// cancel, the answer is a plain ok once the stop has been awaited.
Answer handle_autopilot_stop(StateRef s, const http::Request& req, const http::PathParams& params) {
  const std::string path_id(params.get("id"));
  if (auto ok = co_await require_bound_agent_and_capability(*s, req, path_id); !ok) {
    co_return api_error_response(std::move(ok.error()));
  }
  co_await control::stop_autopilot(s->control->autopilot);
  co_return ok_answer();
}

// The status is returned by value from the control layer, so writing the answer does not touch the
// shared autopilot part again.
Answer handle_autopilot_status(StateRef s, const http::Request&, const http::PathParams& params) {
  const std::string path_id(params.get("id"));
  if (auto ok = co_await require_bound_agent(*s, path_id); !ok) co_return api_error_response(std::move(ok.error()));
  const control::AutopilotStatus status = co_await control::read_autopilot_status(s->control->autopilot);
  co_return value_response(control::autopilot_status_to_value(status));
}

void register_control_routes(http::Router& router, StateRef state) {
  using Handler = Answer (*)(StateRef, const http::Request&, const http::PathParams&);
  // `bind` may hold `state` by reference because it is used only inside this function. The inner
  // closure outlives the call in the router and therefore copies the pointer; a reference there
  // would dangle.
  auto bind = [&state](Handler fn) {
    return [state, fn](const http::Request& req, const http::PathParams& params) { return fn(state, req, params); };
  };
  router.post("/v1/agents/:id/macros/run", bind(handle_macros_run));
  router.post("/v1/agents/:id/macros/cancel", bind(handle_macros_cancel));
  router.get("/v1/agents/:id/macros/status", bind(handle_macros_status));
  router.post("/v1/agents/:id/autopilot/start", bind(handle_autopilot_start));
  router.post("/v1/agents/:id/autopilot/stop", bind(handle_autopilot_stop));
  router.get("/v1/agents/:id/autopilot/status", bind(handle_autopilot_status));
}

}  // namespace vorn::gateway
