// Which chain the gateway follows, and how closely: a node back on the same
// port with another chain, a burst of finalized heads, a stream that stays
// stalled, a block whose events cannot be read, a new runtime whose game
// constants cannot be read and a storage answer that leaves a key out.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chain_gateway.hpp"
#include "support/eventually.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHeartbeat = R"({"agent_id":"7","action":"submit_heartbeat","payload":{}})";

std::uint64_t number_at(const json::Value& v, std::string_view key) {
  const json::Value* n = v.find(key);
  return n != nullptr ? n->as_u64().value_or(0) : 0;
}

std::uint64_t node_finalized(FakeNode& node) { return number_at(node.control("GET", "/control/state"), "finalized"); }

std::string submit_reason(const HttpResponse& r) { return text_at(parse_or_fail(r.body), {"reason"}); }

std::uint64_t current_block(ChainGateway& chain) {
  return number_at(parse_or_fail(chain.gw().call(get("/v1/agents/7")).body), "current_block");
}

double renew_cost(ChainGateway& chain) {
  const json::Value snapshot = parse_or_fail(chain.gw().call(get("/v1/agents/7")).body);
  const json::Value* economy = snapshot.find("economy");
  const json::Value* cost = economy != nullptr ? economy->find("renew_cost_vorn") : nullptr;
  return cost != nullptr ? cost->as_f64().value_or(-1) : -1;
}

json::Value empty_blocks(int n) {
  json::Array blocks;
  for (int i = 0; i < n; ++i) blocks.push_back(json::object());
  json::Value body = json::object();
  body.set("blocks", json::Value(std::move(blocks)));
  return body;
}

// The node dies and comes back on the same port with another chain, its
// head above the old one or below: the gateway says so once, naming both
// geneses, and signs its next transaction for the new chain.
TEST(E2eChainIdentity, ANodeBackOnAnotherChainIsNamedOnceAndSignedFor) {
  struct Case {
    const Flavour* flavour;
    int blocks;  // beyond the world file's three
    bool above;
  };
  for (const Case c : {Case{&kNative, 12, true}, Case{&kFrontier, 12, true}, Case{&kNative, 0, false}}) {
    SCOPED_TRACE(std::string(c.flavour->name) + (c.above ? " above" : " below"));
    ChainGateway chain(*c.flavour, world_of(*c.flavour));
    ASSERT_TRUE(chain.ok());
    ASSERT_EQ(submit_reason(chain.submit(kHeartbeat)), "finalized");
    const std::string old_genesis = member_text(chain.node().control("GET", "/control/state"), "genesis_hash");
    const std::uint64_t old_height = node_finalized(chain.node());

    chain.node().control("POST", "/control/restart",
                         R"({"chain":"other","down_ms":200,"blocks":)" + std::to_string(c.blocks) + "}");
    const json::Value state = chain.node().control("GET", "/control/state");
    const std::string new_genesis = member_text(state, "genesis_hash");
    const std::uint64_t new_height = number_at(state, "finalized");
    ASSERT_NE(new_genesis, old_genesis);
    ASSERT_EQ(new_height > old_height, c.above);
    ASSERT_TRUE(testing::eventually([&] { return current_block(chain) == new_height; }, kWait, 50ms));

    const HttpResponse beat = chain.submit(kHeartbeat);
    EXPECT_EQ(beat.status, 200) << beat.body;
    EXPECT_EQ(submit_reason(beat), "finalized") << beat.body;
    const json::Value x = chain.last_extrinsic();
    EXPECT_EQ(text_at(x, {"signature_valid"}), "true") << json::to_compact(x);
    EXPECT_EQ(text_at(x, {"verdict"}), "applied") << json::to_compact(x);

    const auto said = chain.gw().log("the node serves another chain");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(old_genesis), std::string::npos) << said[0];
    EXPECT_NE(said[0].find(new_genesis), std::string::npos) << said[0];
    EXPECT_TRUE(chain.gw().log("no longer holds the finalized block").empty());
  }
}

// Forty heads announced at once move the current block straight to the
// newest, though each read of a block hash is slow; a transaction signed
// right then is born at that block and lands.
TEST(E2eChainIdentity, FortyHeadsAnnouncedAtOnceMoveTheCurrentBlockToTheNewest) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  // One at a time, 40 hash reads alone would take 6 s.
  chain.fault(R"({"latency_ms":{"chain_getBlockHash":150}})");
  chain.node().post("/control/blocks", empty_blocks(40));
  const std::uint64_t newest = node_finalized(chain.node());
  EXPECT_TRUE(testing::eventually([&] { return current_block(chain) == newest; }, 2s, 20ms))
      << "current block " << current_block(chain) << ", node at " << newest;

  const HttpResponse beat = chain.submit(kHeartbeat);
  EXPECT_EQ(submit_reason(beat), "finalized") << beat.body;
  const json::Value x = chain.last_extrinsic();
  EXPECT_EQ(text_at(x, {"era", "birth_block"}), std::to_string(newest)) << json::to_compact(x);
  EXPECT_EQ(text_at(x, {"verdict"}), "applied") << json::to_compact(x);
}

