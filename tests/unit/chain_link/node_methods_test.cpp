// What the link keeps of a node's methods, over a scripted rpc_methods: the
// list taken once for every connection after, no read held on a slow or
// erring ask, a "method not found" heeded, errors asked again after
// growing pauses.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chain/node_methods.hpp"
#include "platform/json/reader.hpp"

namespace vorn::chain {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An rpc_methods that answers `reply` after `delay`, counting the asks.
struct Node {
  std::function<std::expected<json::Value, Error>()> reply;
  Clock::duration delay{0};
  int asked = 0;

  std::shared_ptr<NodeMethods> methods() {
    return std::make_shared<NodeMethods>([this](std::chrono::milliseconds bound) -> Async<json::Value> {
      ++asked;
      asio::steady_timer timer(co_await asio::this_coro::executor, std::min<Clock::duration>(delay, bound));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (delay > bound) co_return std::unexpected(Error("JSON-RPC request rpc_methods timed out after 3000 ms"));
      co_return reply();
    });
  }
};

std::expected<json::Value, Error> listing(const char* names) { return *json::parse(names); }
std::expected<json::Value, Error> node_error(const char* text) { return std::unexpected(Error(text)); }

struct Asked {
  bool served = false;
  Clock::duration took{};
};

// `method` asked of `m` at each of `at` (from now), with the read's bound
// `waits` after each start; the io_context run until every task (the asks
// too) is done.
std::vector<Asked> ask_at(const std::shared_ptr<NodeMethods>& m, std::string method,
                          std::vector<Clock::duration> at, Clock::duration waits = 2s) {
  asio::io_context io;
  std::vector<Asked> out(at.size());
  const auto start = Clock::now();
  for (std::size_t i = 0; i < at.size(); ++i) {
    auto one = [&, i]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, start + at[i]);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      const auto began = Clock::now();
      out[i].served = co_await m->listed(method, began + waits);
      out[i].took = Clock::now() - began;
    };
    asio::co_spawn(io, std::move(one), asio::detached);
  }
  io.run();
  return out;
}

TEST(NodeMethods, AListIsTakenOnceAndHeldForEveryConnectionAfter) {
  Node node{[] { return listing(R"({"methods":["state_queryStorageAt","system_accountNextIndex"]})"); }};
  auto m = node.methods();
  EXPECT_TRUE(ask_at(m, "state_queryStorageAt", {0ms}).at(0).served);
  for (const Asked& a : ask_at(m, "system_accountNextIndex", {0ms, 10ms, 50ms})) EXPECT_TRUE(a.served);
  for (const Asked& a : ask_at(m, "author_hasKey", {0ms, 10ms})) EXPECT_FALSE(a.served);
  EXPECT_EQ(node.asked, 1);
  // The node answers a listed method "method not found": no longer served.
  m->unserved("state_queryStorageAt");
  EXPECT_FALSE(ask_at(m, "state_queryStorageAt", {0ms}).at(0).served);
  EXPECT_TRUE(ask_at(m, "system_accountNextIndex", {0ms}).at(0).served);
  EXPECT_EQ(node.asked, 1);
}

// A quick answer is waited for: the first read takes the node's word.
TEST(NodeMethods, TheFirstReadTakesAQuickList) {
  Node node{[] { return listing(R"({"methods":["rpc_methods"]})"); }, 30ms};
  const auto asked = ask_at(node.methods(), "state_queryStorageAt", {0ms, 5ms});
  EXPECT_FALSE(asked[0].served);
  EXPECT_FALSE(asked[1].served);
}

// An ask held past the first moments holds no read: they count the method
// served until the node says otherwise, and the first waits only briefly,
// never past its own bound.
TEST(NodeMethods, AHeldAskHoldsNoRead) {
  Node node{[] { return listing(R"({"methods":[]})"); }, 1500ms};
  auto m = node.methods();
  const auto asked = ask_at(m, "state_queryStorageAt", {0ms, 100ms, 300ms, 600ms, 1000ms});
  for (const Asked& a : asked) EXPECT_TRUE(a.served);
  EXPECT_GE(asked[0].took, NodeMethods::kFirstWait - 5ms);
  EXPECT_LT(asked[0].took, 1s);
  for (std::size_t i = 2; i < asked.size(); ++i) EXPECT_LT(asked[i].took, 100ms) << i;
  EXPECT_EQ(node.asked, 1);
  // Its answer, once it came, holds.
  EXPECT_FALSE(ask_at(m, "state_queryStorageAt", {0ms}).at(0).served);
  EXPECT_EQ(node.asked, 1);
  // A read whose bound has passed waits for nothing.
  Node slow{[] { return listing(R"({"methods":[]})"); }, 1s};
  EXPECT_LT(ask_at(slow.methods(), "x", {0ms}, 0ms).at(0).took, 100ms);
}

// A node busy on rpc_methods is asked again after pauses that grow (0.5 s,
// 1 s, 2 s, ...), not at every read; a node without the method is asked once.
TEST(NodeMethods, ErrorsAreAskedAgainAfterGrowingPauses) {
  struct Case {
    const char* name;
    const char* error;
    int at_least, at_most;  // asks over reads every 50 ms for 4 s
  };
  const Case cases[] = {
      {"busy", "JSON-RPC error -32000: busy", 3, 4},
      {"no rpc_methods", "JSON-RPC error -32601: Method not found", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Node node{[&c] { return node_error(c.error); }};
    std::vector<Clock::duration> at;
    for (auto t = 0ms; t < 4s; t += 50ms) at.push_back(t);
    for (const Asked& a : ask_at(node.methods(), "state_queryStorageAt", at)) {
      EXPECT_TRUE(a.served);
      EXPECT_LT(a.took, 1s);
    }
    EXPECT_GE(node.asked, c.at_least);
    EXPECT_LE(node.asked, c.at_most);
  }
}

}  // namespace
}  // namespace vorn::chain
