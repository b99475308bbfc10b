#pragma once
// The road of one game action from a request to the backend for macros and
// the autopilot: client-mode refusal, snapshot before, validation, mode-epoch
// re-check, submission, snapshot after. Callers hold the shared submit lock
// around the whole run. `core` and `backend` are borrowed until the run ends.
//
// Cancellation: until the transaction is handed to the backend, a cancelled
// caller ends at its next suspension point and nothing is submitted. From the
// hand-over on, the pipeline switches the calling coroutine's cancellation
// off, so the result of a submitted transaction always reaches its caller;
// the caller switches it on again with `resume_cancellation` once it has
// recorded the turn.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "actions/validation.hpp"
#include "backend/game_backend.hpp"
#include "chain/chain_error.hpp"
#include "memory/turn_record.hpp"
#include "model/core_state.hpp"
#include "model/error_code.hpp"
#include "model/outcome.hpp"
#include "model/snapshot.hpp"
#include "platform/json/json.hpp"

namespace vorn::control {

using actions::ValidationMode;

struct SubmitOutcome {
  model::AgentSnapshot snapshot_before;
  model::SubmitResult submit_result;  // as the backend gave it; `accepted` false is still a success
  model::AgentSnapshot snapshot_after;
};

// A run that ended without a result: its answer, and what became of a
// transaction it handed to the chain: its fate still unknown (it may still
// land), or its result when the read of the snapshot after it failed; with
// its hash in either case.
struct PipelineError : model::ApiError {
  // Implicit: every other end of a run is its answer alone.
  PipelineError(model::ApiError e) : model::ApiError(std::move(e)) {}
  bool fate_unknown = false;
  std::optional<std::string> tx_hash;
  std::optional<model::SubmitResult> submitted;
};

// The turn record of one submission, as the submit route and the macro run
// write it: a run with a result keeps its two snapshots and the result; any
// other end keeps the message answered, and `detail` the hash of a
// transaction handed to the chain, which may have run.
memory::TurnRecord submission_turn(std::string op, json::Value detail,
                                   const std::expected<SubmitOutcome, PipelineError>& outcome,
                                   std::uint64_t mode_epoch, bool compact);

inline constexpr std::string_view kClientModeMessage = "submit disabled in client mode; switch to gateway mode first";
inline constexpr std::string_view kModeChangedMessage = "mode changed during submit pipeline; retry with fresh snapshot";

// A failed read as a route answers it: agent not found 404 AGENT_NOT_FOUND
// "agent not found: {text}", anything else 502 CHAIN_READ_FAILED "chain read
// failed: {display}".
model::ApiError api_error_from_read(chain::ChainError error);

// The message of a failed submission: "chain submit failed: " and the error's
// display text, the prefix written once when the display text starts with it.
std::string submit_failure_message(const chain::ChainError& error);

// The three WARN events of the target vorn_standalone_api::submit, with
// actor "pipeline" and the request's agent id as `target`.
void emit_submit_denied_event(std::string_view agent_id);
void emit_submit_invalid_event(std::string_view agent_id, model::ErrorCode code);
void emit_submit_retry_required_event(std::string_view agent_id, std::uint64_t mode_epoch_before,
                                      std::uint64_t mode_epoch_after);

boost::asio::awaitable<std::expected<SubmitOutcome, PipelineError>> run_submit_pipeline(
    model::ActionRequest request, const model::CoreStateHandle& core,
    const std::shared_ptr<backend::GameBackend>& backend, ValidationMode validation_mode);

// Lets terminal cancellation reach the calling coroutine again.
boost::asio::awaitable<void> resume_cancellation();

}  // namespace vorn::control
