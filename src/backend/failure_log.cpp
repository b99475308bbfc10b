#include "backend/failure_log.hpp"

#include <optional>

#include "chain/chain_backend.hpp"
#include "platform/log.hpp"

namespace vorn::backend {

namespace {

// Beyond this many kinds (or keys) the quiet ones are forgotten.
constexpr std::size_t kKindsKept = 64;
constexpr std::size_t kKeysKept = 1024;

// A node that is down fails by turns with a reset, a refusal or a timeout
// below its one "unreachable": that is one kind.
const Error& kind_of(const Error& e) {
  if (const Error* link = chain::link_failure(e)) return *link;
  const Error* at = &e;
  while (at->cause() != nullptr) at = at->cause();
  return *at;
}

}  // namespace

void FailureLog::report(std::string_view what, const Error& e, Clock::time_point now) {
  std::string kind = std::string(what) + ": " + kind_of(e).message();
  std::optional<std::uint64_t> held_back;
  {
    std::lock_guard lock(mutex_);
    auto it = kinds_.find(kind);
    if (it != kinds_.end() && now - it->second.logged < interval_) {
      ++it->second.held_back;
      return;
    }
    if (it == kinds_.end()) {
      if (kinds_.size() >= kKindsKept) std::erase_if(kinds_, [&](const auto& k) { return now - k.second.logged >= interval_; });
      if (kinds_.size() >= kKindsKept) kinds_.clear();
      it = kinds_.emplace(std::move(kind), Seen{}).first;
    } else if (it->second.held_back != 0) {
      held_back = it->second.held_back;
    }
    it->second.logged = now;
    it->second.held_back = 0;
  }
  const std::string line = std::string(what) + ": " + e.chain();
  if (held_back) {
    // The failures of this kind since its last line, not logged one by one.
    log::warn(log::kChain, line, {{"held_back", *held_back}});
  } else {
    log::warn(log::kChain, line);
  }
}

std::optional<std::uint64_t> KeyedWarnings::failed(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(key);
  if (it == keys_.end()) {
    if (keys_.size() >= kKeysKept) std::erase_if(keys_, [&](const auto& k) { return now - k.second.logged >= interval_; });
    if (keys_.size() >= kKeysKept) keys_.clear();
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

}  // namespace vorn::backend
