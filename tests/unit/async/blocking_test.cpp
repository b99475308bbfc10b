/*
 * Checks that run_blocking carries a callable to a BlockingPool thread and brings its value or
 * exception back to the coroutine that awaits it. Each test spawns coroutines with use_future,
 * runs the io_context until no work is left, and only then reads the futures.
 */
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/async/blocking.hpp"

namespace {

namespace asio = boost::asio;
using vorn::async::BlockingPool;
using vorn::async::run_blocking;
using namespace std::chrono_literals;

// No default constructor and no copy: the result must be handed over as made.
struct Made {
  explicit Made(std::unique_ptr<std::string> t) : text(std::move(t)) {}
  std::unique_ptr<std::string> text;
};

// Filled from two threads: the pool writes work_thread, the coroutine the rest. The coroutine
// touches it again only after the co_await, when the work is finished.
struct Seen {
  std::thread::id work_thread;
  bool resumed_on_strand = false;
  std::string text;
};

TEST(RunBlocking, WorkRunsOnThePoolAndTheWaiterResumesOnItsOwnExecutor) {
  asio::io_context io;
  BlockingPool pool(2);
  auto strand = asio::make_strand(io);
  auto body = [&pool, strand]() -> asio::awaitable<Seen> {
    Seen seen;
    auto job = run_blocking(pool, [&seen] {
      seen.work_thread = std::this_thread::get_id();
      return Made(std::make_unique<std::string>("made on the pool"));
    });
    Made made = co_await std::move(job);
    seen.resumed_on_strand = strand.running_in_this_thread();
    seen.text = *made.text;
    co_return seen;
  };
  auto done = asio::co_spawn(strand, body, asio::use_future);
  // Nothing but the pending hop keeps the context busy: run() must not
  // return before the waiter has resumed.
  io.run();
  // A zero wait turns a run() that returned too early into a failure instead of a hang in get().
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  Seen seen = done.get();
  // This thread called run() and so also ran the coroutine; the work must have been elsewhere.
  EXPECT_NE(seen.work_thread, std::this_thread::get_id());
  EXPECT_TRUE(seen.resumed_on_strand);
  EXPECT_EQ(seen.text, "made on the pool");
}

TEST(RunBlocking, VoidWorkAndExceptionsReachTheWaiter) {
  asio::io_context io;
  BlockingPool pool(1);
  auto body = [&pool]() -> asio::awaitable<std::string> {
    int runs = 0;
    auto plain = run_blocking(pool, [&runs] { ++runs; });
    co_await std::move(plain);
    // The return type is spelled out because a lambda that only throws would be deduced as void,
    // which the line above already covers.
    auto failing = run_blocking(pool, []() -> int { throw std::runtime_error("disk gone"); });
    try {
      (void)co_await std::move(failing);
    } catch (const std::runtime_error& e) {
      // The leading 1 proves that the void job ran exactly once before its waiter went on.
      co_return std::to_string(runs) + " " + e.what();
    }
    co_return "no exception";
  };
  auto done = asio::co_spawn(io, body, asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), "1 disk gone");
}

TEST(RunBlocking, ConcurrentWaitersEachGetTheirOwnResult) {
  constexpr int kWaiters = 200;
  asio::io_context io;
  // Three pool threads for 200 jobs, so jobs have to queue.
  BlockingPool pool(3);
  std::vector<std::future<int>> results;
  for (int i = 0; i < kWaiters; ++i) {
    // co_spawn keeps its own copy of the lambda, so the captured i outlives this pass of the loop.
    auto body = [&pool, i]() -> asio::awaitable<int> {
      auto job = run_blocking(pool, [i] { return i * 7; });
      co_return co_await std::move(job);
    };
    results.push_back(asio::co_spawn(io, body, asio::use_future));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  // Each value is tied to its index, so swapped results show: waiter 3 must get 21.
  for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(results[i].get(), i * 7) << i;
}

}  // namespace
