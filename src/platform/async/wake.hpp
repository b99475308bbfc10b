#pragma once
// A wake-up call a coroutine can wait for with a deadline: a channel with
// room for one token, sent to by whoever wakes it.

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace vorn::async {

using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Until `woken` is woken or `until` has come. The timer wakes the wait
// through the same channel, so nothing races two completions against each
// other, and no strand is needed.
inline boost::asio::awaitable<void> wait_woken(const std::shared_ptr<Wake>& woken,
                                               std::chrono::steady_clock::time_point until) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor, until);
  timer.async_wait([weak = std::weak_ptr<Wake>(woken)](boost::system::error_code ec) {
    if (ec) return;
    if (auto w = weak.lock()) w->try_send(boost::system::error_code{});
  });
  co_await woken->async_receive(asio::as_tuple(asio::use_awaitable));
  timer.cancel();
}

}  // namespace vorn::async
