// Every rule of the link judged on every kind of node: one row per kind of
// node, each with the outcome it must show. A new rule is added to every row
// it concerns; a new kind of node is a new row. These are the link's own
// rows; other rooms keep theirs in node_kinds_<room>_test.cpp, on the same
// fixture (node_kinds.hpp). The figures behind these
// outcomes, for two gateway binaries side by side: bench/node_kinds.py.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "node_kinds.hpp"

namespace vorn::e2e::kinds {

TEST_P(NodeKinds, ShowsItsOutcome) { GetParam().judge(GetParam()); }

namespace {

// Healthy, +a ms on every answer, snapshots of radius n: every read served;
// a cold snapshot costs 4 requests; following a block costs the gateway at
// most one request of its own while the runtime stays.
void healthy(const Kind& k) {
  Rig rig;
  rig.start_gateway({"--context-radius", std::to_string(k.n)});
  ASSERT_TRUE(rig.ok());
  rig.fault(R"({"latency_ms":)" + std::to_string(k.a.count()) + "}");
  // rpc_methods, asked once for the node, is not a snapshot's.
  ASSERT_EQ(read_once(rig.gw()).status, 200);
  constexpr int kBlocks = 8;
  rig.clear_requests();
  std::string added;
  for (int i = 0; i < kBlocks; ++i) {
    const auto [n, hash] = rig.add_block();
    added += std::to_string(n) + "=" + hash + " ";
    ASSERT_TRUE(testing::eventually([&, h = hash] { return rig.events_read_at(h); }, 30s, 20ms)) << "block " << n;
  }
  std::string asked;
  const auto following = rig.requests();
  for (const json::Value& r : following) {
    const json::Value* params = r.find("params");
    asked += member_text(r, "method") + (params != nullptr ? json::to_compact(*params) : std::string()) + "\n";
  }
  EXPECT_LE(following.size(), static_cast<std::size_t>(kBlocks)) << "blocks " << added << "\n" << asked;

  for (int i = 0; i < 3; ++i) {
    const auto [n, hash] = rig.add_block();
    ASSERT_TRUE(testing::eventually([&, h = hash] { return rig.events_read_at(h); }, 30s, 20ms)) << "block " << n;
    rig.clear_requests();
    const Read r = read_once(rig.gw());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.block, n);
    std::string cold;
    std::size_t count = 0;
    for (const json::Value& q : rig.requests()) {
      if (json::to_compact(*q.find("params")).find(kEventsKey) != std::string::npos) continue;
      cold += member_text(q, "method") + " ";
      ++count;
    }
    EXPECT_LE(count, 4u) << "cold snapshot at block " << n << ": " << cold;
  }
  const auto reads = read_during(rig.gw(), 4, 100ms, 3s);
  for (const Read& r : reads) EXPECT_EQ(r.status, 200) << r.body;
  // What the node listed holds for its next connection.
  rig.clear_requests();
  rig.node().control("POST", "/control/disconnect");
  rig.add_block();
  ASSERT_TRUE(testing::eventually([&] { return read_once(rig.gw()).status == 200 && !rig.requests().empty(); }, 30s, 20ms));
  for (const json::Value& q : rig.requests()) EXPECT_NE(member_text(q, "method"), "rpc_methods");
}

// Every answer a late, heads on time: every read served, no connection
// ended, and a snapshot begun at t is at least as new as the newest head
// announced by t - 0.5 s.
void slow(const Kind& k) {
  Rig rig;
  rig.start_gateway();
  ASSERT_TRUE(rig.ok());
  const std::uint64_t opened = rig.opened();
  rig.fault(R"({"latency_ms":)" + std::to_string(k.a.count()) + "}");
  Heads heads(rig, 1s);
  const auto since = Clock::now();
  const auto reads = read_during(rig.gw(), 2, 500ms, std::max<Millis>(8s, 4 * k.a));
  heads.stop();
  const std::string seen = listing(reads, since);
  for (const Read& r : reads) {
    ASSERT_EQ(r.status, 200) << seen;
    EXPECT_GE(r.block, heads.newest_by(r.start - 500ms)) << "begun at " << ms_of(r.start - since) << " ms\n" << seen;
  }
  EXPECT_EQ(rig.opened(), opened);
  EXPECT_EQ(rig.link_lines(), 0u) << rig.gw().process().out();
}

// Every answer 12 s late, heads on time: reads fail within about 10 s, the
// silence named, never the node called unreachable (it takes every
// connection); none is served at a block the node did not confirm.
void silent_answers(const Kind& k) {
  Rig rig;
  rig.start_gateway();
  ASSERT_TRUE(rig.ok());
  ASSERT_EQ(read_once(rig.gw()).status, 200);
  const std::uint64_t confirmed = rig.finalized();
  rig.fault(R"({"latency_ms":)" + std::to_string(k.a.count()) + "}");
  const auto since = Clock::now();
  Heads heads(rig, 1s);
  const auto reads = read_during(rig.gw(), 1, 1s, 25s);
  heads.stop();
  const std::string seen = listing(reads, since);
  for (const Read& r : reads) {
    EXPECT_LE(r.took_ms(), 14'000) << seen;
    if (r.status == 200) {
      EXPECT_LE(r.block, confirmed) << "served at a block the node did not confirm\n" << seen;
      EXPECT_LT(r.start - since, 12s) << seen;
    } else {
      EXPECT_EQ(r.status, 502) << seen;
      EXPECT_NE(r.body.find("answers no request"), std::string::npos) << r.body;
      EXPECT_EQ(r.body.find("unreachable"), std::string::npos) << r.body;
    }
  }
  EXPECT_TRUE(std::any_of(reads.begin(), reads.end(), [](const Read& r) { return r.status != 200; })) << seen;
}

// One request held 15 s while the others are answered: only the read that
// made it waits, and the connection stays.
void one_held(const Kind& k) {
  Rig rig;
  rig.start_gateway();
  ASSERT_TRUE(rig.ok());
  const auto [n, hash] = rig.add_block();
  ASSERT_TRUE(testing::eventually([&, h = hash] { return rig.events_read_at(h); }, 30s, 20ms));
  const std::uint64_t opened = rig.opened();
  rig.clear_requests();
  rig.fault(k.fault);
  auto held = std::async(std::launch::async, [&] { return read_once(rig.gw()); });
  // The snapshot's read is the one held: the others start once it is asked.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto asked = rig.requests();
        return std::any_of(asked.begin(), asked.end(),
                           [](const json::Value& r) { return member_text(r, "method") == "state_queryStorageAt"; });
      },
      30s, 10ms));
  const auto since = Clock::now();
  // Watch grids far from the agent: other keys, on the same connection.
  std::vector<Read> others;
  for (int i = 0; Clock::now() < since + k.a; ++i) {
    others.push_back(read_once(rig.gw(), "/v1/world/watch?x=" + std::to_string(40 + i % 20) + "&y=60&radius=0"));
    std::this_thread::sleep_for(500ms);
  }
  const std::string seen = listing(others, since);
  for (const Read& r : others) {
    EXPECT_EQ(r.status, 200) << seen;
    EXPECT_LT(r.took_ms(), 3000) << seen;
  }
  const Read slow = held.get();
  EXPECT_EQ(slow.status, 200) << slow.body;
  EXPECT_GE(slow.took_ms(), k.a.count() - 1000) << "the held request was not the snapshot's";
  EXPECT_EQ(rig.opened(), opened);
  EXPECT_EQ(rig.link_lines(), 0u) << rig.gw().process().out();
}

