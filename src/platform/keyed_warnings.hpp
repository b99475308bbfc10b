#pragma once
// When to write the WARN lines of a failure that repeats for one key (the
// pair standing of two owners at every snapshot, a kind of failed read):
// when it starts failing, then at most once per interval with the failures
// held back since counted; a success starts it over.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vorn::log {

class KeyedWarnings {
 public:
  using Clock = std::chrono::steady_clock;

  explicit KeyedWarnings(std::chrono::milliseconds interval = std::chrono::minutes(1), std::size_t kept = 1024)
      : interval_(interval), kept_(kept) {}

  // A failure for `key`: none when its lines are held back, else the
  // failures held back since its last lines. Any thread.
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

}  // namespace vorn::log
