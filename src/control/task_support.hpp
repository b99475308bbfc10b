#pragma once
// What the macro runner and the autopilot loop share: starting and stopping
// a run, spawning it on its strand, owning the status, sleeping, and
// appending a turn.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "control/control_blocks.hpp"
#include "memory/memory_store.hpp"
#include "memory/turn_record.hpp"
#include "model/error_code.hpp"
#include "platform/async/blocking.hpp"

namespace vorn::control::detail {

// Starts `body` on the run's strand with the run's cancellation signal; the
// run is marked finished when the coroutine completes.
void spawn_run(const std::shared_ptr<TaskRun>& run, boost::asio::awaitable<void> body);

// Whether `run` may write the status: it is the newest run and was not
// stopped. Call with the status lock held.
template <class Status>
bool owns_status(const StatusCell<Status>& cell, const TaskRun& run) {
  return cell.generation == run.generation() && !run.stop_requested();
}

// Very long pauses are cut to about 35 years so the timer's expiry time
// cannot overflow.
std::chrono::milliseconds bounded_pause(std::uint64_t ms);

// Interrupted by a stop of the run.
boost::asio::awaitable<void> pause_for(std::uint64_t ms);

// Adds the record to the store's list and its file line, the file work on
// the blocking pool (in place when there is no pool). Never fails.
boost::asio::awaitable<void> append_turn(const std::shared_ptr<memory::MemoryStore>& store,
                                         const std::shared_ptr<async::BlockingPool>& pool,
                                         const std::string& memory_namespace, memory::TurnRecord record);

// The text kept in `last_error` when a task ends on an unexpected fault.
std::string fault_text(const std::exception_ptr& fault);

// Starts a run in `slot` unless one is live (409 INVALID_PAYLOAD
// `already_running`, nothing changed): clears `stop_flag`, makes the new run
// the owner of the status, calling `on_owner()` under the status lock, and
// spawns `make_loop(run)`. Awaited at once.
template <class Status, class OnOwner, class MakeLoop>
boost::asio::awaitable<std::expected<void, model::ApiError>> start_run(TaskSlot& slot, StatusCell<Status>& cell,
                                                                       std::atomic<bool>& stop_flag,
                                                                       std::string_view already_running,
                                                                       OnOwner on_owner, MakeLoop make_loop) {
  auto slot_guard = co_await slot.lock.lock();
  if (slot.run && !slot.run->finished()) {
    co_return std::unexpected(model::ApiError(409, model::ErrorCode::InvalidPayload, std::string(already_running)));
  }
  stop_flag.store(false);
  auto run = std::make_shared<TaskRun>(slot.executor, ++slot.last_generation);
  {
    auto guard = co_await cell.lock.write();
    cell.generation = run->generation();
    on_owner();
  }
  spawn_run(run, make_loop(run));
  slot.run = std::move(run);
  co_return std::expected<void, model::ApiError>{};
}

// Sets `stop_flag`, stops the slot's live run and applies `mark_ended` to the
// status unless a run started since owns it. Awaited at once.
template <class Status, class MarkEnded>
boost::asio::awaitable<void> stop_run(TaskSlot& slot, StatusCell<Status>& cell, std::atomic<bool>& stop_flag,
                                      MarkEnded mark_ended) {
  stop_flag.store(true);
  std::uint64_t generation = 0;
  {
    auto slot_guard = co_await slot.lock.lock();
    if (auto run = std::exchange(slot.run, nullptr)) run->request_stop();
    generation = slot.last_generation;
  }
  auto guard = co_await cell.lock.write();
  // A run started after the take-out owns the status now.
  if (cell.generation == generation) mark_ended(cell.value);
}

// Awaits a task's body, then writes its end while the run still owns the
// status: an unexpected fault as `last_error`, then `mark_ended`. Gives the
// fault's text, none when the body ended or was stopped.
template <class Status, class MarkEnded>
boost::asio::awaitable<std::optional<std::string>> run_to_end(boost::asio::awaitable<void> body,
                                                              StatusCell<Status>& cell, const TaskRun& run,
                                                              MarkEnded mark_ended) {
  std::exception_ptr fault;
  try {
    co_await std::move(body);
  } catch (const boost::system::system_error& e) {
    // A stop interrupts a wait with operation_aborted; anything else is a fault.
    if (e.code() != boost::asio::error::operation_aborted) fault = std::current_exception();
  } catch (...) {
    fault = std::current_exception();
  }
  // The end of the run is written whatever stop arrives meanwhile.
  co_await boost::asio::this_coro::reset_cancellation_state(boost::asio::disable_cancellation());
  std::optional<std::string> fault_message;
  if (fault) fault_message = fault_text(fault);
  auto guard = co_await cell.lock.write();
  if (owns_status(cell, run)) {
    if (fault_message) cell.value.last_error = *fault_message;
    mark_ended(cell.value);
  }
  co_return fault_message;
}

}  // namespace vorn::control::detail
