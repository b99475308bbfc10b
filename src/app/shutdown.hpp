#pragma once
// The way out after the first stop signal. The orderly stop (listener
// closed, chain requests cancelled, open requests answered, file work
// finished) normally ends well within the time limit; the limit and a second
// signal end the process even when something hangs, such as a blocking call
// to a node or a client that never finishes its request.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vorn::app {

inline constexpr std::chrono::milliseconds kShutdownLimit{2'000};

class ShutdownDeadline {
 public:
  ShutdownDeadline() = default;
  ~ShutdownDeadline();  // finish()
  ShutdownDeadline(const ShutdownDeadline&) = delete;
  ShutdownDeadline& operator=(const ShutdownDeadline&) = delete;

  // Starts the countdown (once; later calls do nothing). When `limit` passes
  // before finish(), one WARN names what is still running and the process
  // ends at once with status 0, without running destructors.
  void start(std::chrono::milliseconds limit = kShutdownLimit);
  // The orderly stop is over: no WARN, no forced exit.
  void finish();

  // What the WARN names as still running; the reporter is called on the
  // countdown's thread, under a lock that set_reporter also takes, so a
  // caller that replaces it (or clears it with an empty function) before its
  // objects go is never called after.
  void set_reporter(std::function<std::string()> report);

 private:
  void run(std::chrono::milliseconds limit);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool finished_ = false;
  std::function<std::string()> report_;
  std::thread thread_;
};

// From now on SIGINT and SIGTERM end the process at once with status 0,
// whatever it is doing. Replaces the signals' asynchronous watch, which must
// no longer hold them.
void exit_on_next_stop_signal();

}  // namespace vorn::app
