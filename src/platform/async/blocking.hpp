#pragma once
// Runs blocking work (files, outgoing HTTP) on the blocking pool and resumes
// the awaiting coroutine on its own executor when the work is done.

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::async {

using BlockingPool = boost::asio::thread_pool;

template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool& pool, F f) {
  using R = std::invoke_result_t<F>;
  // Named, not a temporary of the co_await expression: g++ 12 can destroy
  // such a temporary twice.
  auto job = [f = std::move(f)]() mutable -> boost::asio::awaitable<R> { co_return f(); };
  co_return co_await boost::asio::co_spawn(pool.get_executor(), std::move(job), boost::asio::use_awaitable);
}

}  // namespace vorn::async