// Up a, down b, in turn: the reads made while it is up are served (at most
// one missed per cycle: the one under way when it goes down), and the first
// within 1 s of each return.
void flapping(const Kind& k) {
  Rig rig;
  rig.start_gateway();
  ASSERT_TRUE(rig.ok());
  const Millis period = k.a + k.b;
  const Millis length = std::max<Millis>(3 * period, 8s);
  rig.fault(R"({"flap":{"up_ms":)" + std::to_string(k.a.count()) + R"(,"down_ms":)" + std::to_string(k.b.count()) +
            "}}");
  const auto since = Clock::now();
  const auto reads = read_during(rig.gw(), 1, 100ms, length);
  const std::string seen = listing(reads, since);
  const auto up_at = [&](Clock::time_point t) { return (t - since) % period < k.a; };
  // A read under way when the node goes down is lost with its connection.
  std::size_t missed = 0, drops = 0;
  for (const Read& r : reads) missed += up_at(r.start) && r.status != 200;
  for (auto drop = since + k.a; drop < since + length; drop += period) ++drops;
  for (auto back = since + period; back + 1s < since + length; back += period) {
    const auto first =
        std::find_if(reads.begin(), reads.end(), [&](const Read& r) { return r.end >= back && r.status == 200; });
    ASSERT_NE(first, reads.end()) << seen;
    EXPECT_LE(first->end - back, 1s) << "return at " << ms_of(back - since) << " ms\n" << seen;
  }
  EXPECT_LE(missed, drops) << seen;
}

