#pragma once
// The WARN lines of failed chain reads and submissions. The answer a route
// gives shows the failed step alone; the log line holds the whole cause
// chain. A node that is down fails every read the same way, so one line per
// kind of failure and interval says so, and the repeats held back are
// counted on the next line of that kind.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace vorn::backend {

// When to write the WARN lines of a failure that repeats for one key (the
// pair standing of two owners at every snapshot, a kind of failed read):
// when it starts failing, then at most once per interval with the failures
// held back since counted; a success starts it over.
class KeyedWarnings {
 public:
  using Clock = std::chrono::steady_clock;

  explicit KeyedWarnings(std::chrono::milliseconds interval = std::chrono::minutes(1), std::size_t kept = 1024)
      : interval_(interval), kept_(kept) {}

  // A failure for `key`: none when its lines are held back, else the
  // failures held back since its last lines.
  std::optional<std::uint64_t> failed(std::string_view key, Clock::time_point now = Clock::now());
  void succeeded(std::string_view key);

 private:
  struct Seen {
    Clock::time_point logged;
    std::uint64_t held_back = 0;
  };

  const std::chrono::milliseconds interval_;
  const std::size_t kept_;  // beyond this many keys the quiet ones are forgotten
  std::mutex mutex_;        // guards keys_
  std::map<std::string, Seen, std::less<>> keys_;
};

class FailureLog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FailureLog(std::chrono::milliseconds interval = std::chrono::seconds(30)) : kinds_(interval, 64) {}

  // `what` names the operation ("chain read failed"); the kind is `what`
  // and the innermost cause of `e`, or the node being unreachable whatever
  // lies below it.
  void report(std::string_view what, const Error& e, Clock::time_point now = Clock::now());

 private:
  KeyedWarnings kinds_;
};

}  // namespace vorn::backend
