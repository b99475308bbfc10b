#pragma once
// Waiting for something another thread does.

#include <chrono>
#include <functional>
#include <thread>

namespace vorn::testing {

// Polls `pred` every `poll` until it holds or `limit` passes; the last look
// decides.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                       std::chrono::milliseconds poll) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(poll);
  }
  return pred();
}

}  // namespace vorn::testing
