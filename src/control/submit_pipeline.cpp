/*
 * Carries one action through a mode check, a snapshot, validation, a second mode check, the
 * submission and a closing snapshot. Refusals and failed backend calls come back as error values,
 * while a stop leaves as an exception. The mode is read on both sides of the slow steps, so a
 * switch made during them is noticed before anything is sent. A caller runs the pipeline, records
 * the turn that submission_turn builds from its outcome, and then calls resume_cancellation,
 * because the pipeline returns with cancellation off once it has reached the submission.
 */
#include "control/submit_pipeline.hpp"

#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "platform/log.hpp"

namespace vorn::control {

namespace asio = boost::asio;
using model::ApiError;
using model::ErrorCode;

// Also serves a failed backend validation call, which therefore answers like a failed read and not
// as an invalid action. The gateway namespace has a function of the same name that builds its
// not-found message from display(), so the two are not interchangeable.
ApiError api_error_from_read(chain::ChainError error) {
  if (error.kind == chain::ChainError::Kind::AgentNotFound) {
    return ApiError(404, ErrorCode::AgentNotFound, "agent not found: " + error.text);
  }
  return ApiError(502, ErrorCode::ChainReadFailed, "chain read failed: " + error.display());
}

std::string submit_failure_message(const chain::ChainError& error) {
  constexpr std::string_view prefix = "chain submit failed: ";
  // One object returned on every path: g++ 12 misjudges the move of a text
  // known to hold the prefix (-Warray-bounds).
  std::string display = error.display();
  // A display text "nonce too low" becomes "chain submit failed: nonce too low"; one that already
  // starts with the prefix stays as it is.
  if (!display.starts_with(prefix)) display.insert(0, prefix);
  return display;
}

void emit_submit_denied_event(std::string_view agent_id) {
  log::warn(log::kSubmit, "submit blocked in client mode",
            {{"event", "gateway.submit.denied"},
             {"actor", "pipeline"},
             {"target", agent_id},
             {"result_code", "MODE_CONFLICT"}});
}

void emit_submit_invalid_event(std::string_view agent_id, ErrorCode code) {
  log::warn(log::kSubmit, "submit validation failed",
            {{"event", "gateway.submit.invalid"},
             {"actor", "pipeline"},
             {"target", agent_id},
             {"result_code", model::error_code_name(code)}});
}

void emit_submit_retry_required_event(std::string_view agent_id, std::uint64_t mode_epoch_before,
                                      std::uint64_t mode_epoch_after) {
  log::warn(log::kSubmit, "mode changed during submit pipeline",
            {{"event", "gateway.submit.retry_required"},
             {"actor", "pipeline"},
             {"target", agent_id},
             {"result_code", "MODE_CONFLICT"},
             {"mode_epoch_before", mode_epoch_before},
             {"mode_epoch_after", mode_epoch_after}});
}

asio::awaitable<std::expected<SubmitOutcome, PipelineError>> run_submit_pipeline(
    model::ActionRequest request, const model::CoreStateHandle& core,
    const std::shared_ptr<backend::GameBackend>& backend, ValidationMode validation_mode) {
  const model::ModeRead first = core->read_mode();
  if (first.mode == model::Mode::Client) {
    emit_submit_denied_event(request.agent_id);
    co_return std::unexpected(ApiError(409, ErrorCode::ModeConflict, std::string(kClientModeMessage)));
  }

  co_await backend->submission_ahead();
  auto before = co_await backend->submission_snapshot(request.agent_id);
  if (!before) co_return std::unexpected(api_error_from_read(std::move(before.error())));

  model::ValidateResult verdict;
  if (validation_mode == ValidationMode::Backend) {
    // Two layers of failure: an error here means the check itself could not be made, while a
    // refused action arrives as a verdict with valid false and is answered with 400 below.
    auto judged = co_await backend->validate_action(*before, request);
    if (!judged) co_return std::unexpected(api_error_from_read(std::move(judged.error())));
    verdict = std::move(*judged);
  } else {
    verdict = actions::validate_action_payload(before->agent_id, request,
                                               actions::allowed_actions_for(*before, validation_mode));
  }
  if (!verdict.valid) {
    const ErrorCode code = verdict.code.value_or(ErrorCode::InvalidAction);
    emit_submit_invalid_event(request.agent_id, code);
    co_return std::unexpected(ApiError(400, code, verdict.reason.value_or("invalid action")));
  }

  const model::ModeRead second = core->read_mode();
  // The epoch is compared as well as the mode: if it went from 4 to 6, the run is refused even
  // when neither read shows client mode, so a switch there and back does not slip through.
  if (second.mode == model::Mode::Client || second.mode_epoch != first.mode_epoch) {
    emit_submit_retry_required_event(request.agent_id, first.mode_epoch, second.mode_epoch);
    co_return std::unexpected(ApiError(409, ErrorCode::ModeConflict, std::string(kModeChangedMessage)));
  }

  // The last point at which a stop is honoured: a stop seen here submits
  // nothing, and past it the transaction's result must reach the caller.
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  // Checked by hand because the reset below starts a fresh state and would forget a stop that has
  // already arrived. run_to_end takes operation_aborted as a stop, not as a fault.
  if (state.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());

  // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
  auto submit = backend->submit_action(std::move(request));
  auto submitted = co_await std::move(submit);
  if (!submitted) {
    PipelineError e(ApiError(502, ErrorCode::ChainSubmitFailed, submit_failure_message(submitted.error())));
    e.fate_unknown = submitted.error().fate_unknown;
    e.tx_hash = submitted.error().tx_hash;
    co_return std::unexpected(std::move(e));
  }

  // The request was moved into the submission, so the id is taken from the first snapshot.
  auto after = co_await backend->submission_snapshot(before->agent_id);
  if (!after) {
    PipelineError e(api_error_from_read(std::move(after.error())));
    // The hash is copied before the next statement moves the whole result away. fate_unknown stays
    // false here, since the submission did return a result.
    e.tx_hash = submitted->tx_hash;
    e.submitted = std::move(*submitted);
    co_return std::unexpected(std::move(e));
  }

  co_return SubmitOutcome{std::move(*before), std::move(*submitted), std::move(*after)};
}

// Of the extra fields in a PipelineError only the hash reaches the record; fate_unknown and
// submitted have to be read from the error itself.
memory::TurnRecord submission_turn(std::string op, json::Value detail,
                                   const std::expected<SubmitOutcome, PipelineError>& outcome,
                                   std::uint64_t mode_epoch, bool compact) {
  if (outcome) {
    return memory::build_turn_record(std::move(op), std::move(detail), &outcome->snapshot_before,
                                     &outcome->snapshot_after, &outcome->submit_result, std::nullopt, mode_epoch,
                                     compact);
  }
  // A failed turn has no submit result to hold the hash.
  if (outcome.error().tx_hash) detail.set("tx_hash", *outcome.error().tx_hash);
  return memory::build_turn_record(std::move(op), std::move(detail), nullptr, nullptr, nullptr,
                                   outcome.error().message, mode_epoch, compact);
}

// The cancellation state belongs to the whole chain of awaiting coroutines, so the reset made in
// here still holds after returning to the caller. A stop signalled while cancellation was off is
// not replayed.
asio::awaitable<void> resume_cancellation() {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_terminal_cancellation());
}

}  // namespace vorn::control
