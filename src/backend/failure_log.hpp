#pragma once
// The WARN lines of failed chain reads and submissions. The answer a route
// gives shows the failed step alone; the log line holds the whole cause
// chain. A node that is down fails every read the same way, so one line per
// kind of failure and interval says so, and the repeats held back are
// counted on the next line of that kind.

#include <chrono>
#include <string_view>

#include "platform/error.hpp"
#include "platform/keyed_warnings.hpp"

namespace vorn::backend {

class FailureLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FailureLog(std::chrono::milliseconds interval = std::chrono::seconds(30)) : kinds_(interval, 64) {}

  // `what` names the operation ("chain read failed"); the kind is `what`
  // and the innermost cause of `e`, or the node being unreachable whatever
  // lies below it.
  void report(std::string_view what, const Error& e, Clock::time_point now = Clock::now());

 private:
  log::KeyedWarnings kinds_;
};

}  // namespace vorn::backend
