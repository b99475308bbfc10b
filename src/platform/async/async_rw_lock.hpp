#pragma once
// A read/write lock that a coroutine can wait for without blocking its thread.
//
// Waiters queue in arrival order: a reader that arrives while a writer waits
// queues behind it, so writers are not starved. Consecutive readers at the
// head of the queue are let in together. A waiter cancelled while queued
// leaves the queue (and may let the waiters behind it in); a lock granted just
// as the wait was cancelled reaches the waiter as a guard, and a dropped guard
// releases it.
//
// A wait raced against a timer with Asio's `||` must run on a strand (every
// connection's coroutine does): the operator is not safe when its two
// operations can complete on different threads at once.

#include <memory>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace vorn::async {

namespace asio = boost::asio;

namespace detail {
struct RwLockState;
class RwLockAccess;
}  // namespace detail

class AsyncRwLock {
  using State = detail::RwLockState;

 public:
  // Guards own a share of the lock's state, so a guard may outlive the lock
  // object itself. An empty guard owns nothing.
  template <bool Write>
  class BasicGuard {
   public:
    BasicGuard() = default;
    BasicGuard(BasicGuard&&) noexcept = default;
    BasicGuard& operator=(BasicGuard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    BasicGuard(const BasicGuard&) = delete;
    BasicGuard& operator=(const BasicGuard&) = delete;
    ~BasicGuard() { unlock(); }

    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }
    void unlock() {
      if (state_) release(std::exchange(state_, nullptr), Write);
    }

   private:
    friend class detail::RwLockAccess;
    explicit BasicGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };
  using ReadGuard = BasicGuard<false>;
  using WriteGuard = BasicGuard<true>;

  using ReadSignature = void(boost::system::error_code, ReadGuard);
  using WriteSignature = void(boost::system::error_code, WriteGuard);

  explicit AsyncRwLock(const asio::any_io_executor& executor);
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Complete with (error, guard); the error is set only when the wait was
  // cancelled, and then the guard is empty.
  template <typename Token>
  auto async_read_lock(Token&& token) {
    return asio::async_initiate<Token, ReadSignature>(
        [](auto handler, std::shared_ptr<State> state) {
          enqueue_read(std::move(state), std::move(handler));
        },
        token, state_);
  }
  template <typename Token>
  auto async_write_lock(Token&& token) {
    return asio::async_initiate<Token, WriteSignature>(
        [](auto handler, std::shared_ptr<State> state) {
          enqueue_write(std::move(state), std::move(handler));
        },
        token, state_);
  }

  // The lock at once, only when it is free and no one waits for it (a reader
  // may join other readers); otherwise an empty guard and nothing queued.
  ReadGuard try_read();
  WriteGuard try_write();

  // Throw only when the waiting coroutine is cancelled. A lock free to take
  // is taken without suspending; a busy one is waited for in the queue.
  asio::awaitable<ReadGuard> read() {
    if (auto guard = try_read()) co_return std::move(guard);
    co_return co_await async_read_lock(asio::use_awaitable);
  }
  asio::awaitable<WriteGuard> write() {
    if (auto guard = try_write()) co_return std::move(guard);
    co_return co_await async_write_lock(asio::use_awaitable);
  }

 private:
  friend class detail::RwLockAccess;
  static void enqueue_read(std::shared_ptr<State> state, asio::any_completion_handler<ReadSignature> handler);
  static void enqueue_write(std::shared_ptr<State> state, asio::any_completion_handler<WriteSignature> handler);
  static void release(std::shared_ptr<State> state, bool write);

  std::shared_ptr<State> state_;
};

}  // namespace vorn::async
