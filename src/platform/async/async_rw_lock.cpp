#include "platform/async/async_rw_lock.hpp"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <list>
#include <mutex>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/prefer.hpp>

namespace vorn::async {

using ReadHandler = asio::any_completion_handler<AsyncRwLock::ReadSignature>;
using WriteHandler = asio::any_completion_handler<AsyncRwLock::WriteSignature>;

namespace detail {

struct RwLockState {
  explicit RwLockState(asio::any_io_executor ex) : executor(std::move(ex)) {}

  struct Waiter {
    std::uint64_t id = 0;
    std::variant<ReadHandler, WriteHandler> handler;
    // Keeps the waiter's executor from running out of work while it waits.
    asio::any_completion_executor work;
  };

  asio::any_io_executor executor;
  std::mutex mutex;
  std::size_t readers = 0;
  bool writer = false;
  std::uint64_t next_id = 0;
  // A list, not a deque: leaving from the middle must not move-assign
  // handlers (any_completion_handler's move assignment recurses in Boost 1.81).
  std::list<Waiter> queue;
};

}  // namespace detail

namespace {

using State = detail::RwLockState;
using Waiter = State::Waiter;

// Completions are posted only after the state's mutex is released: a handler
// destroyed instead of run drops its guard, which takes the mutex again.
struct Outcome {
  Waiter waiter;
  bool granted;
};

template <typename Handler>
asio::any_completion_executor tracked_executor(const Handler& handler, const asio::any_io_executor& fallback) {
  return asio::prefer(asio::get_associated_executor(handler, fallback), asio::execution::outstanding_work.tracked);
}

// Moves every waiter at the head of the queue that can now hold the lock into
// `out`; the caller holds the mutex.
void grant_from_queue(State& s, std::vector<Outcome>& out) {
  while (!s.queue.empty()) {
    Waiter& front = s.queue.front();
    if (std::holds_alternative<WriteHandler>(front.handler)) {
      if (s.writer || s.readers > 0) return;
      s.writer = true;
      out.push_back({std::move(front), true});
      s.queue.pop_front();
      return;
    }
    if (s.writer) return;
    ++s.readers;
    out.push_back({std::move(front), true});
    s.queue.pop_front();
  }
}

struct CancelWaiter {
  std::weak_ptr<State> state;
  std::uint64_t id;
  void operator()(asio::cancellation_type type) const;
};

}  // namespace

namespace detail {

class RwLockAccess {
 public:
  static void finish(const std::shared_ptr<State>& state, std::vector<Outcome>& outcomes) {
    for (Outcome& o : outcomes) {
      std::visit(
          [&](auto& handler) {
            using H = std::decay_t<decltype(handler)>;
            using G = std::conditional_t<std::is_same_v<H, WriteHandler>, AsyncRwLock::WriteGuard,
                                         AsyncRwLock::ReadGuard>;
            boost::system::error_code ec;
            G guard;
            if (o.granted) {
              guard = G(state);
            } else {
              ec = asio::error::operation_aborted;
            }
            // Straight onto the waiter's own executor (its strand, its
            // coroutine): one hop, not one through the lock's executor first.
            auto ex = asio::prefer(asio::get_associated_executor(handler, state->executor),
                                   asio::execution::blocking.never, asio::execution::relationship.fork);
            ex.execute([h = std::move(handler), ec, g = std::move(guard), work = std::move(o.waiter.work)]() mutable {
              std::move(h)(ec, std::move(g));
            });
          },
          o.waiter.handler);
    }
  }

  // Takes the lock when it is free for this kind of holder and no one is
  // queued (so a newcomer never passes a waiter); the caller holds the mutex.
  static bool take_if_free(State& s, bool write) {
    if (s.writer || !s.queue.empty() || (write && s.readers > 0)) return false;
    if (write) {
      s.writer = true;
    } else {
      ++s.readers;
    }
    return true;
  }

  template <bool Write>
  static AsyncRwLock::BasicGuard<Write> try_lock(const std::shared_ptr<State>& state) {
    std::lock_guard lock(state->mutex);
    if (!take_if_free(*state, Write)) return {};
    return AsyncRwLock::BasicGuard<Write>(state);
  }

  template <typename Handler>
  static void enqueue(std::shared_ptr<State> state, Handler handler, bool write) {
    std::vector<Outcome> outcomes;
    {
      std::lock_guard lock(state->mutex);
      if (take_if_free(*state, write)) {
        outcomes.push_back({Waiter{0, std::move(handler), {}}, true});
      } else {
        const std::uint64_t id = ++state->next_id;
        // The slot is filled before the waiter is visible to other threads,
        // so a grant cannot race with the coroutine reusing its slot here.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{state, id});
        auto work = tracked_executor(handler, state->executor);
        state->queue.push_back(Waiter{id, std::move(handler), std::move(work)});
      }
    }
    finish(state, outcomes);
  }

  static void cancel(const std::shared_ptr<State>& state, std::uint64_t id) {
    std::vector<Outcome> outcomes;
    {
      std::lock_guard lock(state->mutex);
      auto it = std::find_if(state->queue.begin(), state->queue.end(), [&](const Waiter& w) { return w.id == id; });
      // Already granted: its guard is on the way and releases the lock if dropped.
      if (it == state->queue.end()) return;
      outcomes.push_back({std::move(*it), false});
      state->queue.erase(it);
      // A writer that left the head may have held back readers.
      grant_from_queue(*state, outcomes);
    }
    finish(state, outcomes);
  }

  static void release(const std::shared_ptr<State>& state, bool write) {
    std::vector<Outcome> outcomes;
    {
      std::lock_guard lock(state->mutex);
      if (write) {
        state->writer = false;
      } else {
        --state->readers;
      }
      grant_from_queue(*state, outcomes);
    }
    finish(state, outcomes);
  }
};

}  // namespace detail

namespace {

void CancelWaiter::operator()(asio::cancellation_type type) const {
  if (type == asio::cancellation_type::none) return;
  if (auto s = state.lock()) detail::RwLockAccess::cancel(s, id);
}

}  // namespace

AsyncRwLock::AsyncRwLock(const asio::any_io_executor& executor) : state_(std::make_shared<State>(executor)) {}

void AsyncRwLock::enqueue_read(std::shared_ptr<State> state, ReadHandler handler) {
  detail::RwLockAccess::enqueue(std::move(state), std::move(handler), false);
}

void AsyncRwLock::enqueue_write(std::shared_ptr<State> state, WriteHandler handler) {
  detail::RwLockAccess::enqueue(std::move(state), std::move(handler), true);
}

void AsyncRwLock::release(std::shared_ptr<State> state, bool write) { detail::RwLockAccess::release(state, write); }

AsyncRwLock::ReadGuard AsyncRwLock::try_read() { return detail::RwLockAccess::try_lock<false>(state_); }

AsyncRwLock::WriteGuard AsyncRwLock::try_write() { return detail::RwLockAccess::try_lock<true>(state_); }

}  // namespace vorn::async