// How many finalized-head subscriptions the node was asked for.
std::size_t subscriptions(FakeNode& node) {
  std::size_t n = 0;
  for (const std::string& m : node.request_methods()) n += m == "chain_subscribeFinalizedHeads" ? 1 : 0;
  return n;
}

// A stream that keeps stalling while the node finalizes on is replaced each
// time, but the log says so once.
TEST(E2eChainIdentity, AStreamThatStaysStalledIsLoggedOnce) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  chain.fault(R"({"drop_finalized_heads":true})");
  const std::size_t before = subscriptions(chain.node());
  chain.node().control("POST", "/control/auto", R"({"interval_ms":1000})");
  // Three stalls, each found and the stream replaced.
  EXPECT_TRUE(testing::eventually([&] { return subscriptions(chain.node()) >= before + 3; }, 60s, 100ms))
      << subscriptions(chain.node()) - before << " new subscriptions";
  chain.node().control("POST", "/control/auto", R"({"interval_ms":0})");
  const std::uint64_t newest = node_finalized(chain.node());
  // Replaced each time: reads still reach the node's newest block.
  EXPECT_TRUE(testing::eventually([&] { return current_block(chain) == newest; }, 10s, 100ms));
  EXPECT_EQ(chain.gw().log("the finalized-head stream stalled").size(), 1u);
}

// A block whose events cannot be read is named once, with its number and
// why, however often it is tried again; each pause is logged once.
TEST(E2eChainIdentity, ABlockWhoseEventsCannotBeReadIsNamedOnce) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  const std::uint64_t held = node_finalized(chain.node()) + 1;
  chain.fault(R"({"storage":[{"item":"System.Events","block":)" + std::to_string(held) + "}]}");
  chain.node().post("/control/blocks", empty_blocks(1));
  ASSERT_TRUE(testing::eventually([&] { return chain.gw().log("message watcher retrying").size() >= 3; }, 15s, 100ms));

  const auto stopped = chain.gw().log("message watcher stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_NE(stopped[0].find("message watcher stopped: fetch block events block=" + std::to_string(held) + " reason="),
            std::string::npos)
      << stopped[0];
  const auto retries = chain.gw().log("message watcher retrying");
  EXPECT_EQ(std::set<std::string>(retries.begin(), retries.end()).size(), retries.size());
}

// A runtime whose game constants cannot all be read leaves the last ones in
// force; a later runtime whose constants can be read brings its own.
TEST(E2eChainIdentity, TheLastGoodGameConstantsStayWhenANewRuntimesCannotBeRead) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  ASSERT_EQ(renew_cost(chain), 175.0);
  chain.node().control("POST", "/control/upgrade", R"({"spec_version":101,"constants":{"omit":["RenewCost"]}})");
  const std::uint64_t upgraded = node_finalized(chain.node());
  ASSERT_TRUE(testing::eventually([&] { return current_block(chain) == upgraded; }, kWait, 50ms));
  EXPECT_EQ(renew_cost(chain), 175.0);
  EXPECT_EQ(chain.gw().log("the game constants of a new runtime cannot be read").size(), 1u);

  chain.node().control("POST", "/control/upgrade",
                       R"({"spec_version":102,"constants":{"values":{"RenewCost":"190000000000000000000"}}})");
  const std::uint64_t again = node_finalized(chain.node());
  ASSERT_TRUE(testing::eventually([&] { return current_block(chain) == again; }, kWait, 50ms));
  EXPECT_EQ(renew_cost(chain), 190.0);
}

// A storage answer that leaves out a key asked is no answer: the read fails.
TEST(E2eChainIdentity, AStorageAnswerLeavingOutAKeyIsAReadFailure) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  chain.fault(R"({"partial_queries":true})");
  const HttpResponse r = chain.gw().call(get("/v1/agents/7"));
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(text_at(parse_or_fail(r.body), {"code"}), "CHAIN_READ_FAILED") << r.body;
  chain.fault(R"({"partial_queries":null})");
  EXPECT_EQ(chain.gw().call(get("/v1/agents/7")).status, 200);
}

