// The gateway's link to the node under faults of the link itself: one
// request the node leaves unanswered (or answers in a frame no one can
// match), a node that closes every connection at once or after one answer,
// a long outage, and a node silent on rpc_methods or erring on it once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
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

std::uint64_t number_at(const json::Value& v, std::string_view key) {
  const json::Value* n = v.find(key);
  return n != nullptr ? n->as_u64().value_or(0) : 0;
}

std::uint64_t state_number(FakeNode& node, std::string_view key) {
  return number_at(node.control("GET", "/control/state"), key);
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
  // The stream passes over the first block; the message watcher asks its
  // hash, which is never answered usably.
  chain.node().post("/control/blocks", blocks_body({block_with({}, false), block_with({})}));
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

// Readers hammering the gateway for `length` while the node misbehaves: how
// many reads, how many failed, the longest.
struct Hammered {
  int reads = 0;
  int failed = 0;
  long long longest_ms = 0;
};

Hammered hammer(ChainGateway& chain, int readers, std::chrono::milliseconds length) {
  std::atomic<long long> longest_ms{0};
  std::atomic<int> reads{0}, failed{0};
  const auto until = Clock::now() + length;
  std::vector<std::thread> clients;
  for (int i = 0; i < readers; ++i) {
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
  return {reads.load(), failed.load(), longest_ms.load()};
}

// The chain target's lines at `level` (" WARN ", " INFO ") that begin with
// `text`.
std::size_t link_lines(ChainGateway& chain, std::string_view level, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& line : chain.gw().log(text)) {
    if (line.starts_with(std::string(level) + "vorn_standalone_api::upstream::chain: " + text)) ++n;
  }
  return n;
}

// The link's own WARNs about `node`: its connection lost, or attempts failed.
std::size_t link_warnings(ChainGateway& chain, const std::string& node) {
  return link_lines(chain, " WARN ", "the connection to " + node) + link_lines(chain, " WARN ", "reconnecting to " + node);
}

// A node that accepts every connection and closes it at once, or after its
// first answer, is asked again at a growing pause shared by every caller:
// reads fail fast with the cause meanwhile, the log says so once (a WARN
// only where attempts fail: connections that end before answering), and the
// node is taken back when it serves again.
TEST(E2eChainLink, ANodeClosingEveryConnectionIsRetriedAtAPace) {
  struct Case {
    const char* name;
    const char* fault;
    const char* clear;
    std::chrono::milliseconds length;
    bool attempts_fail;
  };
  for (const Case c : {Case{"at once", R"({"close_connections":true})", R"({"close_connections":null})", 5s, true},
                       Case{"after one answer", R"({"close_after_answers":1})", R"({"close_after_answers":null})",
                            10s, false}}) {
    SCOPED_TRACE(c.name);
    ChainGateway chain(kNative, world_of(kNative));
    ASSERT_TRUE(chain.ok());
    chain.fault(c.fault);
    const std::uint64_t opened = state_number(chain.node(), "connections_opened");
    const std::size_t lines_before = chain.gw().log("").size();
    chain.node().control("POST", "/control/disconnect");

    const auto started = Clock::now();
    const Hammered h = hammer(chain, 20, c.length);
    const std::uint64_t attempts = state_number(chain.node(), "connections_opened") - opened;
    const std::size_t lines = chain.gw().log("").size() - lines_before;
    // About one new connection a second after a burst of two, however the
    // last one ended, over the whole time the readers ran (their last reads
    // outlast the length on a loaded machine). Unpaced, this made 231.
    const auto ran = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count() + 1;
    EXPECT_GE(attempts, 2u);
    EXPECT_LE(attempts, std::max<std::uint64_t>(20u, 3u + static_cast<std::uint64_t>(ran))) << "in " << ran << " s";
    // No line per read: the link's own lines are counted exactly below, and
    // the follower's resubscriptions are paced (two lines each, a second
    // apart at the least) over however long the readers ran.
    EXPECT_LE(lines, std::max<std::size_t>(20u, 2u * static_cast<std::size_t>(ran))) << chain.gw().process().out();
    EXPECT_LT(h.longest_ms, 35'000);
    EXPECT_GT(h.failed, 0);
    EXPECT_GT(h.reads, 40);  // failing fast, not waiting on each other
    const std::string node = chain.node().ws_url();
    // The connection that served and ended is told at INFO; failed attempts
    // at WARN, once within the minute.
    EXPECT_EQ(link_lines(chain, " INFO ", "the connection to " + node + " ended"), 1u);
    EXPECT_EQ(chain.gw().log("the connection to " + node + " ended").size(), 1u);
    EXPECT_EQ(link_lines(chain, " WARN ", "reconnecting to " + node + " failed"), c.attempts_fail ? 1u : 0u);
    EXPECT_EQ(link_warnings(chain, node), c.attempts_fail ? 1u : 0u) << chain.gw().process().out();
    EXPECT_EQ(chain.gw().log("is back").size(), 0u);

    chain.fault(c.clear);
    const std::string back = chain.gw().poll(
        "/v1/agents/7", [](const std::string& body) { return body.find("\"current_block\"") != std::string::npos; },
        40s);
    EXPECT_NE(back.find("\"current_block\""), std::string::npos) << back;
    if (c.attempts_fail) {
      EXPECT_TRUE(testing::eventually(
          [&] { return link_lines(chain, " INFO ", "the connection to " + node + " is back") == 1; }, 10s, 20ms));
    } else {
      // No WARN, so no return to tell: a connection is "back" once it has
      // lived 3 s, and this one is given 5 s.
      std::this_thread::sleep_for(5s);
      EXPECT_EQ(chain.gw().log("is back").size(), 0u);
    }
  }
}

// A node that ends its connections while it answers what it is asked: one
// that closes each after N answers, as a rate-limited endpoint does, or one
// that is up and down in turn. Agents read snapshots all along; what they
// read while the node answers is served, and each that is not says why. A
// node that only ends connections after serving them is no failure: the
// log tells it at INFO, once a minute at most.
struct Recycling {
  const char* name;
  const char* fault;
  int readers;
  std::chrono::milliseconds every;   // between one reader's reads
  std::chrono::milliseconds length;
  std::chrono::milliseconds blocks;  // a new finalized block this often; 0: none
  std::chrono::milliseconds up, down;  // of a flapping node; 0: never down
  int served_percent;                // at least, of the reads made while it is up
  std::chrono::milliseconds held{40'000};  // no read takes longer
};

void PrintTo(const Recycling& c, std::ostream* os) { *os << c.name; }

class E2eChainLinkRecycling : public ::testing::TestWithParam<Recycling> {};

TEST_P(E2eChainLinkRecycling, SlowReadsMadeWhileTheNodeAnswersAreServed) {
  const Recycling& c = GetParam();
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  const std::uint64_t opened = state_number(chain.node(), "connections_opened");
  if (c.blocks.count() > 0) {
    chain.node().control("POST", "/control/auto", R"({"interval_ms":)" + std::to_string(c.blocks.count()) + "}");
  }
  chain.fault(c.fault);
  const auto since = Clock::now();
  // Whether the node is up at `at`: a flap begins up when it is set.
  const auto up_at = [&](Clock::time_point at) {
    if (c.down.count() == 0) return true;
    const auto into = std::chrono::duration_cast<std::chrono::milliseconds>(at - since) % (c.up + c.down);
    return into < c.up;
  };
  std::atomic<int> made{0}, served{0};
  std::atomic<long long> longest_ms{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> agents;
  for (int i = 0; i < c.readers; ++i) {
    agents.emplace_back([&, i] {
      // Spread over one pause, so that the readers do not march in step.
      for (auto at = since + c.every * i / c.readers; at < since + c.length; at += c.every) {
        std::this_thread::sleep_until(at);
        Request r = get("/v1/agents/7");
        r.wait = 40s;
        const auto start = Clock::now();
        const HttpResponse got = chain.gw().call(r);
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        for (long long seen = longest_ms.load(); ms > seen && !longest_ms.compare_exchange_weak(seen, ms);) {
        }
        if (!up_at(start)) continue;
        ++made;
        if (got.status == 200) {
          ++served;
        } else {
          std::lock_guard lock(failures_mutex);
          failures.push_back(std::to_string((start - since) / 1ms) + " ms: " + got.body);
        }
        if (Clock::now() > at + c.every) at = Clock::now() - c.every;  // a late read starts the next at once
      }
    });
  }
  for (auto& a : agents) a.join();
  chain.node().control("POST", "/control/auto", R"({"interval_ms":0})");
  std::string why;
  for (const std::string& f : failures) why += f + "\n";
  ASSERT_GT(made.load(), 0);
  EXPECT_GE(served.load() * 100, made.load() * c.served_percent) << served << " of " << made << " served\n" << why;
  EXPECT_LE(longest_ms.load(), c.held.count()) << why;
  // Each failed read names its cause past the step ("anchor to current
  // block"): the connection's end, or the link down. A node that only ends
  // connections it served is never called unreachable.
  for (const std::string& f : failures) {
    const bool cause = f.find("is unreachable: ") != std::string::npos || f.find("JSON-RPC ") != std::string::npos;
    EXPECT_TRUE(cause) << f;
    if (c.down.count() == 0) {
      EXPECT_EQ(f.find("unreachable"), std::string::npos) << f;
    }
  }
  const std::string node = chain.node().ws_url();
  const std::size_t minutes = static_cast<std::size_t>(c.length / 60s) + 1;
  EXPECT_LE(link_lines(chain, " INFO ", "the connection to " + node + " ended"), minutes);
  if (c.down.count() == 0) {
    EXPECT_EQ(link_warnings(chain, node), 0u) << chain.gw().process().out();
  }
  // Still paced: about one connection a second at most, but for those that
  // served a full share (eight answers) before they ended.
  const std::uint64_t connections = state_number(chain.node(), "connections_opened") - opened;
  const json::Value log = chain.node().control("GET", "/control/requests");
  const json::Value* asked = log.find("requests");
  const std::uint64_t full_shares = asked != nullptr && asked->is_array() ? asked->as_array().size() / 8 : 0;
  EXPECT_LE(connections, std::max<std::uint64_t>(c.length / 1s, full_shares) + 5) << chain.gw().process().out();
}

INSTANTIATE_TEST_SUITE_P(
    , E2eChainLinkRecycling,
    ::testing::Values(
        // One snapshot a second for 30 s, a block every 3 s: 28 of 30 at least.
        Recycling{"CloseAfterTenAnswers", R"({"close_after_answers":10})", 1, 1s, 30s, 3s, 0ms, 0ms, 93},
        Recycling{"CloseAfterTwentyAnswers", R"({"close_after_answers":20})", 8, 100ms, 15s, 3s, 0ms, 0ms, 90},
        // A connection that served its ten answers is replaced at once: no
        // read is held for long, and nearly all are served, also with a
        // block every half second.
        Recycling{"CloseAfterTenAnswersEightReaders", R"({"close_after_answers":10})", 8, 100ms, 15s, 3s, 0ms, 0ms, 95,
                  3'000ms},
        Recycling{"CloseAfterTenAnswersFastBlocks", R"({"close_after_answers":10})", 1, 30ms, 12s, 500ms, 0ms, 0ms,
                  100, 3'000ms},
        Recycling{"UpThreeSecondsDownOne", R"({"flap":{"up_ms":3000,"down_ms":1000}})", 2, 250ms, 40s, 0ms, 3s, 1s,
                  90}),
    [](const auto& info) { return std::string(info.param.name); });

std::uint64_t number_of(const std::string& body, std::string_view key) {
  auto v = json::parse(body);
  const json::Value* n = v ? v->find(key) : nullptr;
  return n != nullptr ? n->as_u64().value_or(0) : 0;
}

// A node gone for 45 s, an agent reading once a second: the failed reads say
// why, and the gateway is back within seconds of the node, reads following
// its new blocks at once.
TEST(E2eChainLink, AfterALongOutageTheGatewayIsBackWithinSecondsOfTheNode) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  const std::string node = chain.node().ws_url();
  chain.node().control("POST", "/control/restart", R"({"down_ms":45000})");
  const auto returns = Clock::now() + 45s;
  // Finalized while the gateway is away.
  chain.node().post("/control/blocks", blocks_body({block_with({}), block_with({})}));

  std::vector<std::string> refusals;
  std::optional<Clock::time_point> first_ok;
  for (auto at = Clock::now(); !first_ok && at < returns + 20s; at += 1s) {
    std::this_thread::sleep_until(at);
    const HttpResponse r = chain.gw().call(get("/v1/agents/7"));
    if (r.status == 200) {
      first_ok = Clock::now();
    } else {
      refusals.push_back(r.body);
    }
  }
  ASSERT_TRUE(first_ok);
  // A read each second, and the gateway tries the node every 2 s at most: the
  // read after that comes within 3 s.
  EXPECT_LT(*first_ok - returns, 3s);
  ASSERT_GE(refusals.size(), 40u);
  const std::string cause =
      "chain read failed: anchor to current block: the node at " + node + " is unreachable: ";
  for (const std::string& body : refusals) {
    EXPECT_NE(body.find(cause), std::string::npos) << body;
  }

  // A block after the return reaches reads through the head subscription,
  // taken again as soon as the link was.
  const std::uint64_t newest = number_at(chain.node().post("/control/blocks", blocks_body({block_with({})})), "finalized");
  EXPECT_TRUE(testing::eventually(
      [&] { return number_of(chain.gw().call(get("/v1/agents/7")).body, "current_block") == newest; },
      std::chrono::duration_cast<std::chrono::milliseconds>(returns + 5s - Clock::now()), 20ms))
      << "node at " << newest;
  // The connection that ended had served: INFO; the refused attempts: one
  // WARN within the minute.
  EXPECT_EQ(link_lines(chain, " INFO ", "the connection to " + node + " ended"), 1u);
  EXPECT_EQ(link_lines(chain, " WARN ", "reconnecting to " + node + " failed"), 1u);
  EXPECT_EQ(link_warnings(chain, node), 1u) << chain.gw().process().out();
  EXPECT_TRUE(testing::eventually([&] { return chain.gw().log("the connection to " + node + " is back").size() == 1; },
                                  10s, 20ms));
}

// A node that never answers rpc_methods holds no read: the first waits on it
// a moment at most, far within its own bound, and the reads go on batched
// as on a node that lists the batch read; it is asked once while its bound
// runs, not at each read.
TEST(E2eChainLink, ANodeSilentOnRpcMethodsHoldsNoRead) {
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
  // A read's own bound for waiting on the link is 2 s; rpc_methods held it
  // 3 s before.
  for (const auto t : took) EXPECT_LT(t, 2s);
  EXPECT_EQ(requests_of(chain.node(), "rpc_methods", conn), 1u);
  EXPECT_GE(requests_of(chain.node(), "state_queryStorageAt", conn), 1u);
  EXPECT_EQ(state_number(chain.node(), "connections_opened"), conn);
  const HttpResponse moved = chain.submit(kMoveEast);
  EXPECT_EQ(text_at(parse_or_fail(moved.body), {"accepted"}), "true") << moved.body;
  EXPECT_EQ(requests_of(chain.node(), "rpc_methods", conn), 1u);
}

struct Asked {
  std::string method;
  std::string at;  // the block a storage read names
};

// The node's requests since the last look, the message watcher's read of
// each block's events left out; the log is cleared.
std::vector<Asked> requests_since(FakeNode& node) {
  // System.Events, read at every block by the message watcher.
  static constexpr std::string_view kEventsKey = "0x26aa394eea5630e07c48ae0c9558cef780d41e5e16056765bc8461851072c9d7";
  const json::Value log = node.control("GET", "/control/requests");
  node.control("POST", "/control/requests");
  std::vector<Asked> out;
  for (const json::Value& r : log.find("requests")->as_array()) {
    Asked a{member_text(r, "method"), {}};
    const json::Value* params = r.find("params");
    const json::Array none;
    const json::Array& p = params != nullptr && params->is_array() ? params->as_array() : none;
    if (a.method == "state_getStorage" && !p.empty() && p[0].is_string() && p[0].as_string() == kEventsKey) continue;
    if ((a.method == "state_getStorage" || a.method == "state_queryStorageAt") && p.size() > 1 && p[1].is_string()) {
      a.at = p[1].as_string();
    }
    out.push_back(std::move(a));
  }
  return out;
}

// One error answer to rpc_methods (a node busy for a moment) is asked again
// after a short pause: it does not make every later snapshot on the
// connection read key by key (37 requests in place of 5).
TEST(E2eChainLink, AnRpcMethodsErrorIsAskedAgain) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  chain.fault(R"({"methods":{"rpc_methods":{"times":1,"message":"busy"}}})");
  const std::uint64_t conn = state_number(chain.node(), "connections_opened") + 1;
  chain.node().control("POST", "/control/disconnect");
  ASSERT_TRUE(testing::eventually([&] { return state_number(chain.node(), "connections_opened") == conn; }, kWait, 20ms));
  // The read that meets the error.
  EXPECT_EQ(chain.gw().call(get("/v1/agents/7")).status, 200);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("cold snapshot " + std::to_string(i + 1));
    const json::Value made = chain.node().post("/control/blocks", blocks_body({block_with({})}));
    const std::string hash = made.find("blocks")->as_array().at(0).find("hash")->as_string();
    // Until the gateway reads at the new block: a watch of a cell far from
    // the agent's snapshot says so through the block its read names.
    ASSERT_TRUE(testing::eventually(
        [&] {
          requests_since(chain.node());
          EXPECT_EQ(chain.gw().call(get("/v1/world/watch?x=60&y=60&radius=0")).status, 200);
          for (const Asked& a : requests_since(chain.node())) {
            if (a.at == hash) return true;
          }
          return false;
        },
        kWait, 20ms));
    const HttpResponse r = chain.gw().call(get("/v1/agents/7"));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::vector<Asked> asked = requests_since(chain.node());
    std::string list;
    for (const Asked& a : asked) list += a.method + " ";
    EXPECT_LE(asked.size(), 6u) << list;
  }
  EXPECT_EQ(state_number(chain.node(), "connections_opened"), conn);
}

// A node that answers WebSocket pings but no request and sends nothing (a
// hung node process, a proxy in front of a dead one): the link is lost after
// about 10 s of silence. Reads then answer 502 saying so, and none is served
// at the old block once the node has not confirmed it for that long; a new
// connection is tried, and reads are served again as soon as the node is.
TEST(E2eChainLink, ALinkThatAnswersPingsButNoRequestIsReplaced) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  const std::string node = chain.node().ws_url();
  ASSERT_EQ(chain.gw().call(get("/v1/agents/7")).status, 200);
  const std::uint64_t opened = state_number(chain.node(), "connections_opened");
  chain.fault(R"({"swallow_requests":true})");
  const auto silenced = Clock::now();

  struct Read {
    Clock::duration started;  // after the silence began
    int status = 0;
    std::string body;
  };
  std::vector<Read> reads;
  for (int refused = 0; refused < 3 && Clock::now() < silenced + 40s;) {
    Request r = get("/v1/agents/7");
    r.wait = 40s;
    const auto start = Clock::now();
    const HttpResponse got = chain.gw().call(r);
    reads.push_back({start - silenced, got.status, got.body});
    if (got.status != 200) ++refused;
    std::this_thread::sleep_for(100ms);
  }
  std::string seen;
  for (const Read& r : reads) seen += std::to_string(r.started / 1ms) + " ms: " + std::to_string(r.status) + "\n";
  const auto first = std::find_if(reads.begin(), reads.end(), [](const Read& r) { return r.status != 200; });
  ASSERT_NE(first, reads.end()) << seen;
  EXPECT_LT(first->started, 15s) << seen;
  EXPECT_EQ(first->status, 502) << first->body;
  EXPECT_EQ(text_at(parse_or_fail(first->body), {"code"}), "CHAIN_READ_FAILED") << first->body;
  EXPECT_NE(first->body.find("answers no request"), std::string::npos) << first->body;
  for (auto it = first; it != reads.end(); ++it) {
    EXPECT_NE(it->status, 200) << "served at an unconfirmed block after " << it->started / 1ms << " ms";
  }
  // The node's last word came at the latest when the silence began.
  for (const Read& r : reads) {
    if (r.status == 200) {
      EXPECT_LT(r.started, 11s) << seen;
    }
  }
  EXPECT_TRUE(testing::eventually([&] { return state_number(chain.node(), "connections_opened") > opened; }, 20s, 20ms));
  EXPECT_GE(link_lines(chain, " WARN ", "the connection to " + node + " answers no request"), 1u)
      << chain.gw().process().out();

  chain.fault(R"({"swallow_requests":null})");
  const auto returned = Clock::now();
  std::optional<Clock::duration> served;
  while (!served && Clock::now() < returned + 30s) {
    Request r = get("/v1/agents/7");
    r.wait = 40s;
    if (chain.gw().call(r).status == 200) served = Clock::now() - returned;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(served);
  // The link tries again every 2 s at most; the rest is slack for a loaded machine.
  EXPECT_LT(*served, 3s) << *served / 1ms << " ms";
  // And it follows the node's new blocks again.
  const std::uint64_t newest = number_at(chain.node().post("/control/blocks", blocks_body({block_with({})})), "finalized");
  EXPECT_TRUE(testing::eventually(
      [&] { return number_of(chain.gw().call(get("/v1/agents/7")).body, "current_block") == newest; }, 15s, 50ms));
}

// A slow request on a connection whose other answers keep coming is its
// own affair: the node holds the runtime version of an upgrade's block for
// 12 s, past the silence bound, while it answers the rest; the connection
// stays.
TEST(E2eChainLink, AConnectionThatKeepsAnsweringIsNotEndedForASlowRequest) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  const std::uint64_t opened = state_number(chain.node(), "connections_opened");
  chain.fault(R"({"latency_ms":{"state_getRuntimeVersion":12000}})");
  // The follower reads the upgrade block's runtime version: held 12 s.
  chain.node().post("/control/upgrade", *json::parse(R"({"spec_version":101})"));
  const auto until = Clock::now() + 14s;
  while (Clock::now() < until) {
    EXPECT_EQ(chain.gw().call(get("/v1/world/watch?x=1&y=1&radius=0")).status, 200);
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(state_number(chain.node(), "connections_opened"), opened);
  EXPECT_EQ(chain.gw().log("the connection to").size(), 0u) << chain.gw().process().out();
}

// A gateway started before its node serves: the refused first connection is
// tried again on the link's schedule, and the gateway starts and serves once
// the node listens, 2 s after the gateway began to connect (however slow it
// was to start).
TEST(E2eChainLink, AGatewayStartedBeforeItsNodeServesStartsAndServes) {
  auto refusing = std::make_unique<RefusingPort>();
  const std::uint16_t port = refusing->port();
  std::unique_ptr<FakeNode> node;
  LiveGateway gw;
  gw.start_with(chain_args(kNative, "ws://127.0.0.1:" + std::to_string(port)),
                {{"VORN_SIGNER_URI", std::string(kNative.signer_uri)}}, "127.0.0.1",
                std::string("vorn-local:") + kNative.evm_address + ":mirk-world-box", [&](Process& p) {
                  ASSERT_TRUE(testing::eventually([&] { return !p.lines_with("connecting to ").empty(); }, 120s, 20ms));
                  std::this_thread::sleep_for(2s);
                  refusing.reset();
                  node = std::make_unique<FakeNode>(world_of(kNative), port);
                });
  ASSERT_TRUE(node && node->ok());
  ASSERT_NE(gw.port(), 0);
  EXPECT_EQ(gw.call(get("/v1/agents/7")).status, 200);
  EXPECT_EQ(gw.log("does not serve yet; trying again").size(), 1u) << gw.process().out();
}

}  // namespace
}  // namespace vorn::e2e
