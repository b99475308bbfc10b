/*
 * Tells callers whether the node serves an RPC method, from a list fetched once and from names
 * reported as unserved. listed() starts the ask as a detached task when no list is held, and
 * run_ask() stores the outcome and wakes the waiters. The mutex guards this shared state and is
 * released before each suspension.
 */
#include "chain/node_methods.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/rpc/client.hpp"

namespace vorn::chain {

namespace asio = boost::asio;

// Reads shared state without locking, so callers hold the mutex. A reported name overrides the
// list; with no list, other names count as served.
bool NodeMethods::served(std::string_view method) const {
  if (unserved_.contains(method)) return false;
  return !listed_ || listed_->contains(method);
}

asio::awaitable<bool> NodeMethods::listed(std::string_view method, WaitsUntil waits) {
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Wake> woken;
  Clock::time_point until;
  bool ask = false;
  std::optional<bool> word;
  {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (!listed_ && !no_list_ && !asking_ && now >= again_at_) {
      ask = asking_ = true;
      if (++asks_ == 1) first_ask_at_ = now;
    }
    until = first_ask_at_.value_or(now) + kFirstWait;
    if (waits) until = std::min(until, *waits);
    // Only the first ask is worth waiting for, up to a deadline counted from its start; during
    // later asks callers get the current answer at once.
    if (!asking_ || asks_ != 1 || now >= until) {
      word = served(method);
    } else {
      woken = std::make_shared<Wake>(ex, 1);
      waiting_.push_back(woken);
    }
  }
  // Started under no lock: the ask may run at once.
  if (ask) asio::co_spawn(ex, [self = shared_from_this()] { return self->run_ask(); }, asio::detached);
  if (word) co_return *word;
  co_await async::wait_woken(woken, until);
  std::lock_guard lock(mutex_);
  // After a timeout the entry is still queued; after a wake the swap in run_ask() has already
  // removed it.
  std::erase(waiting_, woken);
  co_return served(method);
}

asio::awaitable<void> NodeMethods::run_ask() {
  auto got = co_await ask_(kBound);
  std::vector<std::shared_ptr<Wake>> woken;
  {
    std::lock_guard lock(mutex_);
    asking_ = false;
    const auto now = Clock::now();
    if (got) {
      Names names;
      if (const json::Value* methods = got->find("methods"); methods != nullptr && methods->is_array()) {
        for (const json::Value& m : methods->as_array()) {
          if (m.is_string()) names.insert(m.as_string());
        }
      }
      listed_ = std::move(names);
    } else if (rpc::method_not_found(got.error())) {
      no_list_ = true;
    } else if (link_failure(got.error()) != nullptr ||
               (rpc::connection_closed(got.error()) && !rpc::connection_silent(got.error()))) {
      // No word of the node's: asked again when next wanted, a moment on.
      again_at_ = now + kFirstAgain;
    } else {
      // The node's error, or no answer in time: busy for a while.
      pause_ = pause_.count() == 0 ? kFirstAgain : std::min(pause_ * 2, kMaxAgain);
      again_at_ = now + pause_;
    }
    woken.swap(waiting_);
  }
  for (const auto& w : woken) w->try_send(boost::system::error_code{});
}

void NodeMethods::unserved(std::string_view method) {
  std::lock_guard lock(mutex_);
  unserved_.emplace(method);
}

std::size_t NodeMethods::asks() const {
  std::lock_guard lock(mutex_);
  return asks_;
}

}  // namespace vorn::chain
