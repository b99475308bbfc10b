// Reads of the same keys at one block shared among their readers, against
// the loopback game node, in process: one ask for readers begun together,
// nothing answered from a chain the node no longer holds, a stopped reader
// leaving the others their answer, and a joiner held no longer than its own
// bound.

#include <gtest/gtest.h>

#include <tuple>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "chain_reads_world.hpp"
#include "platform/metadata/storage.hpp"

namespace vorn::e2e {
namespace {

using chain::RuntimeKind;
using namespace reads;

// One entry as a list, appended: g++ 12 misjudges a text put before a
// temporary (-Wstringop-overflow) once the entry's builder is inlined.
std::string listed(const std::string& entry) {
  std::string out = "[";
  out += entry;
  out += ']';
  return out;
}

// Two snapshots of one agent begun together at a new block: the second
// waits for the first one's requests instead of sending its own.
TEST(ChainReads, SnapshotsBegunTogetherAtOneBlockShareTheirRequests) {
  Chain c(reads_world(kNative), RuntimeKind::Native);
  ASSERT_TRUE(c.ok());
  auto b = c.backend();
  ASSERT_TRUE(c.rt.run(b->agent_snapshot("7")));  // rpc_methods, the relations probe
  c.next_block();
  c.node.post("/control/faults", *json::parse(R"({"latency_ms": {"state_queryStorageAt": 100}})"));
  c.clear_requests();
  auto both = [b]() -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    const std::string id = "7";
    auto one = b->agent_snapshot(id);
    auto other = b->agent_snapshot(id);
    auto together = std::move(one) && std::move(other);
    auto [x, y] = co_await std::move(together);
    co_return x && y && x->hp == y->hp;
  };
  EXPECT_TRUE(c.rt.run(both()));
  EXPECT_EQ(c.node.request_methods(), std::vector<std::string>(4, "state_queryStorageAt"));
}

// A node started again from genesis gives its new block 4 the old block 4's
// hash with another state: what was read on the old chain is not answered.
TEST(ChainReads, WhatWasReadOnAChainTheNodeNoLongerHoldsIsNotAnswered) {
  Chain c(reads_world(kNative), RuntimeKind::Native);
  ASSERT_TRUE(c.ok());
  auto b = c.backend();
  const std::string energy = "250000000000000000000";
  auto hp_of_seven = [&] {
    auto s = c.rt.run(b->agent_snapshot("7"));
    EXPECT_TRUE(s) << (s ? "" : s.error().display());
    return s ? s->hp : 0u;
  };
  c.next_block(listed(agent_entry(7, kNative.a, energy, 40, 3, 4)));
  const std::uint64_t block = c.upstream.client->current_block();
  EXPECT_EQ(hp_of_seven(), 40u);
  const std::uint64_t generation = c.upstream.client->chain_generation();
  c.node.post("/control/restart", *json::parse(R"({"chain": "genesis"})"));
  ASSERT_TRUE(soon([&] { return c.upstream.client->chain_generation() > generation; }));
  c.next_block(listed(agent_entry(7, kNative.a, energy, 55, 3, 4)));
  ASSERT_EQ(c.upstream.client->current_block(), block);
  EXPECT_EQ(hp_of_seven(), 55u);
  // The new chain's reads are kept as the old one's were.
  c.clear_requests();
  EXPECT_EQ(hp_of_seven(), 55u);
  EXPECT_EQ(c.node.request_methods(), std::vector<std::string>{});
}

// The first of two reads of the same keys is stopped while the node has not
// answered: the second, which waited for it, still gets the node's answer.
TEST(ChainReads, AReadStoppedOnTheWayLeavesTheOneWaitingForItItsAnswer) {
  namespace asio = boost::asio;
  using namespace std::chrono_literals;
  Chain c(reads_world(kNative), RuntimeKind::Native);
  ASSERT_TRUE(c.ok());
  c.next_block();
  auto view = c.rt.run(c.upstream.client->anchor());
  ASSERT_TRUE(view);
  auto key = metadata::storage_key(*view->metadata, "Agent", "Agents", std::vector{chain::agent_id_key(7)});
  ASSERT_TRUE(key);
  c.node.post("/control/faults", *json::parse(R"({"latency_ms": {"state_queryStorageAt": 400}})"));
  c.clear_requests();
  auto task = [client = c.upstream.client, v = *view, keys = std::vector<scale::Bytes>{*key}]()
      -> asio::awaitable<std::expected<std::vector<std::optional<scale::Bytes>>, Error>> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto stopped = [&]() -> asio::awaitable<void> {
      asio::steady_timer stop(ex, 100ms);
      auto read = client->storage_many(v, keys);
      auto timer = stop.async_wait(asio::use_awaitable);
      auto race = std::move(read) || std::move(timer);
      co_await std::move(race);
    };
    auto waiting = [&]() -> asio::awaitable<std::expected<std::vector<std::optional<scale::Bytes>>, Error>> {
      asio::steady_timer later(ex, 30ms);  // once the first read is under way
      co_await later.async_wait(asio::use_awaitable);
      co_return co_await client->storage_many(v, keys);
    };
    auto both = stopped() && waiting();
    co_return co_await std::move(both);
  };
  auto got = c.rt.run(task());
  ASSERT_TRUE(got) << got.error().chain();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE((*got)[0].has_value());
  std::vector<std::string> methods = c.node.request_methods();
  std::erase(methods, "rpc_methods");
  EXPECT_EQ(methods, std::vector<std::string>(2, "state_queryStorageAt"));
}

