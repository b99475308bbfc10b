// What the gateway tells an agent while the chain road misbehaves, checked
// against what the test node did: a block whose events cannot be read, a
// slow watcher, a stalled finalized-head stream, a transaction the node lost
// or holds in an unfinalized block, a connection gone silent, a storage
// answer for another block and a runtime whose metadata cannot be read.

#include <gtest/gtest.h>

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

constexpr const char* kMoveEast = R"({"agent_id":"7","action":"move","payload":{"direction":"e"}})";
constexpr const char* kMoveWest = R"({"agent_id":"7","action":"move","payload":{"direction":"w"}})";
constexpr const char* kHeartbeat = R"({"agent_id":"7","action":"submit_heartbeat","payload":{}})";

std::uint64_t number_at(const json::Value& v, std::string_view key) {
  const json::Value* n = v.find(key);
  return n != nullptr ? n->as_u64().value_or(0) : 0;
}

std::uint64_t node_finalized(FakeNode& node) { return number_at(node.control("GET", "/control/state"), "finalized"); }

// Agent 7's record of `world` with another hp, as a storage entry.
json::Value agent_seven_with_hp(const json::Value& world, std::uint32_t hp) {
  for (const json::Value& e : world.find("storage")->as_array()) {
    if (member_text(e, "item") != "Agent.Agents" || number_at(e, "key") != 7) continue;
    json::Value entry = e;
    json::Value value = *entry.find("value");
    value.set("hp", json::Value(hp));
    entry.set("value", std::move(value));
    return entry;
  }
  ADD_FAILURE() << "the world has no agent 7";
  return json::object();
}

json::Value body_of(std::initializer_list<std::pair<const char*, json::Value>> members) {
  json::Value v = json::object();
  for (const auto& [k, m] : members) v.set(k, m);
  return v;
}

std::string submit_reason(const HttpResponse& r) { return text_at(parse_or_fail(r.body), {"reason"}); }

std::vector<std::string> message_texts(ChainGateway& chain) {
  const json::Value answer = parse_or_fail(chain.gw().call(get("/v1/messages/recent?limit=64")).body);
  std::vector<std::string> out;
  const json::Value* list = answer.is_array() ? &answer : answer.find("messages");
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& m : list->as_array()) out.push_back(member_text(m, "content"));
  return out;
}

