/*
 * Turns the times of announced heads into a bound on silence: the gaps between bursts set its
 * base, and the count of unchanged answers, cleared by each announcement, doubles it.
 */
#include "chain/chain_pace.hpp"

#include <algorithm>
#include <vector>

namespace vorn::chain {

void ChainPace::announced(Clock::time_point at) {
  unchanged_ = 0;
  if (burst_) {
    // Measured from the burst's first head: heads at 0, 400 and 600 ms make two bursts, 600 ms
    // apart.
    if (at - *burst_ < kBurst) return;
    intervals_.push_back(std::chrono::duration_cast<Millis>(at - *burst_));
    if (intervals_.size() > kKept) intervals_.pop_front();
  }
  burst_ = at;
}

void ChainPace::unchanged() {
  if (unchanged_ < 16) ++unchanged_;
}

ChainPace::Millis ChainPace::quiet() const {
  Millis base = floor_;
  if (intervals_.size() >= kLeast) {
    std::vector<Millis> sorted(intervals_.begin(), intervals_.end());
    // An even count takes the upper middle: 12 s and 18 s give 18 s, so a base of 36 s.
    const auto mid = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), mid, sorted.end());
    base = std::max(floor_, std::min(2 * *mid, cap_));
  }
  for (int i = 0; i < unchanged_ && base < cap_; ++i) base = std::min(2 * base, cap_);
  return base;
}

}  // namespace vorn::chain