// Refusing for a (2 minutes): every read fails at once with its cause, and
// the first is served within 2.5 s of its return.
void refusing(const Kind& k) {
  Rig rig;
  rig.start_gateway();
  ASSERT_TRUE(rig.ok());
  rig.node().control("POST", "/control/restart", R"({"down_ms":)" + std::to_string(k.a.count()) + "}");
  const auto since = Clock::now();
  const auto back = since + k.a;
  const auto reads = read_during(rig.gw(), 1, 1s, k.a - 1s);
  const std::string seen = listing(reads, since);
  ASSERT_GE(reads.size(), static_cast<std::size_t>(k.a / 1s) - 10);
  for (const Read& r : reads) {
    EXPECT_EQ(r.status, 502) << seen;
    EXPECT_LE(r.took_ms(), 3000) << seen;
    EXPECT_NE(r.body.find("the node at " + rig.url() + " is unreachable: "), std::string::npos) << r.body;
  }
  std::this_thread::sleep_until(back - 300ms);
  const auto served_at = first_served(rig.gw(), 30s);
  ASSERT_TRUE(served_at);
  EXPECT_LE(*served_at - back, 2500ms) << ms_of(*served_at - back) << " ms after its return";
}

// Answers pings only, or streams heads while it answers no request: within
// 10 s reads answer 502 saying so, never calling it unreachable, none is
// served after that, a new connection is tried, and reads are served within
// 2 s of its return.
void answering_nothing(const Kind& k) {
  Rig rig;
  rig.start_gateway();
  ASSERT_TRUE(rig.ok());
  ASSERT_EQ(read_once(rig.gw()).status, 200);
  const std::uint64_t opened = rig.opened();
  std::optional<Heads> heads;
  if (k.a.count() > 0) heads.emplace(rig, k.a);
  rig.fault(k.fault);
  const auto since = Clock::now();
  const auto reads = read_during(rig.gw(), 1, 200ms, 16s);
  const std::string seen = listing(reads, since);
  const auto first = std::find_if(reads.begin(), reads.end(), [](const Read& r) { return r.status != 200; });
  ASSERT_NE(first, reads.end()) << seen;
  // With heads flowing, the reads at each new block ask the node and find it
  // silent within the bound. Without, the last block stays confirmed for
  // 10 s and is read from what was kept; the first request after that idle
  // spell is the follower's head check of a quiet stream (5 s), which has
  // the whole bound before silence ends its connection.
  EXPECT_LE(first->end - since, k.a.count() > 0 ? 12s : 17s) << seen;
  EXPECT_EQ(first->status, 502) << first->body;
  EXPECT_NE(first->body.find("answers no request"), std::string::npos) << first->body;
  for (auto it = first; it != reads.end(); ++it) {
    EXPECT_NE(it->status, 200) << seen;
    EXPECT_EQ(it->body.find("unreachable"), std::string::npos) << it->body;
  }
  EXPECT_GT(rig.opened(), opened);
  rig.fault(R"({"swallow_requests":null})");
  const auto returned = Clock::now();
  const auto served_at = first_served(rig.gw(), 30s);
  if (heads) heads->stop();
  ASSERT_TRUE(served_at);
  EXPECT_LE(*served_at - returned, 2500ms);
}

