// Ctrl-C while the node is slow or silent: the gateway cancels its chain
// requests, answers what is in flight with its routes' chain errors, writes
// the turns of cancelled submissions, and exits within its time limit; a
// second signal exits at once.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "chain_gateway.hpp"
#include "support/eventually.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kHeartbeat = R"({"agent_id":"7","action":"submit_heartbeat","payload":{}})";
// The gateway's own limit is 2 s; this one only proves that it does not wait
// for what holds it up (20 s and more), with room for a loaded machine.
constexpr auto kExitBound = 12s;
constexpr std::string_view kShutdownInfo = " INFO vorn_standalone_api: shutting down: ";
constexpr std::string_view kDeadlineWarn = " WARN vorn_standalone_api: shutdown took longer than 2000 ms; exiting anyway";

struct Stopped {
  ExitResult exit;
  Clock::duration took{};
};

// Sends `sig` and waits for the exit.
Stopped stop_with(Process& p, int sig = SIGINT) {
  const auto start = Clock::now();
  p.signal(sig);
  Stopped s;
  s.exit = p.wait_exit();
  s.took = Clock::now() - start;
  return s;
}

std::size_t lines_starting(const Process& p, std::string_view prefix) {
  std::size_t n = 0;
  for (const std::string& l : log_lines(p)) n += l.starts_with(prefix) ? 1 : 0;
  return n;
}

// A request on its own thread, answered whenever the gateway answers it.
std::future<HttpResponse> in_flight(const LiveGateway& gw, Request r) {
  r.wait = kWait;
  return std::async(std::launch::async, [&gw, r] { return gw.call(r); });
}

bool node_got(FakeNode& node, std::string_view method) {
  for (const std::string& m : node.request_methods()) {
    if (m == method) return true;
  }
  return false;
}

// A read waiting on the node, however the node keeps it waiting, ends in the
// snapshot route's answer for a failed chain read; the stop is the orderly
// one, not the time limit.
TEST(E2eShutdown, ASnapshotInFlightIsAnsweredAndTheGatewayExitsAtOnce) {
  struct Case {
    const char* name;
    const Flavour* flavour;
    bool silence;  // else the node's state reads take 20 s
  };
  for (const Case& c : {Case{"slow native", &kNative, false}, Case{"slow frontier", &kFrontier, false},
                        Case{"silent native", &kNative, true}}) {
    SCOPED_TRACE(c.name);
    ChainGateway chain(*c.flavour, world_of(*c.flavour));
    ASSERT_TRUE(chain.ok());
    chain.node().control("POST", "/control/requests");
    if (c.silence) {
      chain.node().control("POST", "/control/silence");
    } else {
      chain.fault(R"({"latency_ms":{"state_getStorage":20000,"state_queryStorageAt":20000}})");
    }
    auto answer = in_flight(chain.gw(), get("/v1/agents/7"));
    if (c.silence) {
      // A silent node logs nothing; the read has gone out once the gateway
      // is still waiting a moment later.
      ASSERT_EQ(answer.wait_for(500ms), std::future_status::timeout) << "answered before the stop";
    } else {
      ASSERT_TRUE(testing::eventually(
          [&] { return node_got(chain.node(), "state_queryStorageAt") || node_got(chain.node(), "state_getStorage"); },
          kWait, 20ms));
      ASSERT_EQ(answer.wait_for(200ms), std::future_status::timeout) << "answered before the stop";
    }

    const Stopped s = stop_with(chain.gw().process());
    EXPECT_TRUE(s.exit.exited && s.exit.code == 0) << describe(s.exit);
    EXPECT_LT(s.took, kExitBound);
    const HttpResponse r = answer.get();
    EXPECT_EQ(r.status, 502) << r.body;
    const json::Value body = parse_or_fail(r.body);
    EXPECT_EQ(text_at(body, {"code"}), "CHAIN_READ_FAILED") << r.body;
    EXPECT_TRUE(text_at(body, {"message"}).starts_with("chain read failed: ")) << r.body;
    EXPECT_EQ(lines_starting(chain.gw().process(), kShutdownInfo), 1u) << chain.gw().process().out();
    EXPECT_EQ(lines_starting(chain.gw().process(), kDeadlineWarn), 0u) << chain.gw().process().out();
    EXPECT_EQ(chain.gw().process().err(), "");
  }
}

