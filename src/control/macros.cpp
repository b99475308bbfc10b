#include "control/macros.hpp"

#include <exception>
#include <utility>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "control/submit_pipeline.hpp"
#include "control/task_support.hpp"
#include "memory/turn_record.hpp"
#include "platform/log.hpp"

namespace vorn::control {

namespace asio = boost::asio;
using model::ApiError;
using model::ErrorCode;

namespace {

asio::awaitable<void> play_steps(const MacroControl& control, const MacroRunValues& v, const TaskRun& run) {
  StatusCell<MacroStatus>& cell = *control.status;
  {
    auto guard = co_await cell.lock.write();
    if (detail::owns_status(cell, run)) {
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
    auto submit_guard = co_await control.submit_lock->lock();
    if (run.stop_requested()) co_return;
    if (v.core->read_mode().mode == model::Mode::Client) {
      {
        auto guard = co_await cell.lock.write();
        if (detail::owns_status(cell, run)) cell.value.last_error = std::string(kMacroClientMode);
      }
      emit_macro_denied(i);
      co_return;
    }

    const MacroStep& step = v.steps[i];
    model::ActionRequest request{v.agent_id, step.action, step.payload, "server_macro"};
    const std::uint64_t mode_epoch = v.core->read_mode().mode_epoch;
    // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
    auto pipeline = run_submit_pipeline(std::move(request), v.core, v.backend, mode);
    auto outcome = co_await std::move(pipeline);
    if (!outcome) {
      auto guard = co_await cell.lock.write();
      if (detail::owns_status(cell, run)) cell.value.last_error = outcome.error().message;
      co_return;
    }

    json::Value turn_detail = json::object();
    turn_detail.set("action", step.action);
    turn_detail.set("step", i);
    memory::TurnRecord record =
        memory::build_turn_record("macro_submit", std::move(turn_detail), &outcome->snapshot_before,
                                  &outcome->snapshot_after, &outcome->submit_result, std::nullopt, mode_epoch,
                                  v.memory_compact);
    auto append = detail::append_turn(v.memory, v.blocking_pool, v.memory_namespace, std::move(record));
    co_await std::move(append);
    submit_guard.unlock();

    co_await resume_cancellation();
    if (run.stop_requested()) co_return;
    if (v.tick_interval_ms > 0) co_await detail::pause_for(v.tick_interval_ms);
  }
}

asio::awaitable<void> macro_loop(MacroControl control, MacroRunValues v, std::shared_ptr<TaskRun> run) {
  std::exception_ptr fault;
  try {
    co_await play_steps(control, v, *run);
  } catch (const boost::system::system_error& e) {
    // A stop interrupts a wait with operation_aborted; anything else is a fault.
    if (e.code() != asio::error::operation_aborted) fault = std::current_exception();
  } catch (...) {
    fault = std::current_exception();
  }
  // The end of the run is written whatever stop arrives meanwhile.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  StatusCell<MacroStatus>& cell = *control.status;
  auto guard = co_await cell.lock.write();
  if (detail::owns_status(cell, *run)) {
    if (fault) cell.value.last_error = detail::fault_text(fault);
    cell.value.running = false;
    cell.value.current_step.reset();
  }
}

}  // namespace

std::expected<void, ApiError> check_macro_kind(std::string_view kind) {
  if (kind == kMacroKindSequence) return {};
  return std::unexpected(ApiError(400, ErrorCode::InvalidPayload, "only kind=sequence is supported"));
}

asio::awaitable<std::expected<void, ApiError>> start_macro_run(const MacroControl& control, MacroRunValues values) {
  TaskSlot& slot = *control.task;
  auto slot_guard = co_await slot.lock.lock();
  if (slot.run && !slot.run->finished()) {
    co_return std::unexpected(ApiError(409, ErrorCode::InvalidPayload, std::string(kMacroAlreadyRunning)));
  }
  control.cancel_requested->store(false);
  auto run = std::make_shared<TaskRun>(slot.executor, ++slot.last_generation);
  {
    auto guard = co_await control.status->lock.write();
    control.status->generation = run->generation();
  }
  detail::spawn_run(run, macro_loop(control, std::move(values), run));
  slot.run = std::move(run);
  co_return std::expected<void, ApiError>{};
}

asio::awaitable<void> cancel_macro_run(const MacroControl& control) {
  control.cancel_requested->store(true);
  std::uint64_t generation = 0;
  {
    auto slot_guard = co_await control.task->lock.lock();
    if (auto run = std::exchange(control.task->run, nullptr)) run->request_stop();
    generation = control.task->last_generation;
  }
  auto guard = co_await control.status->lock.write();
  // A run started after the take-out owns the status now.
  if (control.status->generation == generation) {
    control.status->value.running = false;
    control.status->value.current_step.reset();
  }
}

void emit_macro_denied(std::uint64_t step) {
  log::warn(log::kMacros, "client mode", {{"event", "macro.denied"}, {"step", step}});
}

}  // namespace vorn::control
