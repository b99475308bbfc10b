#pragma once
// The control blocks of the two background tasks (macro runs and the
// autopilot) and their status records.
//
// Every run of a task is its own `TaskRun`: a generation number, a stop flag
// of its own and the cancellation signal that interrupts its waits. A block's
// status carries the generation of the newest run started, and a task writes
// the status only while its run is still that newest one and has not been
// asked to stop; so a stopped run that is still finishing a submission never
// touches the status of the run that replaced it. The block-level flags
// (`cancel_requested`, `stop_requested`) are what the status reports; tasks
// read only their own run's flag.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "platform/async/async_mutex.hpp"
#include "platform/async/async_rw_lock.hpp"
#include "platform/json/json.hpp"

namespace vorn::control {

class TaskRun : public std::enable_shared_from_this<TaskRun> {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;

  TaskRun(const boost::asio::any_io_executor& executor, std::uint64_t generation);

  std::uint64_t generation() const { return generation_; }
  // The task runs on this strand; its cancellation signal is used only there.
  const Strand& strand() const { return strand_; }
  boost::asio::cancellation_slot cancellation_slot() { return signal_.slot(); }

  bool stop_requested() const { return stop_.load(); }
  bool finished() const { return finished_.load(); }

  // Sets the run's stop flag and interrupts the wait the task is in, unless
  // it is handing a transaction over or recording its turn.
  void request_stop();
  // Called once the task's coroutine has completed.
  void mark_finished() { finished_.store(true); }

 private:
  Strand strand_;
  std::uint64_t generation_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  boost::asio::cancellation_signal signal_;
};

// The slot of a block's single task: an asynchronous mutex held only for the
// check-and-spawn of a start and the take-out of a stop.
struct TaskSlot {
  explicit TaskSlot(const boost::asio::any_io_executor& ex) : lock(ex), executor(ex) {}
  async::AsyncMutex lock;
  boost::asio::any_io_executor executor;  // where tasks are spawned
  std::shared_ptr<TaskRun> run;           // guarded by lock; a finished run may stay until replaced
  std::uint64_t last_generation = 0;      // guarded by lock
};

template <class Status>
struct StatusCell {
  explicit StatusCell(const boost::asio::any_io_executor& ex) : lock(ex) {}
  async::AsyncRwLock lock;
  Status value;                 // guarded by lock
  std::uint64_t generation = 0;  // the newest run started; guarded by lock
};

// ---- macros ------------------------------------------------------------

struct MacroStatus {
  bool running = false;
  std::optional<std::uint64_t> current_step;  // zero-based; absent when no run is active
  std::optional<std::uint64_t> total_steps;   // of the last run started
  std::optional<std::string> last_error;      // why the last run stopped early
  std::optional<std::string> agent_id;        // of the last run
  bool operator==(const MacroStatus&) const = default;
};

// All five keys, absent members as null.
json::Value macro_status_to_value(const MacroStatus& status);

struct MacroControl {
  std::shared_ptr<async::AsyncMutex> submit_lock;
  std::shared_ptr<TaskSlot> task;
  std::shared_ptr<StatusCell<MacroStatus>> status;
  std::shared_ptr<std::atomic<bool>> cancel_requested;
};

MacroControl new_macro_control(std::shared_ptr<async::AsyncMutex> submit_lock,
                               const boost::asio::any_io_executor& ex);

// A copy taken under the status read lock. Awaited at once; the block must
// outlive the call.
boost::asio::awaitable<MacroStatus> read_macro_status(const MacroControl& control);

// ---- autopilot ---------------------------------------------------------

struct AutopilotStatus {
  bool running = false;
  std::optional<std::string> policy_id;  // the policy name as sent; absent when no loop runs
  bool stop_requested = false;
  std::optional<std::string> last_error;
  std::uint64_t iterations = 0;
  std::optional<std::string> agent_id;
  bool operator==(const AutopilotStatus&) const = default;
};

// All six keys, absent members as null.
json::Value autopilot_status_to_value(const AutopilotStatus& status);

struct AutopilotControl {
  std::shared_ptr<async::AsyncMutex> submit_lock;
  std::shared_ptr<TaskSlot> task;
  std::shared_ptr<StatusCell<AutopilotStatus>> status;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  // Accepted submissions of the newest loop; reset by a start, added to only
  // under the status write lock by the loop that owns the status.
  std::shared_ptr<std::atomic<std::uint64_t>> iterations;
};

AutopilotControl new_autopilot_control(std::shared_ptr<async::AsyncMutex> submit_lock,
                                       const boost::asio::any_io_executor& ex);

// The stored status with `iterations` and `stop_requested` taken from the
// block's live counter and flag. Awaited at once; the block must outlive the call.
boost::asio::awaitable<AutopilotStatus> read_autopilot_status(const AutopilotControl& control);

}  // namespace vorn::control