// A transaction in a block that is never finalized: the watch is cancelled,
// the submission answers the submit route's failure, and its turn, with the
// transaction's hash, is in the memory file when the process has ended.
TEST(E2eShutdown, ASubmissionWaitingForFinalityIsCancelledAndLeavesItsTurn) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  const std::size_t turns_before = chain.gw().turn_lines().size();
  chain.fault(R"({"submit_outcome":{"outcome":"never_finalize"}})");
  auto answer = in_flight(chain.gw(), post("/v1/agents/7/submit", kHeartbeat, false));
  // Handed over and watched: the node holds the watch of a transaction in
  // a block it never finalizes.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const json::Value state = chain.node().control("GET", "/control/state");
        return chain.extrinsics().size() == 1 && text_at(state, {"subscriptions", "extrinsic"}) == "1";
      },
      kWait, 20ms));
  const json::Value tx = chain.last_extrinsic();
  ASSERT_EQ(text_at(tx, {"verdict"}), "applied") << json::to_compact(tx);  // in the best block only
  ASSERT_EQ(answer.wait_for(200ms), std::future_status::timeout) << "answered before the stop";

  const Stopped s = stop_with(chain.gw().process());
  EXPECT_TRUE(s.exit.exited && s.exit.code == 0) << describe(s.exit);
  EXPECT_LT(s.took, kExitBound);
  const HttpResponse r = answer.get();
  EXPECT_EQ(r.status, 502) << r.body;
  const json::Value body = parse_or_fail(r.body);
  EXPECT_EQ(text_at(body, {"code"}), "CHAIN_SUBMIT_FAILED") << r.body;
  const std::string message = text_at(body, {"message"});
  EXPECT_TRUE(message.starts_with("chain submit failed: ")) << r.body;
  // The answer says the transaction was handed over and may still land.
  std::string hash = text_at(tx, {"hash"});
  if (hash.starts_with("0x")) hash.erase(0, 2);
  const std::uint64_t last_block = tx.find("era")->find("birth_block")->as_u64().value_or(0) + 32;
  EXPECT_TRUE(message.ends_with("; the fate of transaction " + hash + " is unknown: it may still be included up to block " +
                                std::to_string(last_block)))
      << r.body;

  const std::vector<json::Value> turns = chain.gw().turn_lines();
  ASSERT_EQ(turns.size(), turns_before + 1);
  const json::Value& turn = turns.back();
  EXPECT_EQ(text_at(turn, {"op"}), "submit");
  EXPECT_EQ(text_at(turn, {"http_error"}), message) << json::to_compact(turn);
  EXPECT_EQ(text_at(turn, {"detail", "tx_hash"}), hash) << json::to_compact(turn);
  EXPECT_EQ(lines_starting(chain.gw().process(), kDeadlineWarn), 0u) << chain.gw().process().out();
}

// What no cancellation reaches: a call to the node's HTTP side waiting on
// the blocking pool, and a client that never finishes its request head.
struct Stall {
  const char* name;
  bool chain;                 // on the test node, else on the memory backend
  std::string_view running;   // what the time limit's WARN names
};

constexpr Stall kStalls[] = {
    {"a forwarded EVM call to a slow node", true, "still_running=\"1 connection, answering POST /v1/chain/evm/jsonrpc\""},
    {"an unfinished request head", false, "still_running=\"1 connection\""},
};

