// The follower takes the node's finalized heads from their headers: an idle
// gateway asks the node nothing of its own for a new block but the block's
// events, a runtime upgrade is still read at its own block, and a node slow
// to answer does not hold the current block behind the heads it announces.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "chain_gateway.hpp"
#include "support/eventually.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Logged {
  std::string method;
  std::vector<std::string> texts;  // its text parameters
};

// The gateway's own requests in the node's log, subscriptions excluded.
std::vector<Logged> own_requests(FakeNode& node) {
  std::vector<Logged> out;
  const json::Value answer = node.control("GET", "/control/requests");
  const json::Value* log = answer.find("requests");
  if (log == nullptr || !log->is_array()) return out;
  for (const json::Value& r : log->as_array()) {
    Logged l{member_text(r, "method"), {}};
    if (l.method.find("subscribe") != std::string::npos) continue;
    if (const json::Value* p = r.find("params"); p != nullptr && p->is_array()) {
      for (const json::Value& v : p->as_array()) {
        if (v.is_string()) l.texts.push_back(v.as_string());
      }
    }
    out.push_back(std::move(l));
  }
  return out;
}

bool names(const Logged& r, const std::string& hash) {
  return std::find(r.texts.begin(), r.texts.end(), hash) != r.texts.end();
}

std::string add_block(FakeNode& node, json::Array events = {}) {
  const json::Value added = node.post("/control/blocks", blocks_body({block_with(std::move(events))}));
  const json::Value* blocks = added.find("blocks");
  return blocks != nullptr && blocks->is_array() && !blocks->as_array().empty()
             ? member_text(blocks->as_array().back(), "hash")
             : std::string();
}

// Whether the log holds `method` at block `hash`.
bool asked(FakeNode& node, std::string_view method, const std::string& hash) {
  for (const Logged& r : own_requests(node)) {
    if (r.method == method && names(r, hash)) return true;
  }
  return false;
}

std::uint64_t number_at(const json::Value& v, std::string_view key) {
  const json::Value* n = v.find(key);
  return n != nullptr ? n->as_u64().value_or(0) : 0;
}

std::uint64_t node_finalized(FakeNode& node) { return number_at(node.control("GET", "/control/state"), "finalized"); }

// Settled: the watcher has read a new block's events; the request log is
// emptied after it, so that what comes next is the gateway's own.
bool settled(FakeNode& node) {
  const std::string warm = add_block(node);
  if (!testing::eventually([&] { return asked(node, "state_getStorage", warm); }, kWait, 20ms)) return false;
  node.control("POST", "/control/requests");
  return true;
}

TEST(E2eChainHeads, AnIdleGatewayAsksOneRequestPerNewBlockAndReadsAnUpgradeAtItsBlock) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  FakeNode& node = chain.node();
  ASSERT_TRUE(settled(node));

  std::vector<std::string> hashes;
  for (int i = 0; i < 6; ++i) {
    hashes.push_back(add_block(node));
    ASSERT_TRUE(testing::eventually([&] { return asked(node, "state_getStorage", hashes.back()); }, kWait, 20ms))
        << "block " << i;
  }
  // Every request names one of the new blocks, at most one each: its events.
  std::map<std::string, std::vector<std::string>> per_block;
  for (const Logged& r : own_requests(node)) {
    std::string at = "(no new block)";
    for (const std::string& h : hashes) {
      if (names(r, h)) at = h;
    }
    per_block[at].push_back(r.method);
  }
  for (const auto& [at, methods] : per_block) {
    EXPECT_EQ(methods, std::vector<std::string>{"state_getStorage"}) << "at " << at;
  }
  EXPECT_EQ(per_block.size(), hashes.size());

  // The upgrade's block is read by its own runtime: the version and the
  // metadata asked there, its message event (at the new pallet index)
  // decoded, and the new constants in the next snapshot.
  const json::Value up = node.post(
      "/control/upgrade",
      *json::parse(R"({"spec_version":101,"pallet_indexes":{"Message":30},)"
                   R"("constants":{"values":{"MoveCostBase":"7000000000000000000"}},"events":[)" +
                   json::to_compact(broadcast_event(7, 3, 4, "after the upgrade")) + "]}"));
  const std::string upgraded = text_at(up, {"block", "hash"});
  const std::string number = text_at(up, {"block", "number"});
  ASSERT_FALSE(upgraded.empty()) << json::to_compact(up);
  EXPECT_TRUE(testing::eventually([&] { return asked(node, "state_getMetadata", upgraded); }, kWait, 20ms));
  EXPECT_TRUE(asked(node, "state_getRuntimeVersion", upgraded));
  const std::string messages = chain.gw().poll(
      "/v1/messages/recent?limit=8",
      [](const std::string& b) { return b.find("after the upgrade") != std::string::npos; }, kWait);
  EXPECT_NE(messages.find("after the upgrade"), std::string::npos) << messages;
  EXPECT_NE(messages.find("\"block\":" + number), std::string::npos) << messages;
  const std::string agent = chain.gw().poll(
      "/v1/agents/7", [](const std::string& b) { return b.find("\"move_cost_plain_vorn\":7.0") != std::string::npos; },
      kWait);
  EXPECT_NE(agent.find("\"move_cost_plain_vorn\":7.0"), std::string::npos) << agent;
}

