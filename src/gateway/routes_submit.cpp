/*
 * Plays one action for an agent and records the turn that results. The request must parse and its
 * path must name the bound agent; then, under the submit lock, the pipeline checks the mode,
 * snapshots and validates, checks the mode again, sends, and snapshots a second time. The outcome,
 * good or bad, becomes a turn record that is appended before the lock is released, so turns are
 * stored in the order their submissions ran. The HTTP answer is built last, from that same
 * outcome.
 */
#include <optional>
#include <string>
#include <utility>

#include "control/submit_pipeline.hpp"
#include "gateway/admin_routes.hpp"
#include "gateway/guards.hpp"
#include "gateway/requests.hpp"
#include "memory/turn_record.hpp"
#include "model/outcome.hpp"
#include "model/snapshot.hpp"
#include "platform/async/blocking.hpp"
#include "platform/log.hpp"

namespace vorn::gateway {

namespace {

// Adds the turn to the list and its line to the memory file; the file work
// runs on the blocking pool.
boost::asio::awaitable<void> append_turn(const GatewayState& s, const std::string& memory_key,
                                         memory::TurnRecord&& record) {
  // An empty result means there is no file work left, so the coroutine can finish at once.
  auto work = s.memory_store->append_turn_in_memory(memory_key, std::move(record));
  if (!work) co_return;
  // Without a pool the write runs right here and holds the calling thread until it is done. On
  // both paths the coroutine ends only after the work has run, so a caller that holds a lock keeps
  // it across the write.
  if (!s.blocking_pool) {
    work->run();
    co_return;
  }
  // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
  auto write = async::run_blocking(*s.blocking_pool, [w = std::move(*work)] { w.run(); });
  co_await std::move(write);
}

// The submit pipeline run inline, with the gateway's own error answers. An
// error answer keeps the hash of a transaction the node took: it may still
// land, or have run.
boost::asio::awaitable<std::expected<control::SubmitOutcome, control::PipelineError>> submit_inline(
    const GatewayState& s, const model::ActionRequest& request) {
  // Both the mode and its epoch are kept, because the awaits below leave time for a mode switch
  // that the recheck must notice.
  const model::ModeRead gate = s.core_state->read_mode();
  if (gate.mode == model::Mode::Client) {
    control::emit_submit_denied_event(request.agent_id);
    co_return std::unexpected(api_error(409, ErrorCode::ModeConflict, control::kClientModeMessage));
  }

  co_await s.backend->submission_ahead();
  // This snapshot serves twice: validation runs against it, and it becomes the "before" half of
  // the outcome.
  auto before = co_await s.backend->submission_snapshot(request.agent_id);
  if (!before) co_return std::unexpected(api_error_from_read(std::move(before.error())));
  auto verdict = co_await s.backend->validate_action(*before, request);
  if (!verdict) co_return std::unexpected(api_error_from_read(std::move(verdict.error())));
  // A failed read and a refused action are separate cases: the read error was mapped above, while
  // a refusal is a 400 with the verdict's own code and reason. InvalidAction and "invalid action"
  // fill in when the verdict gives none.
  if (!verdict->valid) {
    const ErrorCode code = verdict->code.value_or(ErrorCode::InvalidAction);
    control::emit_submit_invalid_event(request.agent_id, code);
    co_return std::unexpected(api_error(400, code, verdict->reason.value_or("invalid action")));
  }

  // This is the last gate before anything is sent. The epoch is compared as well as the mode,
  // since a mode that left Gateway and came back reads the same: with epoch 7 at the gate and 9
  // here, the request gets a 409 although both reads say Gateway.
  const model::ModeRead recheck = s.core_state->read_mode();
  if (recheck.mode != model::Mode::Gateway || recheck.mode_epoch != gate.mode_epoch) {
    control::emit_submit_retry_required_event(request.agent_id, gate.mode_epoch, recheck.mode_epoch);
    co_return std::unexpected(api_error(409, ErrorCode::ModeConflict, control::kModeChangedMessage));
  }

  // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
  auto submit = s.backend->submit_action(request);
  auto submitted = co_await std::move(submit);
  if (!submitted) {
    // The hash is copied out first because the next line moves the whole error into the mapping.
    std::optional<std::string> tx_hash = submitted.error().tx_hash;
    control::PipelineError e(api_error_from_submit(std::move(submitted.error())));
    e.tx_hash = std::move(tx_hash);
    co_return std::unexpected(std::move(e));
  }
  // From here on the action has been submitted, so a failed snapshot is reported with the hash
  // attached. `before` is still read here and is moved only in the final return.
  auto after = co_await s.backend->submission_snapshot(before->agent_id);
  if (!after) {
    control::PipelineError e(api_error_from_read(std::move(after.error())));
    e.tx_hash = submitted->tx_hash;
    co_return std::unexpected(std::move(e));
  }
  co_return control::SubmitOutcome{std::move(*before), std::move(*submitted), std::move(*after)};
}

// The event means that the request ran to its end, not that the chain took the action; `accepted`
// and `result_code` tell the two apart.
void emit_submit_done(bool accepted) {
  log::info(log::kGateway, "submit request finished",
            {{"event", "gateway.submit.done"},
             {"actor", "local_http"},
             {"target", "chain_submit"},
             {"result_code", accepted ? "OK" : "CHAIN_SUBMIT_FAILED"},
             {"accepted", accepted}});
}

}  // namespace

// A request that fails to parse or names an unbound agent returns before the lock and leaves no
// turn record; once the pipeline has run, its errors are recorded like successes.
Answer handle_submit(StateRef s, const http::Request& req, const http::PathParams& params) {
  const std::string path_id(params.get("id"));
  auto request = extract_json<model::ActionRequest>(req, &model::read_action_request);
  if (!request) co_return std::move(request.error());
  if (auto bound = co_await require_bound_agent(*s, path_id); !bound) {
    co_return api_error_response(std::move(bound.error()));
  }

  // The body names an agent too, but only the bound agent of the path is played.
  request->agent_id = path_id;
  // Read before waiting for the lock, so the record gets the epoch at which the request arrived,
  // even if the mode changes while it queues.
  const std::uint64_t epoch_before_lock = s->core_state->read_mode().mode_epoch;

  auto submit_guard = co_await s->control->submit_lock->lock();
  // Copied before the pipeline suspends, so the turn is filed under the key that was current when
  // the submission began.
  const std::string memory_key = s->memory_namespace;
  auto outcome = co_await submit_inline(*s, *request);

  json::Value detail = json::object();
  detail.set("path", "/v1/agents/" + path_id + "/submit");
  // The record has to be built while `outcome` is intact, because the error branch below moves the
  // error out of it.
  memory::TurnRecord record = control::submission_turn("submit", std::move(detail), outcome, epoch_before_lock, true);
  co_await append_turn(*s, memory_key, std::move(record));

  if (!outcome) {
    // The lock is released by hand so that the next submission need not wait while this answer is
    // written.
    submit_guard.unlock();
    co_return api_error_response(std::move(outcome.error()));
  }
  emit_submit_done(outcome->submit_result.accepted);
  submit_guard.unlock();
  co_return record_response(model::write_submit_result, outcome->submit_result);
}

void register_submit_routes(http::Router& router, StateRef state) {
  router.post("/v1/agents/:id/submit", [state](const http::Request& req, const http::PathParams& params) {
    return handle_submit(state, req, params);
  });
}

}  // namespace vorn::gateway
