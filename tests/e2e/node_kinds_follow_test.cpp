// The follower's rows of the table of node kinds (node_kinds_test.cpp holds
// the link's): what a new connection costs a node the gateway knows, what
// the gateway works out for itself (a hash from a header, the chain a
// connection serves) checked when the node says otherwise, and the quiet of
// a stream judged by the chain's own pace.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node_kinds.hpp"

namespace vorn::e2e::kinds {

namespace {

// What a connection asks to learn of the node and its chain, as opposed to
// the reads it answers with (storage, metadata) and submissions.
// rpc_methods is left out for now: the link still asks it once on every
// connection, and keeping what the node listed across its connections is the
// link's own change.
bool setup_method(const std::string& m) {
  return m == "chain_subscribeFinalizedHeads" || m == "state_subscribeRuntimeVersion" ||
         m == "chain_getFinalizedHead" || m == "chain_getHeader" || m == "chain_getBlockHash" ||
         m == "state_getRuntimeVersion";
}

// Closes after n answers, a block a second, 8 readers every 100 ms: served as
// the link's rows say, and each new connection costs the node at most 3
// requests of setup on average, counted by connection in its request log.
void setup_per_connection(const Kind& k) {
  Rig rig;
  rig.start_gateway();
  ASSERT_TRUE(rig.ok());
  ASSERT_EQ(read_once(rig.gw()).status, 200);
  rig.fault(R"({"close_after_answers":)" + std::to_string(k.n) + "}");
  rig.clear_requests();
  Heads heads(rig, 1s);
  const auto since = Clock::now();
  const auto reads = read_during(rig.gw(), k.readers, 100ms, 12s);
  heads.stop();
  const std::string seen = listing(reads, since);
  const auto served = std::count_if(reads.begin(), reads.end(), [](const Read& r) { return r.status == 200; });
  EXPECT_GE(static_cast<std::size_t>(served) * 100, reads.size() * static_cast<std::size_t>(k.served_percent))
      << served << " of " << reads.size() << "\n"
      << seen;
  std::map<std::uint64_t, std::vector<std::string>> by_connection;
  for (const json::Value& r : rig.requests()) {
    if (member_text(r, "transport") != "ws") continue;
    std::vector<std::string>& asked = by_connection[number_in(r, "conn")];
    if (setup_method(member_text(r, "method"))) asked.push_back(member_text(r, "method"));
  }
  // The first and the last connection may be cut by the row's edges.
  ASSERT_GT(by_connection.size(), 6u);
  by_connection.erase(by_connection.begin());
  by_connection.erase(std::prev(by_connection.end()));
  std::size_t setup = 0;
  std::string listed;
  for (const auto& [conn, asked] : by_connection) {
    setup += asked.size();
    listed += std::to_string(conn) + ":";
    for (const std::string& m : asked) listed += " " + m;
    listed += "\n";
  }
  EXPECT_LE(setup, 3 * by_connection.size()) << setup << " over " << by_connection.size() << " connections\n"
                                             << listed;
}

// Heads change form from the fourth on: a seal digest item the node's own
// hash leaves out, so the hash of the header as announced names no block.
// Reads are right within 2 s of the first sealed head, none is served more
// than a block behind the node's newest announced head, every 502 names the
// node's cause, and the message list goes on. A head every 4 s, so that the
// next header (naming its parent by the node's hash) comes too late: the
// read that meets the unknown block finds the node's hash itself.
void headers_change_form(const Kind&) {
  Rig rig;
  rig.start_gateway();
  ASSERT_TRUE(rig.ok());
  ASSERT_EQ(read_once(rig.gw()).status, 200);
  const std::uint64_t first_sealed = rig.finalized() + 4;
  rig.fault(R"({"sealed_headers":{"from":)" + std::to_string(first_sealed) + "}}");
  Heads heads(rig, 4s);
  const auto since = Clock::now();
  const auto reads = read_during(rig.gw(), 2, 100ms, 20s);
  heads.stop();
  const auto [n, hash] = rig.add_block({broadcast_event(8, 3, 4, "sealed and read")});
  const std::string seen = listing(reads, since);
  std::optional<Clock::time_point> sealed_at;
  for (const Read& r : reads) {
    if (!sealed_at && heads.newest_by(r.start) >= first_sealed) sealed_at = r.start;
  }
  ASSERT_TRUE(sealed_at) << seen;
  ASSERT_TRUE(std::any_of(reads.begin(), reads.end(), [&](const Read& r) { return r.start > *sealed_at + 2s; }))
      << seen;
  for (const Read& r : reads) {
    if (r.status == 200) {
      EXPECT_GE(r.block + 1, heads.newest_by(r.start)) << "begun at " << ms_of(r.start - since) << " ms\n" << seen;
      continue;
    }
    EXPECT_LT(ms_of(r.start - *sealed_at), 2000) << "ms after the first sealed head, failed\n" << seen;
    EXPECT_EQ(r.status, 502) << seen;
    EXPECT_NE(message_of(r.body).find("UnknownBlock"), std::string::npos) << r.body;
  }
  std::string messages;
  EXPECT_TRUE(testing::eventually(
      [&] {
        messages = rig.gw().call(get("/v1/messages/recent?limit=8")).body;
        return messages.find("sealed and read") != std::string::npos;
      },
      10s, 50ms))
      << messages << "\n"
      << rig.gw().process().out();
  EXPECT_NE(messages.find("\"block\":" + std::to_string(n)), std::string::npos) << messages;
}

// The message list's contents, each with its block.
std::vector<std::pair<std::uint64_t, std::string>> messages_held(Rig& rig) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  const auto v = json::parse(rig.gw().call(get("/v1/messages/recent?limit=64")).body);
  const json::Value* list = !v ? nullptr : v->is_array() ? &*v : v->find("messages");
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& m : list->as_array()) out.emplace_back(number_in(m, "block"), member_text(m, "content"));
  return out;
}