// The node turns to another chain with the same spec version but other game
// constants: what the gateway answers carries the new chain's constants.
TEST(E2eChainIdentity, ANewGenesisBringsItsOwnGameConstants) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  ASSERT_EQ(renew_cost(chain), 175.0);
  const std::string spec_version = text_at(chain.node().control("GET", "/control/state"), {"spec_version"});
  // Its head above the old one, so that the gateway's turn shows.
  chain.node().control("POST", "/control/restart",
                       R"({"chain":"other","blocks":5,"constants":{"values":{"RenewCost":"190000000000000000000"}}})");
  const json::Value state = chain.node().control("GET", "/control/state");
  ASSERT_EQ(text_at(state, {"spec_version"}), spec_version);
  const std::uint64_t new_height = number_at(state, "finalized");
  ASSERT_TRUE(testing::eventually([&] { return current_block(chain) == new_height; }, kWait, 50ms));
  EXPECT_EQ(renew_cost(chain), 190.0);
}

// "(block,content)" of each recent message, oldest first.
std::vector<std::string> recent_messages(ChainGateway& chain) {
  const json::Value answer = parse_or_fail(chain.gw().call(get("/v1/messages/recent?limit=64")).body);
  const json::Value* list = answer.is_array() ? &answer : answer.find("messages");
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& m : list->as_array()) {
    std::string item = "(";
    item += text_at(m, {"block"});
    item += ',';
    item += member_text(m, "content");
    item += ')';
    out.push_back(std::move(item));
  }
  return out;
}

// A gateway on a node whose new blocks carry one broadcast each, and the
// message list it answers.
struct MessageChains {
  using List = std::vector<std::string>;
  ChainGateway chain{kNative, world_of(kNative)};

  void add(std::initializer_list<const char*> texts) {
    json::Array blocks;
    for (const char* t : texts) blocks.push_back(block_with({broadcast_event(8, 3, 4, t)}));
    chain.node().post("/control/blocks", blocks_body(std::move(blocks)));
  }
  // Once the newest message is `last`, the whole list.
  List list_ending(const std::string& last) {
    List list;
    testing::eventually([&] {
      list = recent_messages(chain);
      return !list.empty() && list.back() == last;
    }, kWait, 50ms);
    return list;
  }
};

// The message list follows the chain the node serves: on a chain it has not
// followed it starts afresh from that chain's head (so on the first chain
// started again from genesis, whose block 4 has the old block 4's hash but
// another message); back on a chain it followed before, it holds that chain's
// messages again, those made meanwhile included, and the log says it
// resumes. No message shows twice, none of another chain, and block numbers
// never go back.
TEST(E2eChainIdentity, TheMessageListFollowsOneChainAcrossTurnsToOthersAndBack) {
  MessageChains m;
  ASSERT_TRUE(m.chain.ok());
  using List = MessageChains::List;
  // Every chain turned to is the world file's, whose head, block 3, says "bye".
  m.add({"a4", "a5", "a6"});
  EXPECT_EQ(m.list_ending("(6,a6)"), (List{"(3,bye)", "(4,a4)", "(5,a5)", "(6,a6)"}));

  m.chain.node().control("POST", "/control/restart", R"({"chain":"other","hash_salt":"elsewhere"})");
  EXPECT_EQ(m.list_ending("(3,bye)"), (List{"(3,bye)"}));
  m.add({"b4", "b5", "b6"});
  EXPECT_EQ(m.list_ending("(6,b6)"), (List{"(3,bye)", "(4,b4)", "(5,b5)", "(6,b6)"}));

  // Back on the first chain, which makes two messages before the gateway is
  // back on it.
  m.chain.node().control("POST", "/control/restart", R"({"chain":"back","down_ms":2000})");
  m.add({"a7", "a8"});
  EXPECT_EQ(m.list_ending("(8,a8)"), (List{"(3,bye)", "(4,a4)", "(5,a5)", "(6,a6)", "(7,a7)", "(8,a8)"}));
  m.add({"a9"});
  EXPECT_EQ(m.list_ending("(9,a9)"), (List{"(3,bye)", "(4,a4)", "(5,a5)", "(6,a6)", "(7,a7)", "(8,a8)", "(9,a9)"}));

  m.chain.node().control("POST", "/control/restart", R"({"chain":"genesis"})");
  EXPECT_EQ(m.list_ending("(3,bye)"), (List{"(3,bye)"}));
  m.add({"c4", "c5"});
  EXPECT_EQ(m.list_ending("(5,c5)"), (List{"(3,bye)", "(4,c4)", "(5,c5)"}));

  // Back on the second chain, two turns after leaving it.
  m.chain.node().control("POST", "/control/restart", R"({"chain":"back"})");
  EXPECT_EQ(m.list_ending("(6,b6)"), (List{"(3,bye)", "(4,b4)", "(5,b5)", "(6,b6)"}));
  m.add({"b7"});
  EXPECT_EQ(m.list_ending("(7,b7)"), (List{"(3,bye)", "(4,b4)", "(5,b5)", "(6,b6)", "(7,b7)"}));

  // One turn to a chain never seen, two back to chains followed before.
  EXPECT_EQ(m.chain.gw().log("the node serves another chain").size(), 3u);
  EXPECT_EQ(m.chain.gw().log("the node serves another chain; following it from its head").size(), 1u);
  const auto resumed = m.chain.gw().log("one followed before; the message window resumes from its last block");
  ASSERT_EQ(resumed.size(), 2u);
  EXPECT_NE(resumed[0].find(" block=6"), std::string::npos) << resumed[0];
  EXPECT_NE(resumed[1].find(" block=6"), std::string::npos) << resumed[1];
}

