/*
 * Lets a plain test thread use the chain client's coroutines: Runtime spawns each task on its
 * shared io_context, blocks the caller and hands back the value or rethrows the exception. connect
 * goes through Runtime::run too, so the client it returns belongs to that Runtime's threads.
 */
#pragma once
// The chain client in process against the loopback game node: a runtime of a
// few threads, as the gateway has, a way to wait for a task on it, and a
// client connected over WebSocket.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "chain/chain_client.hpp"
#include "fake_node.hpp"
#include "platform/rpc/websocket.hpp"

namespace vorn::e2e {

class Runtime {
 public:
  Runtime() {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    // The threads are joined here because destroying a joinable std::thread ends the process.
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::promise<T> p;
    auto f = p.get_future();
    auto body = [&p](boost::asio::awaitable<T> t) -> boost::asio::awaitable<void> { p.set_value(co_await std::move(t)); };
    boost::asio::co_spawn(io_, body(std::move(task)), [&p](std::exception_ptr e) {
      if (e) p.set_exception(e);
    });
    // A timeout is reported but does not end the wait: get() still blocks until the task gives an
    // outcome.
    EXPECT_EQ(f.wait_for(kWait), std::future_status::ready);
    return f.get();
  }

 private:
  boost::asio::io_context io_;
  // Keeps io_.run() from returning while no work is queued. It is built from io_, so it must be
  // declared after it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
};

inline std::shared_ptr<chain::ChainClient> connect(Runtime& rt, const FakeNode& node, chain::RuntimeKind kind,
                                                   chain::ReadCacheBounds reads = {}) {
  // The named lambda outlives the blocking run() below, so the coroutine can go on reading its
  // captures.
  auto task = [url = node.ws_url(), kind,
               reads]() -> boost::asio::awaitable<std::expected<std::shared_ptr<chain::ChainClient>, Error>> {
    auto t = co_await rpc::connect_websocket(url);
    if (!t) co_return std::unexpected(t.error());
    auto client = std::make_shared<rpc::Client>(std::move(*t));
    chain::Reconnect again = [url] { return rpc::connect_websocket(url); };
    auto backend = chain::legacy_rpc_backend(client, again);
    co_return co_await chain::ChainClient::create(std::move(backend), kind, reads);
  };
  auto got = rt.run(task());
  EXPECT_TRUE(got) << (got ? "" : got.error().chain());
  return got ? *got : nullptr;
}

}  // namespace vorn::e2e