bool holds_text(const std::vector<std::pair<std::uint64_t, std::string>>& list, const std::string& text) {
  return std::any_of(list.begin(), list.end(), [&](const auto& m) { return m.second == text; });
}

std::string listing_messages(const std::vector<std::pair<std::uint64_t, std::string>>& list) {
  std::string out;
  for (const auto& [block, text] : list) out += std::to_string(block) + ":" + text + " ";
  return out;
}

// Turned to another chain with a higher head while its genesis cannot be
// asked: never followed as the first chain (no read served past the first
// chain's head, every 502 naming the cause within the read's bound), the
// message list one chain's; once the genesis answers, the other chain is
// followed from its head.
void genesis_unaskable_across_a_turn(const Kind&) {
  Rig rig;
  rig.start_gateway();
  ASSERT_TRUE(rig.ok());
  const auto [left_at, left_hash] = rig.add_block({broadcast_event(8, 3, 4, "bye")});
  ASSERT_TRUE(testing::eventually([&] { return holds_text(messages_held(rig), "bye"); }, 30s, 50ms));
  rig.fault(R"({"methods":{"chain_getBlockHash":{"block":0,"message":"genesis busy"}}})");
  rig.node().control("POST", "/control/restart", R"({"chain":"other","down_ms":200,"blocks":12})");
  const auto [other_at, other_hash] = rig.add_block({broadcast_event(8, 3, 4, "on-B")});
  ASSERT_GT(other_at, left_at + 1);
  const auto since = Clock::now();
  std::vector<Read> reads;
  std::vector<std::string> mixed;
  while (Clock::now() < since + 8s) {
    reads.push_back(read_once(rig.gw()));
    const auto held = messages_held(rig);
    if (holds_text(held, "bye") && holds_text(held, "on-B")) mixed.push_back(listing_messages(held));
    std::this_thread::sleep_for(200ms);
  }
  const std::string seen = listing(reads, since);
  for (const Read& r : reads) {
    EXPECT_LE(r.took_ms(), 3000) << seen;
    if (r.status == 200) {
      EXPECT_LE(r.block, left_at) << "followed as the first chain\n" << seen;
    } else {
      EXPECT_EQ(r.status, 502) << seen;
      EXPECT_NE(message_of(r.body).find("genesis busy"), std::string::npos) << r.body;
    }
  }
  EXPECT_TRUE(std::any_of(reads.begin(), reads.end(), [](const Read& r) { return r.status != 200; })) << seen;
  EXPECT_TRUE(mixed.empty()) << mixed.front();

  rig.fault(R"({"methods":{"chain_getBlockHash":null}})");
  EXPECT_TRUE(testing::eventually([&] { return read_once(rig.gw()).block >= other_at; }, 40s, 100ms))
      << rig.gw().process().out();
  std::vector<std::pair<std::uint64_t, std::string>> held;
  EXPECT_TRUE(testing::eventually(
      [&] {
        held = messages_held(rig);
        return holds_text(held, "on-B") || !holds_text(held, "bye");
      },
      30s, 50ms))
      << listing_messages(held);
  EXPECT_FALSE(holds_text(held, "bye") && holds_text(held, "on-B")) << listing_messages(held);
}

