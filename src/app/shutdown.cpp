/*
 * Bounds the stop with one thread that waits until finish() sets finished_ or the limit passes,
 * and in the second case ends the process. The public methods and that thread share their state
 * under mutex_. The signal path is separate: it swaps the process's handlers and uses none of that
 * state.
 */
#include "app/shutdown.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "platform/log.hpp"

namespace vorn::app {

namespace {

// _exit may be called from a signal handler, whereas exit would run static destructors inside it.
extern "C" void exit_at_once(int) { ::_exit(0); }

}  // namespace

ShutdownDeadline::~ShutdownDeadline() { finish(); }

void ShutdownDeadline::start(std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  if (started_ || finished_) return;
  started_ = true;
  thread_ = std::thread([this, limit] { run(limit); });
}

void ShutdownDeadline::finish() {
  {
    // The lock must be gone before the join, since the thread needs mutex_ to leave its wait.
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ShutdownDeadline::set_reporter(std::function<std::string()> report) {
  std::lock_guard lock(mutex_);
  report_ = std::move(report);
}

void ShutdownDeadline::run(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (changed_.wait_for(lock, limit, [this] { return finished_; })) return;
  const std::string running = report_ ? report_() : std::string("the last file and network work");
  log::warn(log::kStartup, "shutdown took longer than " + std::to_string(limit.count()) + " ms; exiting anyway",
            {{"event", "standalone.shutdown.deadline"}, {"still_running", log::FieldValue(running)}});
  // _exit does not flush stdio buffers, so text still held there would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

void exit_on_next_stop_signal() {
  struct sigaction action {};
  action.sa_handler = exit_at_once;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &action, nullptr);
}

}  // namespace vorn::app
