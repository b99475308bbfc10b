#pragma once
// Runs blocking work (files, outgoing HTTP) on the blocking pool and resumes
// the awaiting coroutine on its own executor when the work is done.

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn::async {

using BlockingPool = boost::asio::thread_pool;

namespace detail {

// One post of `job` to the pool and one hand-back of its end to the waiter's
// executor: a coroutine spawned on the pool would cost a third hop between
// pool threads on its way back.
template <class Job, class Token>
auto async_run_on(BlockingPool& pool, Job job, Token&& token) {
  auto initiate = [&pool](auto handler, Job job) {
    auto work = boost::asio::make_work_guard(handler);
    boost::asio::post(pool, [handler = std::move(handler), work = std::move(work), job = std::move(job)]() mutable {
      std::exception_ptr failure;
      try {
        job();
      } catch (...) {
        failure = std::current_exception();
      }
      auto resume = [handler = std::move(handler), failure]() mutable { std::move(handler)(failure); };
      boost::asio::dispatch(work.get_executor(), std::move(resume));
    });
  };
  return boost::asio::async_initiate<Token, void(std::exception_ptr)>(std::move(initiate), token, std::move(job));
}

}  // namespace detail

// An exception thrown by `f` is rethrown in the awaiting coroutine.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool& pool, F f) {
  using R = std::invoke_result_t<F>;
  // Named, not temporaries of the co_await expressions: g++ 12 can destroy
  // such a temporary twice.
  if constexpr (std::is_void_v<R>) {
    auto run = detail::async_run_on(pool, std::move(f), boost::asio::use_awaitable);
    co_await std::move(run);
  } else {
    // The frame stays suspended until the job is over, so the job may fill it.
    std::optional<R> result;
    auto fill = [&result, f = std::move(f)]() mutable { result.emplace(f()); };
    auto run = detail::async_run_on(pool, std::move(fill), boost::asio::use_awaitable);
    co_await std::move(run);
    co_return std::move(*result);
  }
}

}  // namespace vorn::async