// k.n blocks at once every k.a, the gateway idle: once it has seen two
// intervals, following costs the node at most 1.2 requests of the
// gateway's own per block; and a stream that stops announcing is found
// within about two intervals of its last head (never under 5 s), the node
// not asked its head before the chain's own interval has passed.
void chain_pace(const Kind& k) {
  Rig rig;
  rig.start_gateway();
  ASSERT_TRUE(rig.ok());
  std::mutex m;
  std::vector<std::pair<Clock::time_point, std::string>> bursts;  // when each was announced, its last block's hash
  std::atomic<bool> stop{false};
  std::thread maker([&] {
    while (!stop) {
      const json::Value made = rig.node().post("/control/blocks", blocks_body(json::Array(k.n, block_with({}))));
      const json::Value* list = made.find("blocks");
      if (list != nullptr && list->is_array() && !list->as_array().empty()) {
        std::lock_guard lock(m);
        bursts.emplace_back(Clock::now(), member_text(list->as_array().back(), "hash"));
      }
      for (const auto until = Clock::now() + k.a; !stop && Clock::now() < until;) std::this_thread::sleep_for(10ms);
    }
  });
  struct Stopped {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Stopped() {
      stop = true;
      t.join();
    }
  } stopped{stop, maker};
  auto burst = [&](std::size_t i) -> std::optional<std::pair<Clock::time_point, std::string>> {
    std::lock_guard lock(m);
    if (i >= bursts.size()) return std::nullopt;
    return bursts[i];
  };
  // Burst i made and its last block taken by the gateway (its events read).
  auto taken = [&](std::size_t i, Millis within) {
    return testing::eventually(
        [&] {
          const auto b = burst(i);
          return b && rig.events_read_at(b->second);
        },
        within, 20ms);
  };
  const Millis wait = k.a + 30s;
  ASSERT_TRUE(taken(2, 3 * k.a + 30s)) << rig.gw().process().out();
  rig.clear_requests();
  const std::size_t measured = static_cast<std::size_t>(std::max(3, 10 / k.n));
  for (std::size_t i = 3; i < 3 + measured; ++i) ASSERT_TRUE(taken(i, wait)) << "burst " << i;
  std::string asked;
  const auto own = rig.requests();
  for (const json::Value& r : own) asked += member_text(r, "method") + " ";
  const std::size_t blocks = measured * static_cast<std::size_t>(k.n);
  EXPECT_LE(own.size() * 10, blocks * 12) << own.size() << " requests for " << blocks << " blocks: " << asked;

  // The stream stops after the last burst taken.
  rig.fault(R"({"drop_finalized_heads":true})");
  const std::size_t last = 3 + measured - 1;
  const Clock::time_point last_heard = burst(last)->first;
  rig.clear_requests();
  std::optional<Clock::time_point> asked_head;
  ASSERT_TRUE(testing::eventually(
      [&] {
        if (!asked_head) {
          const auto log = rig.requests();
          if (std::any_of(log.begin(), log.end(),
                          [](const json::Value& r) { return member_text(r, "method") == "chain_getFinalizedHead"; }))
            asked_head = Clock::now();
        }
        const auto next = burst(last + 1);
        return next && rig.events_read_at(next->second);
      },
      4 * k.a + 30s, 20ms))
      << rig.gw().process().out();
  const Clock::time_point found = Clock::now();
  const Millis usual = std::max<Millis>(k.a, 2500ms);
  EXPECT_LE(found - last_heard, 2 * usual + 4s) << ms_of(found - last_heard) << " ms after the last head heard";
  ASSERT_TRUE(asked_head);
  // (Less a moment: the gateway hears a head a little before the node's answer to the test.)
  EXPECT_GE(*asked_head - last_heard, std::max<Millis>(k.a, 5s) - 250ms) << ms_of(*asked_head - last_heard) << " ms";
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Follow, NodeKinds,
    ::testing::Values(Kind{.name = "ClosesAfter10ANewConnectionCostsThreeOfSetup",
                           .judge = setup_per_connection,
                           .n = 10,
                           .readers = 8,
                           .served_percent = 95},
                      Kind{.name = "HeadersChangeFormAfterTheFirstHeads", .judge = headers_change_form},
                      Kind{.name = "GenesisCannotBeAskedAcrossATurnToAnotherChain",
                           .judge = genesis_unaskable_across_a_turn},
                      Kind{.name = "ABlockEvery6sIdle", .judge = chain_pace, .n = 1, .a = 6s},
                      Kind{.name = "ThreeBlocksEvery18sIdle", .judge = chain_pace, .n = 3, .a = 18s},
                      Kind{.name = "ABlockASecondIdle", .judge = chain_pace, .n = 1, .a = 1s}),
    kind_name);

}  // namespace vorn::e2e::kinds
