/*
 * Drives AsyncMutex and AsyncRwLock with coroutines and checks that holders exclude one another,
 * that waiters enter in queue order, and that a wait ended by its timeout leaves nothing locked.
 * The stress tests spawn their workers first and then run the context on several threads until no
 * work is left; totals and flags are read after that. The ordering tests use one thread and fix
 * the queue order with short sleeps or poll(). Most timeouts race a lock operation against a timer
 * with `||`, where index 0 of the result means the lock won and index 1 the timer.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "platform/async/async_mutex.hpp"
#include "platform/async/async_rw_lock.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using vorn::async::AsyncMutex;
using vorn::async::AsyncRwLock;

constexpr int kThreads = 4;

// Work must be spawned before the call, since run() returns at once on an idle context. The joins
// make everything the workers wrote visible to the caller, which is why plain variables can be
// read afterwards.
void run_threads(asio::io_context& io) {
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
}

// Suspends the coroutine without blocking its thread, so a lock held across the call stays held
// while other coroutines run.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Counts how many holders are inside at once; a lost update or an overlap
// shows as a wrong total or a maximum above the allowed one.
struct Occupancy {
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  void enter() {
    int now = ++inside;
    int seen = max_inside.load();
    // A failed exchange reloads seen, so the loop ends once another thread has stored a larger
    // maximum. With now 2 and seen 1, a rival storing 3 makes the exchange fail, seen becomes 3
    // and nothing is written.
    while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
    }
  }
  void leave() { --inside; }
};

// The counter is a plain long, read before a suspension and written after it, so the mutex is its
// only protection. If two workers both read 5, both write 6 and one round is lost from the total.
asio::awaitable<void> mutex_worker(AsyncMutex& m, Occupancy& occ, long& counter, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto guard = co_await m.lock();
    occ.enter();
    long seen = counter;
    // Yield while holding the lock so other threads get a chance to break in.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    counter = seen + 1;
    // Runs before the guard is destroyed at the end of the pass. Were the lock released first, the
    // next holder could enter while this one is still counted, and the maximum would read 2.
    occ.leave();
  }
}

TEST(AsyncMutex, ManyCoroutinesOnManyThreadsNeverOverlap) {
  asio::io_context io(kThreads);
  AsyncMutex m(io.get_executor());
  Occupancy occ;
  long counter = 0;
  constexpr int kWorkers = 64, kRounds = 50;
  for (int i = 0; i < kWorkers; ++i) asio::co_spawn(io, mutex_worker(m, occ, counter, kRounds), asio::detached);
  run_threads(io);
  // 64 workers times 50 rounds gives 3200; any lost update or unfinished worker lowers it.
  EXPECT_EQ(counter, kWorkers * kRounds);
  EXPECT_EQ(occ.max_inside.load(), 1);
  EXPECT_TRUE(m.try_lock().has_value()) << "the lock must be free at the end";
}

TEST(AsyncMutex, GuardReleasesAndTryLockSeesIt) {
  asio::io_context io;
  AsyncMutex m(io.get_executor());
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value());
  // A taken lock yields an empty optional at once; try_lock does not wait.
  EXPECT_FALSE(m.try_lock().has_value());
  // Ownership moves along: the source becomes empty, so its destructor releases nothing, and the
  // mutex stays taken.
  AsyncMutex::Guard moved = std::move(*g);
  EXPECT_FALSE(g->owns_lock());
  EXPECT_FALSE(m.try_lock().has_value());
  moved.unlock();
  EXPECT_TRUE(m.try_lock().has_value());
}

// A waiter that gives up after a timeout must not keep (or later take) the
// lock: the holder releases and a new waiter gets it.
TEST(AsyncMutex, TimedOutWaiterLeavesNoLockBehind) {
  asio::io_context io(kThreads);
  AsyncMutex m(io.get_executor());
  bool timed_out = false, later_got_it = false;
  // The lambda is called on the spot and is itself a temporary. Its state is therefore passed as
  // parameters, which are kept in the coroutine frame; captures would be gone by the first
  // resumption.
  asio::co_spawn(
      io,
      [](AsyncMutex& m, bool& timed_out, bool& later_got_it) -> asio::awaitable<void> {
        // This coroutine holds the lock while it asks for it again below, so the first race can
        // only be won by the timer.
        auto held = co_await m.lock();
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer t(ex, 20ms);
        auto r = co_await (m.async_lock(asio::use_awaitable) || t.async_wait(asio::use_awaitable));
        timed_out = r.index() == 1;
        // If the cancelled wait were still queued, this release would hand the lock to it and the
        // second race would time out.
        held.unlock();
        asio::steady_timer t2(ex, 1s);
        auto r2 = co_await (m.async_lock(asio::use_awaitable) || t2.async_wait(asio::use_awaitable));
        later_got_it = r2.index() == 0;
      }(m, timed_out, later_got_it),
      asio::detached);
  run_threads(io);
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(later_got_it);
  EXPECT_TRUE(m.try_lock().has_value());
}

// Lock waits racing their timeouts: whichever side wins, the lock must end up
// free and every successful holder must have been alone. Each worker runs on
// its own strand, as connections do: Asio's `||` needs its two operations to
// complete on one strand.
TEST(AsyncMutex, RacingTimeoutsNeverLeakTheLock) {
  asio::io_context io(kThreads);
  AsyncMutex m(io.get_executor());
  Occupancy occ;
  std::atomic<int> acquired{0}, gave_up{0};
  auto worker = [](AsyncMutex& m, Occupancy& occ, std::atomic<int>& acquired,
                   std::atomic<int>& gave_up, int seed) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 40; ++i) {
      // Delays are spread from 0 to 299 microseconds by a fixed formula, close to the time a
      // holder keeps the lock, so either side can win. Seed 1 in pass 1 waits 20, seed 31 in pass
      // 39 waits 724 % 300 = 124.
      asio::steady_timer t(ex, std::chrono::microseconds((seed * 7 + i * 13) % 300));
      auto r = co_await (m.async_lock(asio::use_awaitable) || t.async_wait(asio::use_awaitable));
      if (r.index() == 0) {
        // Taken out of the result so that the lock is released at the end of this branch, after
        // leave().
        auto guard = std::move(std::get<0>(r));
        occ.enter();
        co_await asio::post(ex, asio::use_awaitable);
        occ.leave();
        ++acquired;
      } else {
        ++gave_up;
      }
    }
  };
  for (int i = 0; i < 32; ++i)
    asio::co_spawn(asio::make_strand(io), worker(m, occ, acquired, gave_up, i), asio::detached);
  run_threads(io);
  // Each pass adds to exactly one of the two counts, so 1280 also proves that no worker got stuck.
  EXPECT_EQ(acquired + gave_up, 32 * 40);
  // If every wait had timed out, the check on the maximum would say nothing about exclusion.
  EXPECT_GT(acquired.load(), 0);
  EXPECT_EQ(occ.max_inside.load(), 1);
  EXPECT_TRUE(m.try_lock().has_value());
}

// A timed wait gives up at its deadline with an empty guard, long before
// the holder lets go; one with room is let in at the release. Timed and
// untimed waiters on many threads are never inside together.
TEST(AsyncMutex, LockUntilGivesUpAtItsDeadlineAndNeverOverlaps) {
  {
    asio::io_context io(kThreads);
    AsyncMutex m(io.get_executor());
    std::chrono::steady_clock::duration gave_up_after{}, got_after{};
    bool gave_up_empty = false, got_it = false;
    // These lambdas are handed over uncalled, and co_spawn keeps them alive while they run, so
    // captures are fine here.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto held = co_await m.lock();
          co_await sleep_for(400ms);
        },
        asio::detached);
    // Taken before either waiter is spawned and before the context runs, so the lower bounds below
    // hold however late the threads start.
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // With several threads the spawn order does not settle who locks first; the pause lets
          // the holder get in before either waiter asks.
          co_await sleep_for(10ms);
          auto g = co_await m.lock_until(std::chrono::steady_clock::now() + 50ms);
          gave_up_empty = !g;
          gave_up_after = std::chrono::steady_clock::now() - start;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await sleep_for(10ms);
          auto g = co_await m.lock_until(std::chrono::steady_clock::now() + 10s);
          got_it = static_cast<bool>(g);
          got_after = std::chrono::steady_clock::now() - start;
        },
        asio::detached);
    run_threads(io);
    EXPECT_TRUE(gave_up_empty);
    // 10 ms of sleep plus the 50 ms deadline make at least 60 ms; staying below 400 ms shows that
    // the waiter did not wait for the release.
    EXPECT_GE(gave_up_after, 60ms);
    EXPECT_LT(gave_up_after, 400ms);
    EXPECT_TRUE(got_it);
    // The holder starts its 400 ms sleep after start was taken, so the lock cannot be free
    // earlier.
    EXPECT_GE(got_after, 400ms);
    EXPECT_LT(got_after, 5s);
    EXPECT_TRUE(m.try_lock().has_value());
  }
  asio::io_context io(kThreads);
  AsyncMutex m(io.get_executor());
  Occupancy occ;
  std::atomic<int> acquired{0}, gave_up{0};
  auto worker = [](AsyncMutex& m, Occupancy& occ, std::atomic<int>& acquired, std::atomic<int>& gave_up,
                   int seed) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 40; ++i) {
      AsyncMutex::Guard guard;
      // About a third of the passes wait without a deadline, so both kinds of waiter share the
      // queue.
      if ((seed + i) % 3 == 0) {
        guard = co_await m.lock();
      } else {
        guard = co_await m.lock_until(std::chrono::steady_clock::now() +
                                      std::chrono::microseconds((seed * 7 + i * 13) % 300));
      }
      // An empty guard means the deadline passed; there is nothing to release, and entering here
      // would count a holder that has no lock.
      if (!guard) {
        ++gave_up;
        continue;
      }
      occ.enter();
      co_await asio::post(ex, asio::use_awaitable);
      occ.leave();
      ++acquired;
    }
  };
  for (int i = 0; i < 32; ++i) asio::co_spawn(io, worker(m, occ, acquired, gave_up, i), asio::detached);
  run_threads(io);
  EXPECT_EQ(acquired + gave_up, 32 * 40);
  // Passes without a deadline always get the lock. With 32 seeds and 40 passes there are 427 of
  // them, just above 1280 / 3 = 426, so the bound holds even if every timed wait gives up.
  EXPECT_GT(acquired.load(), 32 * 40 / 3);
  EXPECT_EQ(occ.max_inside.load(), 1);
  EXPECT_TRUE(m.try_lock().has_value());
}

// overlap is only ever set, never cleared, so one bad moment during the run is still visible at
// the end.
struct RwOccupancy {
  std::atomic<int> readers{0}, writers{0};
  std::atomic<int> max_readers{0};
  std::atomic<bool> overlap{false};
};

// Each worker writes in every fourth pass, shifted by its id, so readers and writers are mixed at
// all times. Worker 0 writes in passes 0, 4, 8 and so on, ten of its 40.
asio::awaitable<void> rw_worker(AsyncRwLock& lock, RwOccupancy& occ, long& value, int id, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < rounds; ++i) {
    if ((id + i) % 4 == 0) {
      auto g = co_await lock.write();
      // Both sides count themselves in first and look at the other side second. If a reader and a
      // writer ever overlap, at least the later of the two sees the other; checking before
      // counting could miss it.
      if (++occ.writers != 1 || occ.readers != 0) occ.overlap = true;
      long seen = value;
      co_await asio::post(ex, asio::use_awaitable);
      value = seen + 1;
      --occ.writers;
    } else {
      auto g = co_await lock.read();
      int r = ++occ.readers;
      if (occ.writers != 0) occ.overlap = true;
      int m = occ.max_readers;
      while (r > m && !occ.max_readers.compare_exchange_weak(m, r)) {
      }
      co_await asio::post(ex, asio::use_awaitable);
      --occ.readers;
    }
  }
}

TEST(AsyncRwLock, WritersExcludeEveryoneReadersShare) {
  asio::io_context io(kThreads);
  AsyncRwLock lock(io.get_executor());
  RwOccupancy occ;
  long value = 0;
  constexpr int kWorkers = 64, kRounds = 40;
  for (int i = 0; i < kWorkers; ++i) asio::co_spawn(io, rw_worker(lock, occ, value, i, kRounds), asio::detached);
  run_threads(io);
  EXPECT_FALSE(occ.overlap.load());
  // Only writers raise the value: 64 workers times ten writes give 640.
  EXPECT_EQ(value, kWorkers * kRounds / 4);
  EXPECT_GT(occ.max_readers.load(), 1) << "readers should have run together";
}

// Order of entry for a scripted queue: R1 holds; W, R2, R3 queue; R2 and R3
// must wait behind W, and enter together after it.
TEST(AsyncRwLock, QueueIsFirstInFirstOut) {
  asio::io_context io;
  AsyncRwLock lock(io.get_executor());
  std::vector<std::string> log;
  asio::co_spawn(
      io,
      [](AsyncRwLock& lock, std::vector<std::string>& log) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto r1 = co_await lock.read();
        log.push_back("r1");
        // The name is taken by value because the coroutine outlives the call; a reference to the
        // temporary string would dangle.
        auto reader = [](AsyncRwLock& lock, std::vector<std::string>& log, std::string name) -> asio::awaitable<void> {
          auto g = co_await lock.read();
          log.push_back(name);
          co_await sleep_for(5ms);
          log.push_back(name + " out");
        };
        auto writer = [](AsyncRwLock& lock, std::vector<std::string>& log) -> asio::awaitable<void> {
          auto g = co_await lock.write();
          log.push_back("w");
          co_await sleep_for(5ms);
          log.push_back("w out");
        };
        asio::co_spawn(ex, writer(lock, log), asio::detached);
        // Gives the writer time to queue before the readers are spawned. The order of the log
        // depends on it.
        co_await sleep_for(2ms);
        asio::co_spawn(ex, reader(lock, log, "r2"), asio::detached);
        asio::co_spawn(ex, reader(lock, log, "r3"), asio::detached);
        // R1 still holds the lock here. A reader that overtook the writer would log its name
        // before "r1 out".
        co_await sleep_for(5ms);
        // Logged while the lock is still held; the guard goes when the coroutine ends, so "w" can
        // only follow.
        log.push_back("r1 out");
      }(lock, log),
      asio::detached);
  io.run();
  // Both names come before "r2 out", which shows that the two readers were inside together.
  std::vector<std::string> want{"r1", "r1 out", "w", "w out", "r2", "r3", "r2 out", "r3 out"};
  EXPECT_EQ(log, want);
}

// A writer that times out while queued behind a reader must leave the queue
// and let the readers queued behind it in at once.
TEST(AsyncRwLock, CancelledWriterLetsReadersBehindItIn) {
  asio::io_context io;
  AsyncRwLock lock(io.get_executor());
  bool writer_timed_out = false;
  std::chrono::steady_clock::duration reader_wait{};
  asio::co_spawn(
      io,
      [](AsyncRwLock& lock, bool& writer_timed_out,
         std::chrono::steady_clock::duration& reader_wait) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto held = co_await lock.read();
        auto writer = [](AsyncRwLock& lock, bool& out) -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
          auto r = co_await (lock.async_write_lock(asio::use_awaitable) || t.async_wait(asio::use_awaitable));
          out = r.index() == 1;
        };
        auto late_reader = [](AsyncRwLock& lock, std::chrono::steady_clock::duration& wait) -> asio::awaitable<void> {
          auto start = std::chrono::steady_clock::now();
          auto g = co_await lock.read();
          wait = std::chrono::steady_clock::now() - start;
        };
        asio::co_spawn(ex, writer(lock, writer_timed_out), asio::detached);
        // Lets the writer join the queue first, so that the late reader lines up behind it.
        co_await sleep_for(1ms);
        asio::co_spawn(ex, late_reader(lock, reader_wait), asio::detached);
        // Hold the read lock well past the writer's timeout, and long enough
        // that a loaded machine's delays stay far below it.
        co_await sleep_for(1000ms);
      }(lock, writer_timed_out, reader_wait),
      asio::detached);
  io.run();
  EXPECT_TRUE(writer_timed_out);
  // If the writer leaves the queue at its timeout, the reader waits about 19 ms. If it blocks the
  // queue, the wait lasts until the first reader is done, close to 1000 ms.
  EXPECT_LT(reader_wait, 750ms) << "the reader waited for the first reader instead of entering beside it";
}

TEST(AsyncRwLock, RacingTimeoutsNeverLeakTheLock) {
  asio::io_context io(kThreads);
  auto lock = std::make_unique<AsyncRwLock>(io.get_executor());
  RwOccupancy occ;
  std::atomic<int> done{0};
  auto worker = [](AsyncRwLock& lock, RwOccupancy& occ, std::atomic<int>& done, int seed) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 40; ++i) {
      asio::steady_timer t(ex, std::chrono::microseconds((seed * 11 + i * 17) % 400));
      if ((seed + i) % 3 == 0) {
        // The guard stays inside r, so the lock is held until the end of this branch, after the
        // writer has counted itself out.
        auto r = co_await (lock.async_write_lock(asio::use_awaitable) || t.async_wait(asio::use_awaitable));
        if (r.index() == 0) {
          if (++occ.writers != 1 || occ.readers != 0) occ.overlap = true;
          co_await asio::post(ex, asio::use_awaitable);
          --occ.writers;
        }
      } else {
        auto r = co_await (lock.async_read_lock(asio::use_awaitable) || t.async_wait(asio::use_awaitable));
        if (r.index() == 0) {
          ++occ.readers;
          if (occ.writers != 0) occ.overlap = true;
          co_await asio::post(ex, asio::use_awaitable);
          --occ.readers;
        }
      }
      // Counts the pass whichever side won, so a total of 1280 means that every worker finished.
      ++done;
    }
  };
  for (int i = 0; i < 32; ++i) asio::co_spawn(asio::make_strand(io), worker(*lock, occ, done, i), asio::detached);
  run_threads(io);
  EXPECT_EQ(done.load(), 32 * 40);
  EXPECT_FALSE(occ.overlap.load());
  // Free again: a writer gets in at once.
  io.restart();
  bool got = false;
  asio::co_spawn(
      io,
      [](AsyncRwLock& lock, bool& got) -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 1s);
        auto r = co_await (lock.async_write_lock(asio::use_awaitable) || t.async_wait(asio::use_awaitable));
        got = r.index() == 0;
      }(*lock, got),
      asio::detached);
  // Depends on the restart above: a context that ran out of work stays stopped, and run() would
  // return without starting the coroutine.
  io.run();
  EXPECT_TRUE(got);
}

// A free lock is taken without a trip through the scheduler: both entries
// come before a handler posted ahead of them.
TEST(AsyncRwLock, FreeLockIsTakenWithoutSuspending) {
  asio::io_context io;
  AsyncRwLock lock(io.get_executor());
  std::vector<std::string> log;
  asio::co_spawn(
      io,
      [](AsyncRwLock& lock, std::vector<std::string>& log) -> asio::awaitable<void> {
        // Queued on the only thread, so it runs as soon as this coroutine suspends. "posted" in
        // last place proves that neither lock call did.
        asio::post(co_await asio::this_coro::executor, [&log] { log.push_back("posted"); });
        auto r = co_await lock.read();
        log.push_back("read");
        // Needed before write(): the coroutine would otherwise wait for its own read lock and
        // never finish.
        r.unlock();
        auto w = co_await lock.write();
        log.push_back("write");
      }(lock, log),
      asio::detached);
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"read", "write", "posted"}));
}

// Taking the lock at once never passes a waiter: with a writer queued behind a
// reader, neither a new reader nor a writer gets in, and the queue keeps its
// order (writer, then the reader that came after it).
TEST(AsyncRwLock, ImmediateTakeNeverPassesAWaiter) {
  asio::io_context io;
  AsyncRwLock lock(io.get_executor());
  std::vector<std::string> log;
  auto first = lock.try_read();
  ASSERT_TRUE(first.owns_lock());
  // The temporary guard is released at the end of the statement, leaving first as the only holder.
  EXPECT_TRUE(lock.try_read().owns_lock()) << "readers share a lock no one waits for";
  EXPECT_FALSE(lock.try_write().owns_lock());

  auto writer = [](AsyncRwLock& lock, std::vector<std::string>& log) -> asio::awaitable<void> {
    auto g = co_await lock.write();
    log.push_back("w");
  };
  auto reader = [](AsyncRwLock& lock, std::vector<std::string>& log) -> asio::awaitable<void> {
    auto g = co_await lock.read();
    log.push_back("r2");
  };
  asio::co_spawn(io, writer(lock, log), asio::detached);
  // Runs what is ready without blocking, so the writer is in the queue before the reader is even
  // spawned.
  io.poll();
  asio::co_spawn(io, reader(lock, log), asio::detached);
  io.poll();
  EXPECT_TRUE(log.empty());
  // The lock is held by a reader alone, so only the queued writer can be the reason for this
  // refusal.
  EXPECT_FALSE(lock.try_read().owns_lock()) << "a reader passed the queued writer";
  EXPECT_FALSE(lock.try_write().owns_lock());

  first.unlock();
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"w", "r2"}));
  EXPECT_TRUE(lock.try_write().owns_lock());
}

// A guard may outlive the lock object; releasing it then is harmless.
TEST(AsyncRwLock, GuardOutlivesLock) {
  asio::io_context io;
  AsyncRwLock::WriteGuard kept;
  {
    AsyncRwLock lock(io.get_executor());
    asio::co_spawn(
        io, [](AsyncRwLock& lock, AsyncRwLock::WriteGuard& out) -> asio::awaitable<void> { out = co_await lock.write(); }(lock, kept),
        asio::detached);
    // Finishes the coroutine, and with it the last use of the lock reference, before the lock is
    // destroyed.
    io.run();
  }
  // The guard is not told that the lock has gone; it reports ownership until it is unlocked.
  EXPECT_TRUE(kept.owns_lock());
  kept.unlock();
  EXPECT_FALSE(kept.owns_lock());
}

}  // namespace
