#pragma once
// The pace of attempts to reach a node, the one schedule of the link: a
// failed attempt is followed by a pause one step longer than the last (from
// kFirstPause, doubling up to kMaxPause, low enough that a node back after
// any outage is found within seconds); and attempts are drawn from a budget
// of kAttemptBurst refilled at one per kAttemptEvery, so that a node that
// ends every connection at once, or after an answer or two, is still tried
// only about once a second.
// It paces attempts, not a connection's life. Its owner's lock guards it.

#include <algorithm>
#include <chrono>

namespace vorn::chain {

class LinkSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstPause{250}, kMaxPause{2'000};
  static constexpr int kAttemptBurst = 2;
  static constexpr std::chrono::duration<double> kAttemptEvery{1.0};

  // An attempt is made now.
  void spend() {
    refill();
    budget_ = std::max(0.0, budget_ - 1);
  }
  // When the next attempt may be made after one that failed.
  Clock::time_point failed() {
    pause_ = pause_.count() == 0 ? kFirstPause : std::min(pause_ * 2, kMaxPause);
    return std::max(Clock::now() + pause_, due());
  }
  // When the next attempt may be made after a connection that served and
  // ended: at once while the budget lasts. One that served a full share
  // (`fully`) gives its attempt back: a node that ends its connections after
  // so many answers is not failing, and is served at the pace its readers ask.
  Clock::time_point served(bool fully = false) {
    pause_ = std::chrono::milliseconds{0};
    if (fully) {
      refill();
      budget_ = std::min(static_cast<double>(kAttemptBurst), budget_ + 1);
    }
    return due();
  }
  // The node is back: the pauses start over.
  void back() { pause_ = std::chrono::milliseconds{0}; }

  std::chrono::milliseconds pause() const { return pause_; }
  // The node has refused for seconds: the pause is as long as it gets.
  bool at_cap() const { return pause_ >= kMaxPause; }

 private:
  void refill() {
    const auto now = Clock::now();
    const double earned = std::chrono::duration<double>(now - budget_at_) / kAttemptEvery;
    budget_ = std::min(static_cast<double>(kAttemptBurst), budget_ + earned);
    budget_at_ = now;
  }
  Clock::time_point due() {
    refill();
    if (budget_ >= 1) return budget_at_;
    return budget_at_ + std::chrono::ceil<std::chrono::milliseconds>((1 - budget_) * kAttemptEvery);
  }

  std::chrono::milliseconds pause_{0};  // the current step
  double budget_ = kAttemptBurst;       // attempts that may be made now
  Clock::time_point budget_at_ = Clock::now();  // when `budget_` was last brought up to date
};

}  // namespace vorn::chain