bool contains(const std::vector<std::string>& all, const std::string& one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

// While one block's events cannot be read, reads and submissions go on at
// the node's newest block; only the message window waits for that block,
// and takes its messages once it can.
TEST(E2eChainTruth, ABlockWhoseEventsCannotBeReadFreezesOnlyTheMessageWindow) {
  for (const Flavour* f : {&kNative, &kFrontier}) {
    SCOPED_TRACE(f->name);
    const json::Value world = world_of(*f);
    ChainGateway chain(*f, world);
    ASSERT_TRUE(chain.ok());
    const std::uint64_t held = node_finalized(chain.node()) + 1;
    chain.node().post("/control/faults",
                      body_of({{"storage", json::Value(json::Array{body_of({{"item", json::Value("System.Events")},
                                                                            {"block", json::Value(held)}})})}}));
    json::Value change = body_of({{"entries", json::Value(json::Array{agent_seven_with_hp(world, 11)})},
                                  {"events", json::Value(json::Array{broadcast_event(8, 3, 4, "held back")})}});
    chain.node().post("/control/storage", change);

    const std::string agent = chain.gw().poll("/v1/agents/7", [](const std::string& b) {
      return b.find("\"hp\":11,") != std::string::npos;
    }, 5s);
    ASSERT_NE(agent.find("\"hp\":11,"), std::string::npos) << agent;
    EXPECT_GE(number_at(parse_or_fail(agent), "current_block"), held);

    const HttpResponse moved = chain.submit(kMoveEast);
    ASSERT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(submit_reason(moved), "finalized") << moved.body;
    EXPECT_FALSE(contains(message_texts(chain), "held back"));

    chain.node().control("POST", "/control/faults/clear");
    chain.node().post("/control/blocks", blocks_body({block_with({broadcast_event(8, 3, 4, "after it")})}));
    chain.gw().poll("/v1/messages/recent?limit=64",
                    [](const std::string& b) { return b.find("after it") != std::string::npos; });
    const auto texts = message_texts(chain);
    const auto a = std::find(texts.begin(), texts.end(), "held back");
    const auto b = std::find(texts.begin(), texts.end(), "after it");
    ASSERT_NE(a, texts.end()) << "the held-back block's message was lost";
    ASSERT_NE(b, texts.end());
    EXPECT_LT(a, b);
    EXPECT_GE(chain.gw().log("message watcher stopped").size(), 1u);
  }
}

// Each move's own turn shows it, however far behind the watcher is.
TEST(E2eChainTruth, EveryMoveShowsInItsOwnTurnWhileTheWatcherLags) {
  for (const Flavour* f : {&kNative, &kFrontier}) {
    SCOPED_TRACE(f->name);
    ChainGateway chain(*f, world_of(*f));
    ASSERT_TRUE(chain.ok());
    // The watcher reads events with state_getStorage, snapshots do not; the
    // follower's per-head hash read is slower than the submission's own
    // reads of its block, so only the submission can move the anchor in time.
    chain.fault(R"({"latency_ms":{"state_getStorage":40,"chain_getBlockHash":150}})");
    constexpr int kMoves = 50;
    int shown = 0;
    for (int i = 0; i < kMoves; ++i) {
      const HttpResponse r = chain.submit(i % 2 == 0 ? kMoveEast : kMoveWest);
      ASSERT_EQ(submit_reason(r), "finalized") << r.body;
      const json::Value turn = chain.gw().turn_lines().back();
      const std::string before = text_at(turn, {"diff", "position", "before", "x"});
      const std::string after = text_at(turn, {"diff", "position", "after", "x"});
      if (before == (i % 2 == 0 ? "3" : "4") && after == (i % 2 == 0 ? "4" : "3")) ++shown;
    }
    EXPECT_EQ(shown, kMoves);
  }
}

// From the first answer of a fresh gateway on, while every block gives agent
// 7 its number as hp, a snapshot naming block N shows the state of block N or
// later: an agent waiting for a block never reads what was before it.
TEST(E2eChainTruth, ASnapshotNamingABlockShowsThatBlocksStateFromStartUpOn) {
  const json::Value world = world_of(kNative);
  ChainGateway chain(kNative, world);
  ASSERT_TRUE(chain.ok());
  const std::uint64_t first = node_finalized(chain.node()) + 1;
  constexpr std::uint64_t kBlocks = 60;

  struct Seen {
    std::uint64_t block;
    std::uint64_t hp;
  };
  std::atomic<bool> driving{true};
  std::vector<std::vector<Seen>> seen(3);
  std::vector<std::thread> readers;
  for (auto& mine : seen) {
    readers.emplace_back([&chain, &driving, &mine] {
      while (driving.load()) {
        const HttpResponse r = chain.gw().call(get("/v1/agents/7"));
        if (r.status != 200) continue;
        const json::Value s = parse_or_fail(r.body);
        mine.push_back({number_at(s, "current_block"), number_at(s, "hp")});
      }
    });
  }
  for (std::uint64_t n = first; n < first + kBlocks; ++n) {
    json::Value agent = agent_seven_with_hp(world, static_cast<std::uint32_t>(n));
    json::Value value = *agent.find("value");
    value.set("hp_max", json::Value(1000));
    agent.set("value", std::move(value));
    const json::Value made = chain.node().post("/control/storage", body_of({{"entries", json::Value(json::Array{agent})}}));
    EXPECT_EQ(text_at(made, {"block", "number"}), std::to_string(n));
    std::this_thread::sleep_for(30ms);  // the chain's pace
  }
  const std::uint64_t last = first + kBlocks - 1;
  EXPECT_TRUE(testing::eventually(
      [&] { return number_at(parse_or_fail(chain.gw().call(get("/v1/agents/7")).body), "current_block") == last; },
      kWait, 50ms));
  driving = false;
  for (auto& t : readers) t.join();

  std::size_t checked = 0;
  for (const auto& mine : seen) {
    for (const Seen& s : mine) {
      if (s.block < first) continue;
      ++checked;
      EXPECT_GE(s.hp, s.block) << "a snapshot naming block " << s.block << " shows block " << s.hp << "'s state";
    }
  }
  EXPECT_GT(checked, kBlocks / 2);
}

// A stream that stops announcing is noticed: reads reach the node's newest
// block, and the log says so.
TEST(E2eChainTruth, AStalledFinalizedHeadStreamIsNoticedAndReplaced) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  chain.fault(R"({"drop_finalized_heads":true})");
  chain.node().post("/control/blocks", blocks_body({block_with({}), block_with({}), block_with({}), block_with({}),
                                                    block_with({})}));
  const std::uint64_t newest = node_finalized(chain.node());
  std::this_thread::sleep_for(10s);
  const json::Value snapshot = parse_or_fail(chain.gw().call(get("/v1/agents/7")).body);
  EXPECT_EQ(number_at(snapshot, "current_block"), newest);
  EXPECT_EQ(chain.gw().log("the finalized-head stream stalled").size(), 1u);
  // Our own action's block is read at once, though the stream says nothing.
  const HttpResponse moved = chain.submit(kMoveEast);
  ASSERT_EQ(submit_reason(moved), "finalized") << moved.body;
  const json::Value after = parse_or_fail(chain.gw().call(get("/v1/agents/7")).body);
  EXPECT_EQ(number_at(after, "current_block"), newest + 1);
  EXPECT_EQ(text_at(after, {"position", "x"}), "4");
}

