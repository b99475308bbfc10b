#pragma once
// A mutex that a coroutine can wait for without blocking its thread.
//
// It is a channel with room for one token: locking sends the token (and waits
// while the slot is taken), unlocking takes it out again, which lets the
// longest-waiting sender in. A wait cancelled before the token went in leaves
// nothing behind; a lock granted to a wait whose result is then dropped (for
// example the losing side of `lock() || timer`) is released by its guard.
//
// A wait raced against a timer with Asio's `||` must run on a strand (every
// connection's coroutine does): the operator is not safe when its two
// operations can complete on different threads at once. lock_until() needs
// no strand: its timer and the release wake it through one channel.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "platform/async/wake.hpp"

namespace vorn::async {

namespace asio = boost::asio;

class AsyncMutex {
 public:
  // Owns the lock while it lives. An empty guard (default, moved-from, or
  // handed out with an error) owns nothing.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return mutex_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

    void unlock() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->release();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  explicit AsyncMutex(const asio::any_io_executor& executor) : slot_(executor, 1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes with (error, guard); the error is set only when the wait was
  // cancelled, and then the guard is empty. Waiters are served in order.
  template <typename Token>
  auto async_lock(Token&& token) {
    return asio::async_compose<Token, void(boost::system::error_code, Guard)>(
        [this, started = false](auto& self, boost::system::error_code ec = {}) mutable {
          if (!started) {
            started = true;
            slot_.async_send(boost::system::error_code{}, std::move(self));
            return;
          }
          self.complete(ec, ec ? Guard{} : Guard{this});
        },
        token, slot_);
  }

  // Throws only when the waiting coroutine is cancelled, like any other
  // use_awaitable operation.
  asio::awaitable<Guard> lock() { co_return co_await async_lock(asio::use_awaitable); }

  std::optional<Guard> try_lock() {
    if (slot_.try_send(boost::system::error_code{})) return Guard{this};
    return std::nullopt;
  }

  // As lock(), but gives up at `deadline` (none: waits as lock()), and then
  // the guard is empty. Such a waiter tries again at each release, after
  // the waiters of lock(), which go first.
  asio::awaitable<Guard> lock_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) co_return co_await lock();
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
      if (auto got = try_lock()) co_return std::move(*got);
      if (std::chrono::steady_clock::now() >= *deadline) co_return Guard{};
      auto woken = std::make_shared<Wake>(ex, 1);
      {
        std::lock_guard lock(timed_mutex_);
        timed_.push_back(woken);
      }
      // A release between the first try and the enlisting woke no one.
      if (auto got = try_lock()) {
        forget(woken);
        co_return std::move(*got);
      }
      co_await wait_woken(woken, *deadline);
      forget(woken);
    }
  }

 private:
  void release() {
    slot_.try_receive([](boost::system::error_code) {});
    std::vector<std::shared_ptr<Wake>> woken;
    {
      std::lock_guard lock(timed_mutex_);
      woken = timed_;
    }
    for (const auto& w : woken) w->try_send(boost::system::error_code{});
  }

  void forget(const std::shared_ptr<Wake>& woken) {
    std::lock_guard lock(timed_mutex_);
    std::erase(timed_, woken);
  }

  asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
  std::mutex timed_mutex_;
  std::vector<std::shared_ptr<Wake>> timed_;  // the waiters of lock_until()
};

}  // namespace vorn::async
