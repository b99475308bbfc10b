#include "chain/chain_pace.hpp"

#include <algorithm>
#include <vector>

namespace vorn::chain {

void ChainPace::announced(Clock::time_point at) {
  if (burst_) {
    if (at - *burst_ < kBurst) return;
    intervals_.push_back(std::chrono::duration_cast<Millis>(at - *burst_));
    if (intervals_.size() > kKept) intervals_.pop_front();
  }
  burst_ = at;
}

ChainPace::Millis ChainPace::quiet() const {
  if (intervals_.size() < kLeast) return floor_;
  std::vector<Millis> sorted(intervals_.begin(), intervals_.end());
  const auto mid = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), mid, sorted.end());
  return std::max(floor_, std::min(2 * *mid, cap_));
}

}  // namespace vorn::chain