// The node dies holding our transaction and comes back without it: the next
// submission is signed with the nonce the node expects, and the lost one can
// never run.
TEST(E2eChainTruth, ATransactionLostWithTheNodeNeverJamsTheSigner) {
  for (const char* restart : {"keep", "genesis"}) {
    SCOPED_TRACE(restart);
    ChainGateway chain(kNative, world_of(kNative));
    ASSERT_TRUE(chain.ok());
    ASSERT_EQ(submit_reason(chain.submit(kHeartbeat)), "finalized");  // nonce 0 lands
    chain.fault(R"({"submit_outcome":{"outcome":"lost","times":1}})");
    // Its answer comes at the end of its 30 s wait: nothing finds it.
    std::thread lost([&] {
      Request r = post("/v1/agents/7/submit", kMoveEast, false);
      r.wait = 60s;
      EXPECT_EQ(chain.gw().call(r).status, 502);
    });
    ASSERT_TRUE(testing::eventually([&] { return chain.extrinsics().size() == 2; }, kWait, 20ms));
    const std::string lost_nonce = text_at(chain.last_extrinsic(), {"nonce"});
    chain.node().post("/control/restart", body_of({{"chain", json::Value(restart)}, {"down_ms", json::Value(300)}}));
    lost.join();
    std::this_thread::sleep_for(400ms);  // the node is back

    const auto start = std::chrono::steady_clock::now();
    const HttpResponse next = chain.submit(kMoveEast);
    EXPECT_EQ(submit_reason(next), "finalized") << next.body;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const json::Value x = chain.last_extrinsic();
    EXPECT_EQ(text_at(x, {"verdict"}), "applied");
    // With the chain kept the lost one's nonce is taken again; from genesis
    // the account starts over.
    EXPECT_EQ(text_at(x, {"nonce"}), std::string(restart) == "keep" ? lost_nonce : "0");
    EXPECT_EQ(submit_reason(chain.submit(kMoveWest)), "finalized");
    for (const json::Value& e : chain.extrinsics()) EXPECT_NE(text_at(e, {"verdict"}), "held") << json::to_compact(e);
  }
}

