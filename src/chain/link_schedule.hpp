#pragma once
// The pace of attempts to reach a node, the one schedule of the link: a
// failed attempt is followed by a pause one step longer than the last (from
// kFirstPause, doubling up to kMaxPause, low enough that a node back after
// any outage is found within seconds); and attempts are drawn from two
// budgets of kAttemptBurst each, one refilled at one per kAttemptEvery, the
// other at one per kAnswersPerAttempt answers of the connections that
// ended. An attempt may be made while either budget holds one, and spends
// one of each: a node that ends every connection at once, or after an
// answer or two, is tried about once a second; one that ends them after so
// many answers is asked for a new connection as often as its answers pay
// for, whatever their number, so that serving it has no threshold.
// It paces attempts, not a connection's life. Its owner's lock guards it.

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace vorn::chain {

class LinkSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstPause{250}, kMaxPause{2'000};
  static constexpr int kAttemptBurst = 2;
  static constexpr std::chrono::duration<double> kAttemptEvery{1.0};
  // A node that ends its connections after four answers or fewer is paced
  // by the clock; from five on, by its answers.
  static constexpr double kAnswersPerAttempt = 5;

  // An attempt is made `now`.
  void spend(Clock::time_point now = Clock::now()) {
    refill(now);
    by_time_ = std::max(0.0, by_time_ - 1);
    by_answers_ = std::max(0.0, by_answers_ - 1);
  }
  // When the next attempt may be made after one that failed.
  Clock::time_point failed(Clock::time_point now = Clock::now()) {
    pause_ = pause_.count() == 0 ? kFirstPause : std::min(pause_ * 2, kMaxPause);
    return std::max(now + pause_, due(now));
  }
  // When the next attempt may be made after a connection that gave
  // `answers` and ended: at once while a budget lasts.
  Clock::time_point served(std::uint64_t answers, Clock::time_point now = Clock::now()) {
    pause_ = std::chrono::milliseconds{0};
    refill(now);
    by_answers_ = std::min<double>(kAttemptBurst, by_answers_ + static_cast<double>(answers) / kAnswersPerAttempt);
    return due(now);
  }
  // The node is back: the pauses start over.
  void back() { pause_ = std::chrono::milliseconds{0}; }

  std::chrono::milliseconds pause() const { return pause_; }
  // The node has refused for seconds: the pause is as long as it gets.
  bool at_cap() const { return pause_ >= kMaxPause; }

 private:
  void refill(Clock::time_point now) {
    const double earned = std::chrono::duration<double>(now - budget_at_) / kAttemptEvery;
    by_time_ = std::min(static_cast<double>(kAttemptBurst), by_time_ + std::max(0.0, earned));
    budget_at_ = std::max(budget_at_, now);
  }
  Clock::time_point due(Clock::time_point now) {
    refill(now);
    if (by_time_ >= 1 || by_answers_ >= 1) return budget_at_;
    return budget_at_ + std::chrono::ceil<std::chrono::milliseconds>((1 - by_time_) * kAttemptEvery);
  }

  std::chrono::milliseconds pause_{0};  // the current step
  double by_time_ = kAttemptBurst;      // attempts the clock has paid for
  double by_answers_ = 0;               // attempts the connections' answers have paid for
  Clock::time_point budget_at_ = Clock::now();  // when the budgets were last brought up to date
};

}  // namespace vorn::chain