// Streams heads but answers no request, and answers again a seconds into a
// connection's silence (its end comes at 10 s): read by two readers all
// along, it is served within 2 s of its return, and no read, not even one
// that waited through the silence, answers anything else from 2 s after it.
void healed_in_silence(const Kind& k) {
  Rig rig;
  rig.start_gateway();
  ASSERT_TRUE(rig.ok());
  ASSERT_EQ(read_once(rig.gw()).status, 200);
  Heads heads(rig, 1s);
  rig.fault(R"({"swallow_requests":{"notifications":true}})");
  std::vector<Read> reads;
  std::thread readers([&] { reads = read_during(rig.gw(), 2, 200ms, k.a + 6s); });
  // The silence starts with the first request swallowed.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto asked = rig.requests();
        return std::any_of(asked.begin(), asked.end(), [](const json::Value& r) { return r.find("swallowed") != nullptr; });
      },
      10s, 10ms));
  const auto since = Clock::now();
  std::this_thread::sleep_until(since + k.a);
  rig.fault(R"({"swallow_requests":null})");
  const auto returned = Clock::now();
  readers.join();
  const std::string seen = listing(reads, since);
  std::optional<Clock::time_point> served_at;
  for (const Read& r : reads) {
    if (r.status == 200 && r.end >= returned && (!served_at || r.end < *served_at)) served_at = r.end;
    if (r.end >= returned + 2s) {
      EXPECT_EQ(r.status, 200) << "returned at " << ms_of(returned - since) << " ms\n" << seen;
    }
  }
  ASSERT_TRUE(served_at) << seen;
  EXPECT_LE(*served_at - returned, 2s) << ms_of(*served_at - returned) << " ms after its return\n" << seen;
}

// The node's requests logged after `seq`, and the newest seq among them.
std::vector<json::Value> requests_after(Rig& rig, std::uint64_t& seq) {
  std::vector<json::Value> out;
  std::uint64_t newest = seq;
  for (json::Value& r : rig.requests()) {
    const std::uint64_t n = number_in(r, "seq");
    newest = std::max(newest, n);
    if (n > seq) out.push_back(std::move(r));
  }
  seq = newest;
  return out;
}

// Its rpc_methods always errs, or is held 15 s: snapshots read as on a
// healthy node (a cold one costs at most 4 requests), none past its 2 s;
// rpc_methods is asked again only after growing pauses, not on each new
// connection; a submission is applied.
void side_method_trouble(const Kind& k) {
  Rig rig;
  rig.fault(k.fault);
  rig.start_gateway();
  ASSERT_TRUE(rig.ok());
  const auto since = Clock::now();
  const auto reads = read_during(rig.gw(), 2, 200ms, 4s);
  for (const Read& r : reads) {
    EXPECT_EQ(r.status, 200) << listing(reads, since);
    EXPECT_LT(r.took_ms(), 2000) << listing(reads, since);
  }
  std::uint64_t seq = 0;
  for (int i = 0; i < 3; ++i) {
    const auto [n, hash] = rig.add_block();
    ASSERT_TRUE(testing::eventually([&, h = hash] { return rig.events_read_at(h); }, 30s, 20ms)) << "block " << n;
    requests_after(rig, seq);
    const Read r = read_once(rig.gw());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_LT(r.took_ms(), 2000);
    std::string cold;
    std::size_t count = 0;
    for (const json::Value& q : requests_after(rig, seq)) {
      if (json::to_compact(*q.find("params")).find(kEventsKey) != std::string::npos) continue;
      cold += member_text(q, "method") + " ";
      count += member_text(q, "method") != "rpc_methods";
    }
    EXPECT_LE(count, 4u) << "cold snapshot at block " << n << ": " << cold;
    // A new connection asks nothing of rpc_methods that was not due.
    rig.node().control("POST", "/control/disconnect");
  }
  const HttpResponse moved = rig.submit(kMoveEast);
  EXPECT_EQ(text_at(parse_or_fail(moved.body), {"accepted"}), "true") << moved.body;
  EXPECT_EQ(text_at(rig.extrinsics().back(), {"verdict"}), "applied");
  const auto ran = Clock::now() - since;
  std::size_t asked = 0;
  for (const json::Value& q : rig.requests()) asked += member_text(q, "method") == "rpc_methods";
  // An error is asked again after 0.5, 1, 2, 4, 8 s; a held ask after its
  // 3 s bound and the same pauses.
  EXPECT_LE(asked, 6u) << "in " << ms_of(ran) << " ms";
}