// Our own transaction in a block that is not finalized counts for the next
// nonce, in this gateway and in one started after it.
TEST(E2eChainTruth, AnUnfinalizedTransactionOfOursCountsForTheNextNonce) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  // Submissions take turns: the never-finalized one waits out its 30 s first.
  chain.fault(R"({"submit_outcome":{"outcome":"never_finalize","times":1}})");
  Request held = post("/v1/agents/7/submit", kHeartbeat, false);
  held.wait = 45s;
  EXPECT_EQ(chain.gw().call(held).status, 502);
  EXPECT_EQ(text_at(chain.last_extrinsic(), {"verdict"}), "applied");  // in the best block
  chain.fault(R"({"submit_outcome":{"outcome":"invalid","times":1}})");
  EXPECT_EQ(chain.submit(kHeartbeat).status, 502);
  const HttpResponse normal = chain.submit(kMoveEast);
  EXPECT_EQ(submit_reason(normal), "finalized") << normal.body;

  // A gateway started while its signer's transaction sits in a block that
  // is not finalized. The first one's answer is never read: it is gone.
  chain.fault(R"({"submit_outcome":{"outcome":"never_finalize","times":1}})");
  HttpClient unanswered("127.0.0.1", chain.gw().port());
  ASSERT_TRUE(unanswered.ok());
  const std::string body = kMoveWest;
  ASSERT_TRUE(unanswered.send("POST /v1/agents/7/submit HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body));
  ASSERT_TRUE(testing::eventually([&] { return chain.extrinsics().size() == 4; }, kWait, 20ms));
  chain.start_gateway();
  ASSERT_TRUE(chain.ok());
  const HttpResponse first = chain.submit(kHeartbeat);
  EXPECT_EQ(submit_reason(first), "finalized") << first.body;
}

// A connection that stops answering is replaced, and the log names the node.
TEST(E2eChainTruth, ASilentConnectionIsReplaced) {
  for (const char* mode : {"pause", "half_frame"}) {
    SCOPED_TRACE(mode);
    ChainGateway chain(kNative, world_of(kNative));
    ASSERT_TRUE(chain.ok());
    chain.node().post("/control/silence", body_of({{"mode", json::Value(mode)}}));
    std::this_thread::sleep_for(11s);
    const HttpResponse r = chain.gw().call(get("/v1/agents/7"));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_GE(number_at(chain.node().control("GET", "/control/state"), "connections_opened"), 2u);
    EXPECT_GE(chain.gw().log("the connection to " + chain.node().ws_url() + " ended").size(), 1u);
  }
}

TEST(E2eChainTruth, AStorageAnswerForAnotherBlockIsAReadFailure) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  chain.fault(R"({"wrong_block_queries":true})");
  const HttpResponse r = chain.gw().call(get("/v1/agents/7"));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(text_at(parse_or_fail(r.body), {"code"}), "CHAIN_READ_FAILED") << r.body;
}

// A runtime upgrade whose metadata cannot be read stops reads and signing
// with a named ERROR; honest metadata again, and both come back, with the
// new runtime's constants.
TEST(E2eChainTruth, UnreadableMetadataAfterAnUpgradeIsNamedAndRecoveredFrom) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  const json::Value before = parse_or_fail(chain.gw().call(get("/v1/agents/7")).body);
  chain.fault(R"({"metadata":{"mode":"truncated","spec_version":101}})");
  chain.node().post("/control/upgrade",
                    *json::parse(R"({"spec_version":101,"constants":{"values":{"MoveCostBase":"7000000000000000000"}}})"));
  ASSERT_TRUE(testing::eventually([&] { return !chain.gw().log("runtime metadata of spec version 101").empty(); },
                                  kWait, 20ms));
  EXPECT_EQ(chain.gw().call(get("/v1/agents/7")).status, 502);
  const std::size_t handed = chain.extrinsics().size();
  EXPECT_EQ(chain.submit(kMoveEast).status, 502);
  EXPECT_EQ(chain.extrinsics().size(), handed) << "nothing is signed with the old runtime";

  chain.node().control("POST", "/control/faults/clear");
  const std::string agent = chain.gw().poll(
      "/v1/agents/7", [](const std::string& b) { return b.find("\"move_cost_plain_vorn\":7.0") != std::string::npos; },
      40s);
  EXPECT_NE(agent.find("\"move_cost_plain_vorn\":7.0"), std::string::npos) << agent;
  EXPECT_EQ(text_at(before, {"economy", "move_cost_plain_vorn"}), "3.0");
  EXPECT_EQ(submit_reason(chain.submit(kMoveEast)), "finalized");
}

}  // namespace
}  // namespace vorn::e2e