// A quiet stream: the node is asked its head after the 5 s floor, and,
// having nothing newer, next after twice that; each time its hash alone,
// the head being the current block.
TEST(E2eChainHeads, AQuietStreamsHeadChecksGrowApartAndAskOnlyTheHash) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  FakeNode& node = chain.node();
  ASSERT_TRUE(settled(node));
  auto heads_asked = [&] {
    std::vector<double> at;
    const json::Value log = node.control("GET", "/control/requests");
    for (const json::Value& r : log.find("requests")->as_array()) {
      if (member_text(r, "method") == "chain_getFinalizedHead") at.push_back(r.find("time_ms")->as_f64().value_or(0));
    }
    return at;
  };
  ASSERT_TRUE(testing::eventually([&] { return heads_asked().size() >= 2; }, 40s, 50ms));
  const std::vector<double> at = heads_asked();
  EXPECT_GE(at[1] - at[0], 9'000) << "apart by " << at[1] - at[0] << " ms";
  std::vector<std::string> methods;
  for (const Logged& r : own_requests(node)) methods.push_back(r.method);
  EXPECT_EQ(methods, std::vector<std::string>(at.size(), "chain_getFinalizedHead"));
}

// Every answer 3 s late, a block a second: a snapshot begun at t is read at
// least at the newest head the node announced by t - 0.5 s, on the
// connection it has and on a new one once that one's first checks are done.
TEST(E2eChainHeads, ASlowNodeDoesNotHoldTheCurrentBlockBehindItsHeads) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  FakeNode& node = chain.node();
  chain.fault(R"({"latency_ms":3000})");
  node.post("/control/auto", *json::parse(R"({"interval_ms":1000})"));

  // The newest finalized head 0.5 s before a snapshot, and the snapshot's block.
  auto sample = [&]() -> std::pair<std::uint64_t, std::uint64_t> {
    const std::uint64_t announced = node_finalized(node);
    std::this_thread::sleep_for(500ms);
    Request r = get("/v1/agents/7");
    r.wait = 60s;
    const HttpResponse got = chain.gw().call(r);
    EXPECT_EQ(got.status, 200) << got.body;
    return {announced, number_at(parse_or_fail(got.body), "current_block")};
  };
  for (int i = 0; i < 3; ++i) {
    const auto [announced, read_at] = sample();
    EXPECT_GE(read_at, announced) << "snapshot " << i;
  }

  node.post("/control/disconnect", json::object());
  // The new connection's subscriptions and first checks take a few answers.
  std::pair<std::uint64_t, std::uint64_t> last{1, 0};
  const auto until = Clock::now() + 40s;
  while (Clock::now() < until && last.second < last.first) last = sample();
  EXPECT_GE(last.second, last.first) << "after a new connection";
  const auto [announced, read_at] = sample();
  EXPECT_GE(read_at, announced) << "after a new connection, once caught up";
  node.post("/control/auto", json::object());
}

}  // namespace
}  // namespace vorn::e2e
