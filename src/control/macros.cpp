/*
 * Plays a list of actions as a background task, one submission at a time, and stops at the first
 * step that fails. start_macro_run spawns macro_loop, which runs play_steps to its end and logs
 * the result. Each step takes the submit lock shared with the autopilot, goes through the submit
 * pipeline and leaves a turn record if it may have run. Status writes go through the cell's write
 * lock and an ownership check, so a replaced run leaves its successor's status alone.
 */
#include "control/macros.hpp"

#include <utility>

#include "control/submit_pipeline.hpp"
#include "control/task_support.hpp"
#include "memory/turn_record.hpp"
#include "platform/log.hpp"

namespace vorn::control {

namespace asio = boost::asio;
using model::ApiError;
using model::ErrorCode;

namespace {

// How a run ended, for its last log line.
struct RunEnd {
  // "completed", "cancelled", "client_mode", "refused", "fate_unknown",
  // "read_failed" (the snapshot after a step that ran) or "fault"
  std::string_view reason = "cancelled";
  // Counts a step of unknown fate too, so it can exceed the number of accepted steps.
  std::uint64_t steps_done = 0;  // handed to the chain, whatever became of them
  std::string error;             // the refusal's, the unknown fate's, the read's or the fault's text
};

void emit_run_started(const MacroRunValues& v) {
  log::info(log::kMacros, "macro run started",
            {{"event", "macro.started"}, {"agent", v.agent_id}, {"steps", std::uint64_t{v.steps.size()}}});
}

void emit_step(std::uint64_t step, std::string_view action, const model::SubmitResult& result) {
  const std::string_view hash = result.tx_hash ? std::string_view(*result.tx_hash) : std::string_view("none");
  // A submission that went through but was not accepted is logged as a warning; it does not stop
  // the run by itself.
  log::event(result.accepted ? spdlog::level::info : spdlog::level::warn, log::kMacros, "macro step submitted",
             {{"event", "macro.step"},
              {"step", step},
              {"action", action},
              {"tx_hash", hash},
              {"accepted", result.accepted}});
}

void emit_step_refused(std::uint64_t step, std::string_view action, std::string_view error) {
  log::warn(log::kMacros, "macro step refused",
            {{"event", "macro.step_refused"}, {"step", step}, {"action", action}, {"error", error}});
}

void emit_step_fate_unknown(std::uint64_t step, std::string_view action, const std::optional<std::string>& tx_hash,
                            std::string_view error) {
  log::warn(log::kMacros, "macro step of unknown fate",
            {{"event", "macro.step_fate_unknown"},
             {"step", step},
             {"action", action},
             {"tx_hash", tx_hash ? std::string_view(*tx_hash) : std::string_view("none")},
             {"error", error}});
}

void emit_run_ended(const MacroRunValues& v, const RunEnd& end) {
  // A cancelled run is a normal end. Every other reason except completion raises the log level to
  // a warning.
  const bool trouble = end.reason != "completed" && end.reason != "cancelled";
  if (end.error.empty()) {
    log::event(trouble ? spdlog::level::warn : spdlog::level::info, log::kMacros, "macro run ended",
               {{"event", "macro.ended"},
                {"agent", v.agent_id},
                {"reason", end.reason},
                {"steps_done", end.steps_done},
                {"steps", std::uint64_t{v.steps.size()}}});
  } else {
    log::event(trouble ? spdlog::level::warn : spdlog::level::info, log::kMacros, "macro run ended",
               {{"event", "macro.ended"},
                {"agent", v.agent_id},
                {"reason", end.reason},
                {"steps_done", end.steps_done},
                {"steps", std::uint64_t{v.steps.size()}},
                {"error", end.error}});
  }
}

// Reports its ending through `end`, which the caller keeps, so the steps counted so far survive if
// this coroutine is left by a fault. The references must stay valid until it completes.
asio::awaitable<void> play_steps(const MacroControl& control, const MacroRunValues& v, const TaskRun& run,
                                 RunEnd& end) {
  StatusCell<MacroStatus>& cell = *control.status;
  {
    auto guard = co_await cell.lock.write();
    if (detail::owns_status(cell, run)) {
      // Replaces the whole record, which also clears the last error of the previous run.
      cell.value = MacroStatus{true, 0, v.steps.size(), std::nullopt, v.agent_id};
    }
  }
  const ValidationMode mode = v.use_fsm_allowed ? ValidationMode::FsmAllowedActions : ValidationMode::AllowedActions;

  for (std::uint64_t i = 0; i < v.steps.size(); ++i) {
    if (run.stop_requested()) co_return;
    {
      auto guard = co_await cell.lock.write();
      if (detail::owns_status(cell, run)) cell.value.current_step = i;
    }
    // Taken anew for each step and held until the turn is recorded, so no other holder of the lock
    // can submit between a step and its record.
    auto submit_guard = co_await control.submit_lock->lock();
    // The wait for the lock can be long, so a stop that arrived meanwhile is looked for again
    // before anything is submitted.
    if (run.stop_requested()) co_return;
    // Checked for every step under the lock, because the mode may change while a run is under way.
    if (v.core->read_mode().mode == model::Mode::Client) {
      {
        auto guard = co_await cell.lock.write();
        if (detail::owns_status(cell, run)) cell.value.last_error = std::string(kMacroClientMode);
      }
      emit_macro_denied(i);
      end.reason = "client_mode";
      co_return;
    }

    const MacroStep& step = v.steps[i];
    model::ActionRequest request{v.agent_id, step.action, step.payload, "server_macro"};
    // Read before the pipeline is awaited, so the turn record carries the epoch from before the
    // submission even if the mode changes during it.
    const std::uint64_t mode_epoch = v.core->read_mode().mode_epoch;
    // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
    auto pipeline = run_submit_pipeline(std::move(request), v.core, v.backend, mode);
    auto outcome = co_await std::move(pipeline);
    // A step that was handed to the chain and neither refused nor known to
    // have failed may have run: it is remembered and counts as done.
    const bool ran = outcome || outcome.error().fate_unknown || outcome.error().submitted;
    if (outcome) {
      emit_step(i, step.action, outcome->submit_result);
    } else if (outcome.error().submitted) {
      emit_step(i, step.action, *outcome.error().submitted);
    } else if (outcome.error().fate_unknown) {
      emit_step_fate_unknown(i, step.action, outcome.error().tx_hash, outcome.error().message);
    } else {
      emit_step_refused(i, step.action, outcome.error().message);
    }
    if (ran) {
      // The index is zero-based, so finishing step 2 makes three steps done.
      end.steps_done = i + 1;
      json::Value turn_detail = json::object();
      turn_detail.set("action", step.action);
      turn_detail.set("step", i);
      memory::TurnRecord record =
          submission_turn("macro_submit", std::move(turn_detail), outcome, mode_epoch, v.memory_compact);
      auto append = detail::append_turn(v.memory, v.blocking_pool, v.memory_namespace, std::move(record));
      co_await std::move(append);
    }
    if (!outcome) {
      // The steps after a step that failed may rest on it: the run stops.
      const PipelineError& failed = outcome.error();
      // Chosen in the same order as the log lines above, so the run's reason agrees with its last
      // step. A read that failed after the submission still ends the run, though that step is
      // counted and remembered.
      end.reason = failed.submitted ? "read_failed" : failed.fate_unknown ? "fate_unknown" : "refused";
      end.error = failed.message;
      auto guard = co_await cell.lock.write();
      if (detail::owns_status(cell, run)) cell.value.last_error = failed.message;
      // Leaving the coroutine here destroys submit_guard, which releases the lock; only the
      // successful path unlocks by hand.
      co_return;
    }
    // Released before the pause so that other submissions can go in between two steps.
    submit_guard.unlock();

    co_await resume_cancellation();
    // A stop asked for during the submission is noticed here, before the run settles into its
    // pause.
    if (run.stop_requested()) co_return;
    // The pause follows the last step too: three steps at 500 ms pause for 1500 ms in total before
    // the run completes.
    if (v.tick_interval_ms > 0) co_await detail::pause_for(v.tick_interval_ms);
  }
  // Reached only when the loop has run out of steps, so an empty list completes at once with zero
  // steps done.
  end.reason = "completed";
}

// Leaves total_steps, last_error and agent_id in place, so the status still describes the run
// after it is over.
void mark_ended(MacroStatus& status) {
  status.running = false;
  status.current_step.reset();
}

// Takes its arguments by value because the task outlives the call that started it. play_steps
// refers to these copies and to `end`, and is awaited to its end before they go.
asio::awaitable<void> macro_loop(MacroControl control, MacroRunValues v, std::shared_ptr<TaskRun> run) {
  emit_run_started(v);
  // The default reason is "cancelled", which is why the returns on a stop request in play_steps
  // set nothing.
  RunEnd end;
  // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
  auto steps = play_steps(control, v, *run, end);
  auto task = detail::run_to_end(std::move(steps), *control.status, *run, mark_ended);
  if (auto fault = co_await std::move(task)) {
    // Overrides whatever reason was set before the fault; steps_done keeps the count reached.
    end.reason = "fault";
    end.error = std::move(*fault);
  }
  emit_run_ended(v, end);
}

}  // namespace

std::expected<void, ApiError> check_macro_kind(std::string_view kind) {
  if (kind == kMacroKindSequence) return {};
  return std::unexpected(ApiError(400, ErrorCode::InvalidPayload, "only kind=sequence is supported"));
}

asio::awaitable<std::expected<void, ApiError>> start_macro_run(const MacroControl& control, MacroRunValues values) {
  // Captures by reference and moves the values out, so it may run only once, and only while this
  // coroutine is still waiting for the start.
  auto make_loop = [&](std::shared_ptr<TaskRun> run) { return macro_loop(control, std::move(values), std::move(run)); };
  auto start = detail::start_run(*control.task, *control.status, *control.cancel_requested, kMacroAlreadyRunning,
                                 [] {}, make_loop);
  co_return co_await std::move(start);
}

asio::awaitable<void> cancel_macro_run(const MacroControl& control) {
  // Passes the same mark_ended as the loop, so a cancelled run and one that ends by itself leave
  // the same fields cleared.
  auto stop = detail::stop_run(*control.task, *control.status, *control.cancel_requested, mark_ended);
  co_await std::move(stop);
}

void emit_macro_denied(std::uint64_t step) {
  log::warn(log::kMacros, "client mode", {{"event", "macro.denied"}, {"step", step}});
}

}  // namespace vorn::control
