#pragma once
// The chain's own pace: how long it usually takes between the finalized
// heads its node announces, so that the follower judges a quiet stream by
// that chain, not by one fixed bound. A chain that finalizes in bursts (2 or
// 3 blocks at once every 12 to 18 s) is judged by its bursts.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

namespace vorn::chain {

class ChainPace {
 public:
  using Clock = std::chrono::steady_clock;
  using Millis = std::chrono::milliseconds;

  // Heads announced this close after the first of their burst are of it.
  static constexpr Millis kBurst{500};
  // The intervals judged: the newest this many, and no fewer than kLeast.
  static constexpr std::size_t kKept = 9;
  static constexpr std::size_t kLeast = 2;

  // `floor`: the quiet never judged shorter; `cap`: never longer (unless
  // the floor is longer).
  explicit ChainPace(Millis floor = Millis{5'000}, Millis cap = Millis{60'000}) : floor_(floor), cap_(cap) {}

  // The stream announced a block newer than any before, at `at`.
  void announced(Clock::time_point at);

  // The node, asked after a quiet, had no block newer than the stream's:
  // the chain is slower than its pace said (or not known yet), so each such
  // answer doubles the next quiet until a block is announced.
  void unchanged();

  // How long the stream may stay quiet before it is suspect: twice the
  // median of the intervals between bursts, within the floor and the cap;
  // the floor until kLeast intervals are known; doubled for each unchanged
  // answer since the last block, up to the cap.
  Millis quiet() const;

 private:
  Millis floor_, cap_;
  std::optional<Clock::time_point> burst_;  // when the newest burst began
  std::deque<Millis> intervals_;
  int unchanged_ = 0;  // since the newest block
};

}  // namespace vorn::chain
