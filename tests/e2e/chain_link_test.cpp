// The gateway's link to the node under faults of the link itself: one
// request the node leaves unanswered (or answers in a frame no one can
// match), a node that closes every connection at once, and a node silent
// on rpc_methods.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "chain_gateway.hpp"
#include "support/eventually.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kMoveEast = R"({"agent_id":"7","action":"move","payload":{"direction":"e"}})";

std::uint64_t state_number(FakeNode& node, std::string_view key) {
  const json::Value state = node.control("GET", "/control/state");
  const json::Value* n = state.find(key);
  return n != nullptr ? n->as_u64().value_or(0) : 0;
}

// The node's request log: how many `method` requests came on WebSocket
// connection `conn` (any connection with 0).
std::size_t requests_of(FakeNode& node, std::string_view method, std::uint64_t conn = 0) {
  const json::Value log = node.control("GET", "/control/requests");
  const json::Value* list = log.find("requests");
  std::size_t n = 0;
  if (list == nullptr || !list->is_array()) return n;
  for (const json::Value& r : list->as_array()) {
    const json::Value* c = r.find("conn");
    if (member_text(r, "method") == method && (conn == 0 || (c != nullptr && c->as_u64() == conn))) ++n;
  }
  return n;
}

// How the node fails the one request: it holds it past the client's bound,
// or answers it in a frame the client cannot match to it.
struct Unanswered {
  const char* name;
  const char* fault;
};

class E2eChainLinkUnanswered : public ::testing::TestWithParam<Unanswered> {};

// A move handed over while a block-hash read on the same connection gets no
// answer it can use: the read times out alone, the move's watch goes on and
// the move is reported as the node applied it, on the connection it began.
TEST_P(E2eChainLinkUnanswered, AMoveHandedOverMeanwhileIsAccepted) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  const std::uint64_t opened = state_number(chain.node(), "connections_opened");
  chain.fault(GetParam().fault);
  // The follower asks the new block's hash, which is never answered usably.
  chain.node().post("/control/blocks", blocks_body({block_with({})}));
  ASSERT_TRUE(testing::eventually([&] { return requests_of(chain.node(), "chain_getBlockHash") >= 1; }, kWait, 20ms));
  // Handed over so that its watch is open when that read times out (30 s).
  std::this_thread::sleep_for(15s);
  chain.fault(R"({"submit_step_ms":6000})");
  Request move = post("/v1/agents/7/submit", kMoveEast, false);
  move.wait = 45s;
  const HttpResponse moved = chain.gw().call(move);
  EXPECT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(text_at(parse_or_fail(moved.body), {"accepted"}), "true") << moved.body;
  const auto all = chain.extrinsics();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(text_at(all[0], {"verdict"}), "applied") << json::to_compact(all[0]);
  EXPECT_EQ(state_number(chain.node(), "connections_opened"), opened);
  EXPECT_EQ(chain.gw().log("the connection to").size(), 0u);
  EXPECT_EQ(chain.gw().call(get("/v1/agents/7")).status, 200);
}

INSTANTIATE_TEST_SUITE_P(, E2eChainLinkUnanswered,
                         ::testing::Values(Unanswered{"Silence", R"({"latency_ms":{"chain_getBlockHash":40000}})"},
                                           Unanswered{"GarbledAnswer",
                                                      R"({"unmatched_answers":{"chain_getBlockHash":"garbled"}})"},
                                           Unanswered{"AnswerWithoutId",
                                                      R"({"unmatched_answers":{"chain_getBlockHash":"no_id"}})"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A node that accepts every connection and closes it at once is asked again
// at a growing pause, shared by every caller: reads fail fast with the cause
// meanwhile, the log says so a few times, and the node is taken back when
// it serves again.
TEST(E2eChainLink, ANodeClosingEveryConnectionIsRetriedAtAPace) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  chain.fault(R"({"close_connections":true})");
  const std::uint64_t opened = state_number(chain.node(), "connections_opened");
  const std::size_t lines_before = chain.gw().log("").size();
  chain.node().control("POST", "/control/disconnect");

  std::atomic<long long> longest_ms{0};
  std::atomic<int> reads{0}, failed{0};
  const auto until = Clock::now() + 5s;
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i) {
    clients.emplace_back([&] {
      while (Clock::now() < until) {
        Request r = get("/v1/agents/7");
        r.wait = 40s;
        const auto start = Clock::now();
        const HttpResponse got = chain.gw().call(r);
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        long long seen = longest_ms.load();
        while (ms > seen && !longest_ms.compare_exchange_weak(seen, ms)) {
        }
        ++reads;
        if (got.status != 200) ++failed;
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  for (auto& c : clients) c.join();
  const std::uint64_t attempts = state_number(chain.node(), "connections_opened") - opened;
  const std::size_t lines = chain.gw().log("").size() - lines_before;
  EXPECT_GE(attempts, 2u);
  EXPECT_LE(attempts, 50u);
  EXPECT_LE(lines, 50u) << chain.gw().process().out();
  EXPECT_LT(longest_ms.load(), 35'000);
  EXPECT_GT(failed.load(), 0);
  EXPECT_GT(reads.load(), 40);  // failing fast, not waiting on each other
  EXPECT_EQ(chain.gw().log("the connection to " + chain.node().ws_url() + " ended").size(), 1u);
  const auto pauses = chain.gw().log("reconnecting to " + chain.node().ws_url() + " failed; trying again after");
  EXPECT_GE(pauses.size(), 1u);
  EXPECT_LE(pauses.size(), attempts);

  chain.fault(R"({"close_connections":null})");
  const std::string back = chain.gw().poll(
      "/v1/agents/7", [](const std::string& body) { return body.find("\"current_block\"") != std::string::npos; }, 40s);
  EXPECT_NE(back.find("\"current_block\""), std::string::npos) << back;
  EXPECT_TRUE(testing::eventually(
      [&] { return chain.gw().log("the connection to " + chain.node().ws_url() + " is back").size() == 1; }, 5s, 20ms));
}

// A node that never answers rpc_methods costs one short wait per connection:
// the first read after a new connection waits on it, the next does not.
TEST(E2eChainLink, ANodeSilentOnRpcMethodsIsAskedOncePerConnection) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  chain.fault(R"({"latency_ms":{"rpc_methods":40000}})");
  // Connections are numbered from 1 in the order they were opened.
  const std::uint64_t conn = state_number(chain.node(), "connections_opened") + 1;
  chain.node().control("POST", "/control/disconnect");
  ASSERT_TRUE(testing::eventually([&] { return state_number(chain.node(), "connections_opened") == conn; }, kWait, 20ms));
  std::vector<std::chrono::milliseconds> took;
  for (int i = 0; i < 3; ++i) {
    Request r = get("/v1/agents/7");
    r.wait = 40s;
    const auto start = Clock::now();
    const HttpResponse got = chain.gw().call(r);
    took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
    EXPECT_EQ(got.status, 200) << got.body;
  }
  EXPECT_LT(took[0], 35s);
  EXPECT_LT(took[1], 5s);
  EXPECT_LT(took[2], 5s);
  EXPECT_EQ(requests_of(chain.node(), "rpc_methods", conn), 1u);
  EXPECT_EQ(state_number(chain.node(), "connections_opened"), conn);
  const HttpResponse moved = chain.submit(kMoveEast);
  EXPECT_EQ(text_at(parse_or_fail(moved.body), {"accepted"}), "true") << moved.body;
  EXPECT_EQ(requests_of(chain.node(), "rpc_methods", conn), 1u);
}

}  // namespace
}  // namespace vorn::e2e