// When the gateway looked up block `n`'s hash, in ms of the node's clock.
std::vector<double> hash_lookups_of(FakeNode& node, std::uint64_t n) {
  std::vector<double> out;
  const json::Value answer = node.control("GET", "/control/requests");
  const json::Value* log = answer.find("requests");
  if (log == nullptr || !log->is_array()) return out;
  for (const json::Value& r : log->as_array()) {
    if (member_text(r, "method") != "chain_getBlockHash") continue;
    const json::Value* params = r.find("params");
    if (params == nullptr || !params->is_array() || params->as_array().empty()) continue;
    const json::Value& p = params->as_array()[0];
    if (p.as_u64().value_or(n + 1) != n && (!p.is_string() || p.as_string() != "0x" + std::to_string(n))) continue;
    const json::Value* at = r.find("time_ms");
    if (at != nullptr) out.push_back(at->as_f64().value_or(0));
  }
  return out;
}

// Back on a chain whose last block taken cannot be looked up, the list holds
// no message of the chain left, however long the look-up fails; it is tried
// again within 2 s each time, and once it answers the list is that chain's,
// messages made meanwhile included.
TEST(E2eChainIdentity, BackOnAChainWhoseLastBlockCannotBeLookedUpTheListHoldsNoOtherChainsMessage) {
  MessageChains m;
  ASSERT_TRUE(m.chain.ok());
  using List = MessageChains::List;
  m.add({"a4", "a5", "a6"});
  ASSERT_EQ(m.list_ending("(6,a6)"), (List{"(3,bye)", "(4,a4)", "(5,a5)", "(6,a6)"}));
  m.chain.node().control("POST", "/control/restart", R"({"chain":"other","hash_salt":"elsewhere"})");
  ASSERT_EQ(m.list_ending("(3,bye)"), (List{"(3,bye)"}));
  m.add({"b4", "b5", "b6", "b7"});
  ASSERT_EQ(m.list_ending("(7,b7)"), (List{"(3,bye)", "(4,b4)", "(5,b5)", "(6,b6)", "(7,b7)"}));

  m.chain.fault(R"({"methods":{"chain_getBlockHash":{"block":6}}})");
  m.chain.node().control("POST", "/control/requests");
  m.chain.node().control("POST", "/control/restart", R"({"chain":"back"})");
  m.add({"a7", "a8"});
  // From the first look-up on, the gateway knows it left the second chain.
  std::vector<List> answered;
  const bool tried = testing::eventually([&] {
    const bool looking = !hash_lookups_of(m.chain.node(), 6).empty();
    if (looking) answered.push_back(recent_messages(m.chain));
    return hash_lookups_of(m.chain.node(), 6).size() >= 4;
  }, kWait, 50ms);
  ASSERT_TRUE(tried) << hash_lookups_of(m.chain.node(), 6).size() << " look-ups";
  // The second chain's own messages are b4 and on; "bye" is every chain's.
  std::vector<std::string> foreign;
  for (const List& list : answered) {
    for (const std::string& item : list) {
      if (item.find(",b") != std::string::npos && item.find(",bye") == std::string::npos) foreign.push_back(item);
    }
  }
  EXPECT_TRUE(foreign.empty()) << foreign.size() << " of the second chain's messages after the turn, first "
                               << (foreign.empty() ? std::string() : foreign.front());
  EXPECT_GE(answered.size(), 3u);
  const std::vector<double> at = hash_lookups_of(m.chain.node(), 6);
  for (std::size_t i = 1; i < at.size(); ++i) {
    // The pause is 2 s at most; a doubling one would have reached 4 s here.
    EXPECT_LT(at[i] - at[i - 1], 4'000.0) << "look-up " << i;
  }

  m.chain.fault(R"({"methods":null})");
  EXPECT_EQ(m.list_ending("(8,a8)"), (List{"(3,bye)", "(4,a4)", "(5,a5)", "(6,a6)", "(7,a7)", "(8,a8)"}));
  EXPECT_EQ(m.chain.gw().log("the message window resumes from its last block").size(), 1u);
}

}  // namespace
}  // namespace vorn::e2e
