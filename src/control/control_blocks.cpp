/*
 * Builds the shared state of the two background tasks, reads it consistently and turns it into
 * JSON. Control blocks hold shared pointers, so a copied block still refers to the same slot,
 * status and flags. Status values are copied under their read lock, while stop flags and the
 * iteration counter are atomics read without it.
 */
#include "control/control_blocks.hpp"

#include <boost/asio/post.hpp>

namespace vorn::control {

namespace asio = boost::asio;

namespace {

template <class T>
json::Value optional_value(const std::optional<T>& v) {
  return v ? json::Value(*v) : json::Value();
}

}  // namespace

TaskRun::TaskRun(const asio::any_io_executor& executor, std::uint64_t generation)
    : strand_(asio::make_strand(executor)), generation_(generation) {}

// The run must be owned by a shared_ptr, since shared_from_this keeps it alive until the posted
// handler has run. The flag is set first, so a task that checks it before the handler runs already
// sees the stop.
void TaskRun::request_stop() {
  stop_.store(true);
  // The signal belongs to the task's strand; a finished task has nothing to interrupt.
  asio::post(strand_, [self = shared_from_this()] {
    if (!self->finished()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

json::Value macro_status_to_value(const MacroStatus& status) {
  json::Value v = json::object();
  v.set("agent_id", optional_value(status.agent_id));
  v.set("current_step", optional_value(status.current_step));
  v.set("last_error", optional_value(status.last_error));
  v.set("running", status.running);
  v.set("total_steps", optional_value(status.total_steps));
  return v;
}

json::Value autopilot_status_to_value(const AutopilotStatus& status) {
  json::Value v = json::object();
  v.set("agent_id", optional_value(status.agent_id));
  v.set("iterations", status.iterations);
  v.set("last_error", optional_value(status.last_error));
  v.set("policy_id", optional_value(status.policy_id));
  v.set("running", status.running);
  v.set("stop_requested", status.stop_requested);
  return v;
}

// The submit lock is passed in rather than made here because macros and the autopilot must exclude
// each other; the other members belong to this block.
MacroControl new_macro_control(std::shared_ptr<async::AsyncMutex> submit_lock, const asio::any_io_executor& ex) {
  return MacroControl{std::move(submit_lock), std::make_shared<TaskSlot>(ex),
                      std::make_shared<StatusCell<MacroStatus>>(ex), std::make_shared<std::atomic<bool>>(false)};
}

asio::awaitable<MacroStatus> read_macro_status(const MacroControl& control) {
  auto guard = co_await control.status->lock.read();
  // The guard lives until the copy is made, so no writer can change the record halfway through.
  co_return control.status->value;
}

AutopilotControl new_autopilot_control(std::shared_ptr<async::AsyncMutex> submit_lock,
                                       const asio::any_io_executor& ex) {
  return AutopilotControl{std::move(submit_lock), std::make_shared<TaskSlot>(ex),
                          std::make_shared<StatusCell<AutopilotStatus>>(ex),
                          std::make_shared<std::atomic<bool>>(false),
                          std::make_shared<std::atomic<std::uint64_t>>(0)};
}

asio::awaitable<AutopilotStatus> read_autopilot_status(const AutopilotControl& control) {
  AutopilotStatus status;
  {
    auto guard = co_await control.status->lock.read();
    status = control.status->value;
  }
  // The live values replace whatever the stored record held. They are loaded after the lock is
  // released, so they may be slightly newer than the other members.
  status.iterations = control.iterations->load();
  status.stop_requested = control.stop_requested->load();
  co_return status;
}

}  // namespace vorn::control