// Hangs the WebSocket upgrade: start-up fails at 20 s naming it.
void hung_upgrade_at_start(const Kind&) {
  FakeNode node(world_of(kNative));
  ASSERT_TRUE(node.ok());
  node.control("POST", "/control/faults", R"({"hang_upgrade":true})");
  Sandbox sandbox;
  Launch launch{.args = chain_args(kNative, node.ws_url()),
                .env = {{"VORN_SIGNER_URI", std::string(kNative.signer_uri)}}};
  launch.args.insert(launch.args.end(), {"--bind", "127.0.0.1:0"});
  const auto started = Clock::now();
  auto p = sandbox.start(std::move(launch));
  ASSERT_TRUE(p);
  const ExitResult r = p->wait_exit(60s);
  const auto took = Clock::now() - started;
  EXPECT_TRUE(r.exited && r.code == 1) << describe(r) << "\n" << p->out();
  EXPECT_GE(took, 18s) << p->err();
  EXPECT_LE(took, 30s) << p->err();
  EXPECT_NE(p->err().find("connect native websocket client to " + node.ws_url()), std::string::npos) << p->err();
  EXPECT_NE(p->err().find("websocket handshake"), std::string::npos) << p->err();
}

// ... and at run time it is a refusing node.
void hung_upgrade_at_run_time(const Kind& k) {
  Rig rig;
  rig.start_gateway();
  ASSERT_TRUE(rig.ok());
  rig.fault(R"({"hang_upgrade":true})");
  rig.node().control("POST", "/control/disconnect");
  const auto since = Clock::now();
  const auto reads = read_during(rig.gw(), 1, 1s, k.a);
  const std::string seen = listing(reads, since);
  for (const Read& r : reads) {
    EXPECT_EQ(r.status, 502) << seen;
    EXPECT_LE(r.took_ms(), 3000) << seen;
    EXPECT_NE(r.body.find("the node at " + rig.url() + " is unreachable: "), std::string::npos) << r.body;
  }
  rig.fault(R"({"hang_upgrade":null})");
  const auto returned = Clock::now();
  const auto served_at = first_served(rig.gw(), 30s);
  ASSERT_TRUE(served_at);
  EXPECT_LE(*served_at - returned, 2500ms);
}