// A gateway held in its drain by `stall`, stopped by the caller. The
// stalled request has a connection of its own, never answered.
class Stalled {
 public:
  explicit Stalled(const Stall& stall) {
    std::uint16_t port = 0;
    if (stall.chain) {
      chain_ = std::make_unique<ChainGateway>(kNative, world_of(kNative));
      if (!chain_->ok()) return;
      chain_->fault(R"({"latency_ms":{"eth_getBalance":20000}})");
      port = chain_->gw().port();
    } else {
      memory_ = std::make_unique<LiveGateway>();
      memory_->start();
      port = memory_->port();
    }
    if (port == 0) return;
    client_ = std::make_unique<HttpClient>("127.0.0.1", port);
    if (!client_->ok()) return;
    if (stall.chain) {
      const std::string call = std::string(R"({"jsonrpc":"2.0","id":1,"method":"eth_getBalance","params":[")") +
                               kNative.evm_address + R"(","latest"]})";
      ok_ = client_->send("POST /v1/chain/evm/jsonrpc HTTP/1.1\r\nHost: 127.0.0.1\r\nx-vorn-local-agent: 1\r\n"
                          "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(call.size()) + "\r\n\r\n" + call) &&
            testing::eventually([&] { return node_got(chain_->node(), "eth_getBalance"); }, kWait, 20ms);
    } else {
      // The stop must find the head begun: the gateway has read its first bytes.
      ok_ = client_->send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n") &&
            testing::eventually([&] { return client_->server_read_all(); }, kWait, 5ms);
    }
  }
  bool ok() const { return ok_; }
  Process& process() { return chain_ ? chain_->gw().process() : memory_->process(); }
  HttpClient& client() { return *client_; }

 private:
  std::unique_ptr<ChainGateway> chain_;
  std::unique_ptr<LiveGateway> memory_;
  std::unique_ptr<HttpClient> client_;
  bool ok_ = false;
};

TEST(E2eShutdown, TheTimeLimitEndsADrainThatDoesNotEndAndSaysWhatWasRunning) {
  for (const Stall& stall : kStalls) {
    SCOPED_TRACE(stall.name);
    Stalled g(stall);
    ASSERT_TRUE(g.ok());
    const Stopped s = stop_with(g.process());
    EXPECT_TRUE(s.exit.exited && s.exit.code == 0) << describe(s.exit);
    EXPECT_LT(s.took, kExitBound);
    std::vector<std::string> warned;
    for (const std::string& l : log_lines(g.process())) {
      if (l.starts_with(kDeadlineWarn)) warned.push_back(l);
    }
    ASSERT_EQ(warned.size(), 1u) << g.process().out();
    EXPECT_NE(warned[0].find(stall.running), std::string::npos) << warned[0];
    EXPECT_EQ(lines_starting(g.process(), kShutdownInfo), 1u) << g.process().out();
    // Nothing could answer it in time: it ends with the process.
    EXPECT_TRUE(g.client().closed_by_peer(1s));
  }
}

// The second signal does not wait for the time limit: no WARN of the limit.
TEST(E2eShutdown, ASecondSignalDuringTheDrainExitsAtOnce) {
  for (const Stall& stall : kStalls) {
    SCOPED_TRACE(stall.name);
    Stalled g(stall);
    ASSERT_TRUE(g.ok());
    g.process().signal(SIGINT);
    ASSERT_TRUE(g.process().wait_for_line("shutting down: "));
    EXPECT_TRUE(g.process().still_running_after(200ms)) << "the drain ended by itself";
    const Stopped s = stop_with(g.process(), SIGTERM);
    EXPECT_TRUE(s.exit.exited && s.exit.code == 0) << describe(s.exit);
    EXPECT_LT(s.took, kExitBound);
    EXPECT_EQ(lines_starting(g.process(), kDeadlineWarn), 0u) << g.process().out();
  }
}

}  // namespace
}  // namespace vorn::e2e
