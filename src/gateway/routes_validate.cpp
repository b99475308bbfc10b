/*
 * Checks a proposed action for the bound agent against a fresh snapshot and answers with the
 * verdict, submitting nothing. The gateway must have a bound agent and the body must name that
 * same agent; both are settled before the backend is asked for a snapshot.
 */
#include "gateway/guards.hpp"
#include "gateway/requests.hpp"
#include "gateway/routes.hpp"
#include "model/outcome.hpp"
#include "model/snapshot.hpp"

namespace vorn::gateway {

Answer handle_validate_action(StateRef s, const http::Request& req, const http::PathParams&) {
  auto request = extract_json<model::ActionRequest>(req, &model::read_action_request);
  if (!request) co_return std::move(request.error());

  // Read once, so the unbound check, the comparison and the error text all use the same id.
  const std::string bound = co_await read_bound_agent_id(*s);
  if (bound == kUnboundAgentId) {
    co_return api_error_response(
        api_error(409, ErrorCode::AgentUnbound, "validate requires a bound agent_id; register or set VORN_AGENT_ID"));
  }
  if (request->agent_id != bound) {
    co_return api_error_response(api_error(
        400, ErrorCode::InvalidPayload,
        "request agent_id `" + request->agent_id + "` does not match bound gateway agent `" + bound + "`"));
  }
  auto snapshot = co_await s->backend->agent_snapshot(request->agent_id);
  if (!snapshot) co_return api_error_response(api_error_from_read(std::move(snapshot.error())));
  // An invalid action is still a successful answer here, with the verdict in the body; only a
  // failure to reach a verdict becomes an error.
  auto result = co_await s->backend->validate_action(*snapshot, *request);
  if (!result) co_return api_error_response(api_error_from_read(std::move(result.error())));
  co_return record_response(model::write_validate_result, *result);
}

}  // namespace vorn::gateway