// A read of the keys another read is waiting for, begun with a bound of its
// own, waits for that one until its bound only, then asks for itself: the
// other may have no bound, or a later one.
TEST(ChainReads, AReadJoiningAnotherOfTheSameKeysWaitsForItNoLongerThanItsOwnBound) {
  namespace asio = boost::asio;
  using namespace std::chrono_literals;
  using Got = std::expected<std::vector<std::optional<scale::Bytes>>, Error>;
  Chain c(reads_world(kNative), RuntimeKind::Native);
  ASSERT_TRUE(c.ok());
  c.next_block();
  auto view = c.rt.run(c.upstream.client->anchor());
  ASSERT_TRUE(view);
  auto key = metadata::storage_key(*view->metadata, "Agent", "Agents", std::vector{chain::agent_id_key(7)});
  ASSERT_TRUE(key);
  c.node.post("/control/faults",
              *json::parse(R"({"hold_request": {"ms": 2000, "method": "state_queryStorageAt", "times": 1}})"));
  c.clear_requests();
  auto task = [client = c.upstream.client, v = *view,
               keys = std::vector<scale::Bytes>{*key}]() -> asio::awaitable<std::tuple<Got, Got, std::int64_t>> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto bounded = [&]() -> asio::awaitable<std::pair<Got, std::int64_t>> {
      asio::steady_timer later(ex, 30ms);  // once the unbounded read is under way
      co_await later.async_wait(asio::use_awaitable);
      chain::AnchoredView mine = v;
      const auto began = std::chrono::steady_clock::now();
      mine.waits = began + 300ms;
      Got got = co_await client->storage_many(mine, keys);
      co_return std::pair(std::move(got),
                          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                              .count());
    };
    auto both = client->storage_many(v, keys) && bounded();
    auto [slow, quick] = co_await std::move(both);
    co_return std::tuple(std::move(slow), std::move(quick.first), quick.second);
  };
  auto [slow, quick, quick_ms] = c.rt.run(task());
  ASSERT_TRUE(quick) << quick.error().chain();
  ASSERT_EQ(quick->size(), 1u);
  EXPECT_TRUE((*quick)[0].has_value());
  EXPECT_GE(quick_ms, 300);
  EXPECT_LT(quick_ms, 1500);
  ASSERT_TRUE(slow) << slow.error().chain();
  EXPECT_EQ(*slow, *quick);
  std::vector<std::string> methods = c.node.request_methods();
  std::erase(methods, "rpc_methods");
  EXPECT_EQ(methods, std::vector<std::string>(2, "state_queryStorageAt"));
}

}  // namespace
}  // namespace vorn::e2e
