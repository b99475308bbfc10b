/*
 * Holds one entry per failing key under the mutex; a failure is either reported with a count or
 * only counted.
 */
#include "platform/keyed_warnings.hpp"

namespace vorn::log {

std::optional<std::uint64_t> KeyedWarnings::failed(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    // Expired entries go first; if that frees nothing, all go, so a key still failing reports
    // again with 0.
    if (keys_.size() >= kept_) std::erase_if(keys_, [&](const auto& k) { return now - k.second.logged >= interval_; });
    if (keys_.size() >= kept_) keys_.clear();
    keys_.emplace(std::string(key), Seen{now});
    return 0;
  }
  if (now - it->second.logged < interval_) {
    ++it->second.held_back;
    return std::nullopt;
  }
  const std::uint64_t held_back = it->second.held_back;
  it->second = Seen{now};
  return held_back;
}

void KeyedWarnings::succeeded(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (auto it = keys_.find(key); it != keys_.end()) keys_.erase(it);
}

}  // namespace vorn::log
