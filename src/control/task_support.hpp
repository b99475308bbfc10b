#pragma once
// What the macro runner and the autopilot loop share: spawning a run on its
// strand, owning the status, sleeping, and appending a turn.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "control/control_blocks.hpp"
#include "memory/memory_store.hpp"
#include "memory/turn_record.hpp"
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

}  // namespace vorn::control::detail