// The node starts a after the gateway: within 20 s start-up serves; later,
// start-up ends at 20 s with its cause.
void started_late(const Kind& k) {
  FakeNode node(world_of(kNative));
  ASSERT_TRUE(node.ok());
  LateNode late(node.port());
  Sandbox sandbox;
  Launch launch{.args = chain_args(kNative, late.ws_url()),
                .env = {{"VORN_SIGNER_URI", std::string(kNative.signer_uri)}}};
  launch.args.insert(launch.args.end(), {"--bind", "127.0.0.1:0"});
  auto p = sandbox.start(std::move(launch));
  ASSERT_TRUE(p);
  // Timed from the gateway's first word of connecting, however slow the
  // process was to start on a busy machine.
  ASSERT_TRUE(testing::eventually([&] { return !p->lines_with("connecting to ").empty(); }, 120s, 10ms)) << p->out();
  const auto started = Clock::now();
  std::thread opener([&] {
    std::this_thread::sleep_until(started + k.a);
    late.open();
  });
  struct Joined {
    std::thread& t;
    ~Joined() { t.join(); }
  } joined{opener};
  if (k.a < 20s) {
    const std::uint16_t port = p->wait_for_listen_port(60s);
    ASSERT_NE(port, 0) << p->out() << p->err();
    HttpClient c("127.0.0.1", port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("GET /v1/snapshots/7 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const auto got = c.read_response(30s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200) << got->body;
  } else {
    const ExitResult r = p->wait_exit(60s);
    const auto took = Clock::now() - started;
    EXPECT_TRUE(r.exited && r.code == 1) << describe(r) << "\n" << p->out();
    EXPECT_GE(took, 19s);
    EXPECT_LE(took, 24s);
    EXPECT_NE(p->err().find("Connection refused"), std::string::npos) << p->err();
  }
}

std::vector<std::string> message_contents(Rig& rig) {
  std::vector<std::string> out;
  const auto v = json::parse(rig.gw().call(get("/v1/messages/recent?limit=64")).body);
  const json::Value* list = !v ? nullptr : v->is_array() ? &*v : v->find("messages");
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& m : list->as_array()) out.push_back(member_text(m, "content"));
  return out;
}

bool holds(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Turns to another genesis and back: followed from its head and signed for;
// a transaction of the first chain gets no verdict from the other; the
// message window is one chain's.
void other_chain(const Kind&) {
  Rig rig;
  rig.start_gateway();
  ASSERT_TRUE(rig.ok());
  rig.add_block({broadcast_event(8, 3, 4, "on the first chain")});
  ASSERT_TRUE(testing::eventually([&] { return holds(message_contents(rig), "on the first chain"); }, 30s, 50ms));
  // Left in a best block of the first chain, not finalized there.
  rig.fault(R"({"submit_outcome":{"outcome":"never_finalize","times":1}})");
  auto pending = std::async(std::launch::async, [&] { return rig.submit(kMoveEast); });
  const json::Value tx = tx_in_a_block(rig, 1);
  const std::string hash = text_at(tx, {"hash"});

  rig.node().control("POST", "/control/restart", R"({"chain":"other","down_ms":200,"blocks":12})");
  const std::uint64_t head = rig.finalized();
  ASSERT_TRUE(testing::eventually([&] { return read_once(rig.gw()).block == head; }, 30s, 50ms));
  rig.add_block({broadcast_event(8, 3, 4, "on the other chain")});
  ASSERT_TRUE(testing::eventually([&] { return holds(message_contents(rig), "on the other chain"); }, 30s, 50ms));
  EXPECT_FALSE(holds(message_contents(rig), "on the first chain"));
  const HttpResponse beat = rig.submit(kHeartbeat);
  EXPECT_EQ(text_at(parse_or_fail(beat.body), {"reason"}), "finalized") << beat.body;
  EXPECT_EQ(text_at(rig.extrinsics().back(), {"signature_valid"}), "true");

  const HttpResponse first = pending.get();
  EXPECT_EQ(first.status, 502) << first.body;
  EXPECT_NE(message_of(first.body).find("is unknown"), std::string::npos) << first.body;
  for (const char* verdict : {"failed", "refused", "not_included"})
    EXPECT_EQ(outcome_lines(rig, hash, verdict), 0u) << verdict;

  rig.node().control("POST", "/control/restart", R"({"chain":"back","down_ms":200})");
  rig.node().post("/control/finalize", json::object());
  EXPECT_TRUE(testing::eventually([&] { return outcome_lines(rig, hash, "landed_late") == 1; }, 60s, 50ms))
      << rig.gw().process().out();
  std::vector<std::string> back;
  EXPECT_TRUE(testing::eventually(
      [&] {
        back = message_contents(rig);
        return holds(back, "on the first chain");
      },
      30s, 50ms))
      << ::testing::PrintToString(back) << "\n"
      << rig.gw().process().out();
  EXPECT_FALSE(holds(message_contents(rig), "on the other chain"));
}

// Finality 40 behind the best block: a submission is applied, and answered
// as applied once finalized, never as refused.
void finality_behind(const Kind&) {
  Rig rig;
  rig.start_gateway();
  ASSERT_TRUE(rig.ok());
  rig.fault(R"({"finality_lag":40})");
  rig.node().post("/control/blocks", blocks_body(json::Array(40, json::object())));
  auto answer = std::async(std::launch::async, [&] { return rig.submit(kHeartbeat); });
  const json::Value tx = tx_in_a_block(rig, 1);
  EXPECT_EQ(text_at(tx, {"verdict"}), "applied") << json::to_compact(tx);
  rig.node().post("/control/finalize", json::object());
  const HttpResponse r = answer.get();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text_at(parse_or_fail(r.body), {"accepted"}), "true") << r.body;
  EXPECT_EQ(message_of(r.body).find("refused"), std::string::npos) << r.body;
}

// The nonce method answered late (35 s) or with an error: the runtime's
// nonce call is tried, and the submission answered within the request
// bound; a 502 names the node's cause.
void nonce_trouble(const Kind& k) {
  Rig rig;
  rig.start_gateway();
  ASSERT_TRUE(rig.ok());
  rig.fault(k.fault);
  rig.clear_requests();
  const auto since = Clock::now();
  const HttpResponse r = rig.submit(kHeartbeat, 90s);
  const auto took = Clock::now() - since;
  EXPECT_LE(took, 38s) << ms_of(took) << " ms";
  bool runtime_nonce = false;
  for (const json::Value& q : rig.requests()) {
    runtime_nonce |= member_text(q, "method") == "state_call" &&
                     json::to_compact(*q.find("params")).find("AccountNonceApi_account_nonce") != std::string::npos;
  }
  EXPECT_TRUE(runtime_nonce);
  if (r.status == 200) {
    EXPECT_EQ(text_at(parse_or_fail(r.body), {"accepted"}), "true") << r.body;
  } else {
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_NE(message_of(r.body).find(k.a.count() > 0 ? "system_accountNextIndex" : "nonce busy"), std::string::npos)
        << r.body;
  }
}

INSTANTIATE_TEST_SUITE_P(
    , NodeKinds,
    ::testing::Values(
        Kind{.name = "HealthyRadius0", .judge = healthy, .n = 0},
        Kind{.name = "HealthyRadius6", .judge = healthy, .n = 6},
        Kind{.name = "Healthy2ms", .judge = healthy, .n = 2, .a = 2ms},
        Kind{.name = "EveryAnswerHalfASecondLate", .judge = slow, .a = 500ms},
        Kind{.name = "EveryAnswerThreeSecondsLate", .judge = slow, .a = 3s},
        Kind{.name = "EveryAnswerTwelveSecondsLate", .judge = silent_answers, .a = 12s},
        Kind{.name = "OneRequestHeld15s",
             .judge = one_held,
             .fault = R"({"hold_request":{"ms":15000,"method":"state_queryStorageAt","times":1}})",
             .a = 15s},
        Kind{.name = "FlapsUp1sDown1s", .judge = flapping, .a = 1s, .b = 1s},
        Kind{.name = "FlapsUp3sDown1s", .judge = flapping, .a = 3s, .b = 1s},
        Kind{.name = "FlapsUp10sDown1s", .judge = flapping, .a = 10s, .b = 1s},
        Kind{.name = "RefusesForTwoMinutes", .judge = refusing, .a = 120s},
        Kind{.name = "AnswersPingsOnly", .judge = answering_nothing, .fault = R"({"swallow_requests":true})"},
        Kind{.name = "StreamsHeadsAnswersNoRequest",
             .judge = answering_nothing,
             .fault = R"({"swallow_requests":{"notifications":true}})",
             .a = 1s},
        Kind{.name = "SilentSpellHealed1sIn", .judge = healed_in_silence, .a = 1s},
        Kind{.name = "SilentSpellHealed4sIn", .judge = healed_in_silence, .a = 4s},
        Kind{.name = "SilentSpellHealed6sIn", .judge = healed_in_silence, .a = 6s},
        Kind{.name = "SilentSpellHealed9sIn", .judge = healed_in_silence, .a = 9s},
        Kind{.name = "RpcMethodsAlwaysErrs",
             .judge = side_method_trouble,
             .fault = R"({"methods":{"rpc_methods":{"message":"busy"}}})"},
        Kind{.name = "RpcMethodsHeld15s",
             .judge = side_method_trouble,
             .fault = R"({"hold_request":{"ms":15000,"method":"rpc_methods"}})"},
        Kind{.name = "HangsTheUpgradeAtStartUp", .judge = hung_upgrade_at_start},
        Kind{.name = "HangsTheUpgradeAtRunTime", .judge = hung_upgrade_at_run_time, .a = 10s},
        Kind{.name = "StopsHangingTheUpgradeAfter2s", .judge = hung_upgrade_at_run_time, .a = 2s},
        Kind{.name = "StopsHangingTheUpgradeAfter5s", .judge = hung_upgrade_at_run_time, .a = 5s},
        Kind{.name = "StopsHangingTheUpgradeAfter13s", .judge = hung_upgrade_at_run_time, .a = 13s},
        Kind{.name = "StartsWithTheGateway", .judge = started_late, .a = 0s},
        Kind{.name = "Starts10sAfterTheGateway", .judge = started_late, .a = 10s},
        Kind{.name = "Starts19AndAHalfSecondsAfterTheGateway", .judge = started_late, .a = 19'500ms},
        Kind{.name = "Starts25sAfterTheGateway", .judge = started_late, .a = 25s},
        Kind{.name = "TurnsToAnotherGenesisAndBack", .judge = other_chain},
        Kind{.name = "FinalityFortyBehind", .judge = finality_behind},
        Kind{.name = "NonceMethodLate",
             .judge = nonce_trouble,
             .fault = R"({"latency_ms":{"system_accountNextIndex":35000}})",
             .a = 35s},
        Kind{.name = "NonceMethodErrs",
             .judge = nonce_trouble,
             .fault = R"({"methods":{"system_accountNextIndex":{"message":"nonce busy"}}})"}),
    kind_name);

}  // namespace
}  // namespace vorn::e2e::kinds
