// A transaction the node took is judged by the chain, not by the reads and
// the connection that followed it: a read of its block that fails for a
// while, a connection closed before finality was reported, a status that
// leaves its fate open, a wait that runs out before it lands, after which it
// is still followed, and another chain served meanwhile.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "chain/fate_search.hpp"
#include "chain_gateway.hpp"
#include "chain_runtime.hpp"
#include "support/eventually.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHeartbeat = R"({"agent_id":"7","action":"submit_heartbeat","payload":{}})";
constexpr const char* kMoveEast = R"({"agent_id":"7","action":"move","payload":{"direction":"e"}})";
constexpr const char* kMoveWest = R"({"agent_id":"7","action":"move","payload":{"direction":"w"}})";
constexpr const char* kFailedWith = "The transaction failed with the following dispatch error: ";

std::uint64_t number_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (std::string_view key : path) {
    at = at->is_object() ? at->find(key) : nullptr;
    if (at == nullptr) return 0;
  }
  return at->as_u64().value_or(0);
}

std::string without_0x(std::string s) { return s.starts_with("0x") ? s.substr(2) : s; }

// A submission on its own thread, answered whenever the gateway answers it.
std::future<HttpResponse> submitting(ChainGateway& chain, const char* body) {
  Request r = post("/v1/agents/7/submit", body, false);
  r.wait = 90s;
  return std::async(std::launch::async, [&chain, r] { return chain.gw().call(r); });
}

// Once the node has put the `count`th transaction in a block (finalized or
// not): that transaction.
json::Value in_a_block(ChainGateway& chain, std::size_t count) {
  json::Value tx;
  const bool made = testing::eventually(
      [&] {
        const auto all = chain.extrinsics();
        if (all.size() < count) return false;
        tx = all[count - 1];
        return tx.find("block") != nullptr && tx.find("block")->is_object();
      },
      kWait, 20ms);
  EXPECT_TRUE(made) << json::to_compact(tx);
  return tx;
}

// The gateway's submission lines naming the transaction.
std::vector<std::string> lines_of(ChainGateway& chain, const std::string& hash) {
  return chain.gw().log(" tx_hash=" + without_0x(hash) + " ");
}

std::size_t with_outcome(const std::vector<std::string>& lines, const std::string& outcome) {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(" outcome=" + outcome + " ") != std::string::npos;
  }));
}

std::string message_of(const HttpResponse& r) { return text_at(parse_or_fail(r.body), {"message"}); }

std::size_t times_sent(ChainGateway& chain, const std::string& hash) {
  std::size_t n = 0;
  for (const json::Value& x : chain.extrinsics()) n += text_at(x, {"hash"}) == hash ? 1 : 0;
  return n;
}

// A read of the transaction's block that fails, once, for a while or for
// good, leaves an applied transaction accepted. (Without the retry, each of
// these answered `accepted: false`.)
TEST(E2eChainFate, AFailedReadOfItsBlockDoesNotTurnAnAppliedTransactionIntoAFailure) {
  struct Case {
    const char* name;
    std::string (*fault)(std::uint64_t block);
    bool clear_after_a_second;  // else the fault stays until the answer
  };
  const Case cases[] = {
      {"the header read fails once",
       [](std::uint64_t n) { return R"({"methods":{"chain_getHeader":{"times":1,"block":)" + std::to_string(n) + "}}}"; },
       false},
      {"the header read fails for good",
       [](std::uint64_t n) { return R"({"methods":{"chain_getHeader":{"block":)" + std::to_string(n) + "}}}"; }, false},
      {"the events read fails for a second",
       [](std::uint64_t n) { return R"({"storage":[{"item":"System.Events","block":)" + std::to_string(n) + "}]}"; },
       true},
  };
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t block = number_at(chain.node().control("GET", "/control/state"), {"best"}) + 1;
    chain.fault(c.fault(block));
    auto answer = submitting(chain, kHeartbeat);
    ++sent;
    if (c.clear_after_a_second) {
      in_a_block(chain, sent);
      std::this_thread::sleep_for(1s);
      chain.node().control("POST", "/control/faults/clear");
    }
    const HttpResponse r = answer.get();
    chain.node().control("POST", "/control/faults/clear");
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value body = parse_or_fail(r.body);
    EXPECT_EQ(text_at(body, {"accepted"}), "true") << r.body;
    EXPECT_EQ(text_at(body, {"reason"}), "finalized") << r.body;
    const json::Value tx = chain.last_extrinsic();
    EXPECT_EQ(text_at(tx, {"verdict"}), "applied");
    EXPECT_EQ(number_at(tx, {"block", "number"}), block);
    EXPECT_EQ(text_at(body, {"tx_hash"}), without_0x(text_at(tx, {"hash"})));
  }
  EXPECT_EQ(chain.extrinsics().size(), sent);
}

// Once finalized, an outcome its chain cannot give for the whole wait is no
// failure: the answer and its line say its fate is unknown, naming its block
// (and the event that does not decode); the log tells how it went once the
// node can say, or why not: at its era's end for events that do not decode,
// long after for a read that keeps failing. (Both answered `accepted: false`
// before; then their line said "status lost", with no end at the era's.)
TEST(E2eChainFate, SlowAnOutcomeUnreadableForTheWholeWaitIsUnknownUntilItCanBeRead) {
  struct Case {
    const char* name;
    const char* fault;
    const char* why;
    int given_up_after;  // blocks after its own (its era is 32 from its birth); 0: readable later
    const char* event;   // the index of the one that does not decode
  };
  constexpr const char* kEventsGone =
      "its block's events could not be read: state_getStorage: JSON-RPC error 4003: Client error: fakenode storage "
      "fault on System.Events";
  constexpr const char* kUndecodable =
      "its block's event at index 1 could not be decoded: decode event 1: decode field event: runtime::RuntimeEvent "
      "has no variant with index 255";
  const Case cases[] = {
      {"its body", R"({"methods":{"chain_getBlock":{"code":-32000,"message":"body gone"}}})",
       "its block's body could not be read: chain_getBlock: JSON-RPC error -32000: body gone", 0, nullptr},
      {"its events", R"({"storage":["System.Events"]})", kEventsGone, 0, nullptr},
      {"its events, for good", R"({"storage":["System.Events"]})", kEventsGone, 70, nullptr},
      {"an event of its block it cannot decode", R"({"undecodable_event":{"times":1}})", kUndecodable, 36, "1"},
  };
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chain.fault(c.fault);
    const HttpResponse r = submitting(chain, kHeartbeat).get();
    const json::Value tx = chain.last_extrinsic();
    const std::string hash = without_0x(text_at(tx, {"hash"}));
    const std::string block = without_0x(text_at(tx, {"block", "hash"}));
    EXPECT_EQ(text_at(tx, {"verdict"}), "applied");
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(message_of(r), "chain submit failed: the fate of transaction " + hash +
                                 " is unknown: its chain finalized it in block " + block + ", but " + c.why);
    const std::string named = c.event ? " undecodable_event=" + std::string(c.event) : "";
    EXPECT_EQ(chain.gw().log(" tx_hash=" + hash + " outcome=unjudged block=" + block + named + " elapsed_ms=").size(), 1u)
        << chain.gw().process().out();
    // Readable from the next block on, or given up on after that many.
    const bool readable = c.given_up_after == 0;
    if (readable) chain.node().control("POST", "/control/faults/clear");
    chain.node().post("/control/blocks", blocks_body(json::Array(readable ? 1 : c.given_up_after, json::object())));
    ASSERT_TRUE(testing::eventually([&] { return with_outcome(lines_of(chain, hash), "landed_late") == 1; }, kWait,
                                    50ms))
        << chain.gw().process().out();
    const std::string late = lines_of(chain, hash).back();
    if (readable) {
      EXPECT_EQ(late.find(" reason="), std::string::npos) << "it ran: " << late;
    } else {
      EXPECT_NE(late.find(" reason=\"its outcome could not be read on its chain: " + std::string(c.why)),
                std::string::npos)
          << late;
    }
    chain.node().control("POST", "/control/faults/clear");
  }
  EXPECT_TRUE(chain.gw().log("outcome=failed").empty());
}

// The node takes a move, and the connection ends before its answer: its
// chain is searched for it within the wait, as for a watch that ended, and
// the answer is its block's verdict; it ran once, and the next submission
// takes the next nonce. Not finalized within the wait, the answer says its
// fate is unknown, with the hash, and the log tells that it landed. (The
// fate-unknown answer came at once, though the move ran 10 ms later.)
TEST(E2eChainFate, SlowAMoveWhoseAnswerWasLostWithItsConnectionIsSearchedForInItsChain) {
  struct Case {
    const char* name;
    const char* fault;   // besides the lost answer
    std::string reason;  // of the answer; none: its fate is unknown
    bool refused;        // in its block
    const char* move;    // east then back west: the world ends east of x 4
  };
  const Case cases[] = {
      {"applied", "{}", "finalized", false, kMoveEast},
      {"refused in its block",
       R"({"dispatch_error":{"times":1,"error":{"Module":{"pallet":"Action","error":"InsufficientEnergy"}}}})",
       std::string(kFailedWith) + "Pallet error: Action::InsufficientEnergy", true, kMoveWest},
      {"not finalized within the wait", R"({"submit_outcome":{"outcome":"never_finalize","times":1}})", "", false,
       kMoveWest},
  };
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chain.fault(c.fault);
    chain.fault(R"({"lose_submit_answer":{"times":1,"close_after_ms":50}})");
    const auto started = std::chrono::steady_clock::now();
    const HttpResponse r = submitting(chain, c.move).get();
    const json::Value tx = chain.last_extrinsic();
    const std::string hash = without_0x(text_at(tx, {"hash"}));
    const json::Value body = parse_or_fail(r.body);
    if (!c.reason.empty()) {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "answered at the end of the wait, not when found";
      EXPECT_EQ(text_at(body, {"accepted"}), c.refused ? "false" : "true") << r.body;
      EXPECT_EQ(text_at(body, {"reason"}), c.reason) << r.body;
      EXPECT_EQ(text_at(body, {"tx_hash"}), hash);
      EXPECT_EQ(with_outcome(lines_of(chain, hash), c.refused ? "failed" : "finalized"), 1u);
    } else {
      EXPECT_EQ(r.status, 502) << r.body;
      const std::string message = message_of(r);
      EXPECT_TRUE(message.starts_with("chain submit failed: submit transaction: author_submitAndWatchExtrinsic: "))
          << message;
      EXPECT_TRUE(message.ends_with("; the fate of transaction " + hash + " is unknown: it may still be included up "
                                    "to block " + std::to_string(number_at(tx, {"era", "birth_block"}) + 32)))
          << message;
      EXPECT_EQ(text_at(chain.gw().turn_lines().back(), {"detail", "tx_hash"}), hash);
      chain.node().control("POST", "/control/finalize", "{}");
      ASSERT_TRUE(testing::eventually([&] { return with_outcome(lines_of(chain, hash), "landed_late") == 1; }, kWait,
                                      50ms))
          << chain.gw().process().out();
      EXPECT_EQ(with_outcome(lines_of(chain, hash), "lost"), 1u);
    }
    EXPECT_EQ(with_outcome(lines_of(chain, hash), "refused"), 0u);
    EXPECT_EQ(text_at(tx, {"verdict"}), c.refused ? "failed" : "applied");
    EXPECT_EQ(times_sent(chain, text_at(tx, {"hash"})), 1u);

    const HttpResponse next = chain.submit(kHeartbeat);
    EXPECT_EQ(text_at(parse_or_fail(next.body), {"reason"}), "finalized") << next.body;
    EXPECT_EQ(number_at(chain.last_extrinsic(), {"nonce"}), number_at(tx, {"nonce"}) + 1);
  }
}

// A move finalized while its block's body is asked slowly; then the node
// behind the URL serves another chain, or is down for longer than the wait.
// Neither is a witness: no answer says it failed, and it is found to have
// landed once its own chain answers again. (Answered `accepted: false`, or
// logged "failed in its block", before.)
TEST(E2eChainFate, SlowAFinalizedMoveIsNeverJudgedByAnotherChainOrALostNode) {
  struct Case {
    const char* name;
    const char* away;  // the restart taking the node from its chain
    const char* back;  // what brings it back, if anything
    const char* move;
  };
  const Case cases[] = {
      {"another genesis", R"({"chain":"other","blocks":2})", R"({"chain":"back"})", kMoveEast},
      {"down for 35 s", R"({"chain":"keep","down_ms":35000})", nullptr, kMoveWest},
  };
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chain.fault(R"({"latency_ms":{"chain_getBlock":1000}})");
    auto answer = submitting(chain, c.move);
    const json::Value tx = in_a_block(chain, ++sent);
    const std::string hash = without_0x(text_at(tx, {"hash"}));
    chain.node().control("POST", "/control/restart", c.away);
    const HttpResponse r = answer.get();
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_NE(message_of(r).find("the fate of transaction " + hash + " is unknown"), std::string::npos) << r.body;
    chain.node().control("POST", "/control/faults/clear");
    if (c.back != nullptr) chain.node().control("POST", "/control/restart", c.back);
    ASSERT_TRUE(testing::eventually(
        [&] {
          // New blocks, until the follow-up has met one on its chain.
          chain.node().post("/control/blocks", blocks_body(json::Array(1, json::object())));
          return with_outcome(lines_of(chain, hash), "landed_late") == 1;
        },
        90s, 2s))
        << chain.gw().process().out();
    EXPECT_EQ(lines_of(chain, hash).back().find(" reason="), std::string::npos) << "it ran";
    EXPECT_EQ(text_at(tx, {"verdict"}), "applied");
  }
  EXPECT_TRUE(chain.gw().log("outcome=failed").empty());
}

// The node closes the connection after taking the transaction and before
// saying it was finalized: the answer is its block's verdict all the same,
// found on the next connection, whether the block was finalized before the
// connection ended or after.
TEST(E2eChainFate, AWatchEndedWithItsConnectionIsAnsweredWithTheTrueVerdict) {
  struct Case {
    const char* name;
    bool finalized_before_close;
    const char* dispatch_error;  // none: applied
  };
  const Case cases[] = {
      {"finalized, then the connection closed", true, nullptr},
      {"the connection closed, then finalized", false, nullptr},
      {"refused in its block, finalized after the close", false,
       R"({"dispatch_error":{"times":1,"error":{"Module":{"pallet":"Action","error":"InsufficientEnergy"}}}})"},
  };
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t opened = number_at(chain.node().control("GET", "/control/state"), {"connections_opened"});
    chain.fault(R"({"submit_outcome":{"outcome":"never_finalize","times":1}})");
    if (c.dispatch_error != nullptr) chain.fault(c.dispatch_error);
    const auto started = std::chrono::steady_clock::now();
    auto answer = submitting(chain, kHeartbeat);
    const json::Value tx = in_a_block(chain, ++sent);
    if (c.finalized_before_close) chain.node().control("POST", "/control/finalize", "{}");
    chain.node().control("POST", "/control/disconnect", "{}");
    if (!c.finalized_before_close) {
      std::this_thread::sleep_for(300ms);
      chain.node().control("POST", "/control/finalize", "{}");
    }
    const HttpResponse r = answer.get();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "answered at the end of the wait, not when found";
    const json::Value body = parse_or_fail(r.body);
    const std::string hash = text_at(tx, {"hash"});
    EXPECT_EQ(text_at(body, {"tx_hash"}), without_0x(hash));
    if (c.dispatch_error == nullptr) {
      EXPECT_EQ(text_at(body, {"accepted"}), "true") << r.body;
      EXPECT_EQ(text_at(body, {"reason"}), "finalized") << r.body;
    } else {
      EXPECT_EQ(text_at(body, {"accepted"}), "false") << r.body;
      EXPECT_EQ(text_at(body, {"reason"}), std::string(kFailedWith) + "Pallet error: Action::InsufficientEnergy");
    }
    EXPECT_EQ(times_sent(chain, hash), 1u);
    EXPECT_GT(number_at(chain.node().control("GET", "/control/state"), {"connections_opened"}), opened);
    // Its turn and line say what the block says.
    const auto lines = chain.gw().log("event=submission.done ");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(" tx_hash=" + without_0x(hash) +
                                (c.dispatch_error == nullptr ? " outcome=finalized " : " outcome=failed ")),
              std::string::npos)
        << lines.back();
  }
}

// Not finalized within the wait: the answer says its fate is unknown, with
// its hash and the last block its era allows; when it lands later, a WARN
// line says so.
TEST(E2eChainFate, SlowATransactionLandingAfterItsAnswerIsLoggedAsLandedLate) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  chain.fault(R"({"submit_outcome":{"outcome":"never_finalize","times":1}})");
  Request req = post("/v1/agents/7/submit", kMoveEast, false);
  req.wait = 90s;
  const HttpResponse r = chain.gw().call(req);
  const json::Value tx = chain.last_extrinsic();
  const std::string hash = without_0x(text_at(tx, {"hash"}));
  const std::uint64_t last_block = number_at(tx, {"era", "birth_block"}) + 32;
  ASSERT_EQ(number_at(tx, {"era", "period"}), 32u) << json::to_compact(tx);
  const std::string message = "chain submit failed: wait for finalized block; the fate of transaction " + hash +
                              " is unknown: it may still be included up to block " + std::to_string(last_block);
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, error_body("CHAIN_SUBMIT_FAILED", message));
  const json::Value turn = chain.gw().turn_lines().back();
  EXPECT_EQ(text_at(turn, {"detail", "tx_hash"}), hash);
  EXPECT_EQ(text_at(turn, {"http_error"}), message);
  EXPECT_TRUE(chain.gw().log("outcome=landed_late").empty());

  chain.node().control("POST", "/control/finalize", "{}");
  ASSERT_TRUE(chain.gw().process().wait_for_line("outcome=landed_late")) << chain.gw().process().out();
  const auto late = chain.gw().log("outcome=landed_late");
  ASSERT_EQ(late.size(), 1u);
  const std::string head = " WARN vorn_standalone_api::submit: transaction landed after its answer "
                           "event=submission.done agent=7 action=move tx_hash=" +
                           hash + " outcome=landed_late elapsed_ms=";
  ASSERT_TRUE(late[0].starts_with(head)) << late[0];
  const std::string elapsed = late[0].substr(head.size());
  EXPECT_FALSE(elapsed.empty());
  EXPECT_EQ(elapsed.find_first_not_of("0123456789"), std::string::npos) << late[0];
  EXPECT_EQ(text_at(tx, {"verdict"}), "applied");

  // The signer goes on with the next nonce.
  const HttpResponse next = chain.submit(kHeartbeat);
  EXPECT_EQ(text_at(parse_or_fail(next.body), {"reason"}), "finalized") << next.body;
}

// A status the gateway cannot read says nothing of the transaction: its
// chain is searched, and the move, applied and finalized, is answered as
// such. (Answered as refused before.)
TEST(E2eChainFate, AStatusOfNoKnownKindLeavesTheVerdictToTheChain) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  chain.fault(R"({"submit_outcome":{"outcome":"unknown_status","times":1}})");
  const HttpResponse r = chain.submit(kMoveEast);
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value body = parse_or_fail(r.body);
  EXPECT_EQ(text_at(body, {"accepted"}), "true") << r.body;
  const json::Value tx = chain.last_extrinsic();
  EXPECT_EQ(text_at(tx, {"verdict"}), "applied");
  EXPECT_EQ(text_at(body, {"tx_hash"}), without_0x(text_at(tx, {"hash"})));
}

// The node gives up on the block holding the transaction, which is
// finalized 3 s later: the move ran, and the answer says so. (A plain
// failure before.)
TEST(E2eChainFate, ABlockThatMissedFinalityIsFollowedWithinTheWait) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  chain.fault(R"({"submit_outcome":{"outcome":"finality_timeout","times":1}})");
  auto answer = submitting(chain, kMoveEast);
  const json::Value tx = in_a_block(chain, 1);
  std::this_thread::sleep_for(3s);
  chain.node().control("POST", "/control/finalize", "{}");
  const HttpResponse r = answer.get();
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value body = parse_or_fail(r.body);
  EXPECT_EQ(text_at(body, {"accepted"}), "true") << r.body;
  EXPECT_EQ(text_at(body, {"reason"}), "finalized") << r.body;
  EXPECT_EQ(text_at(body, {"tx_hash"}), without_0x(text_at(tx, {"hash"})));
}

// A registration whose block missed finality and is finalized only after the
// answer: the answer says its fate is unknown, and the late line names the
// agent it made.
TEST(E2eChainFate, SlowARegistrationLandingAfterItsAnswerIsLoggedWithItsAgent) {
  ChainGateway chain(kNative, unregistered(world_of(kNative), 12));
  ASSERT_TRUE(chain.ok());
  chain.fault(R"({"submit_outcome":{"outcome":"finality_timeout","times":1}})");
  Request req = post_empty("/v1/register");
  req.wait = 90s;
  const HttpResponse r = chain.gw().call(req);
  const json::Value tx = chain.last_extrinsic();
  const std::string hash = without_0x(text_at(tx, {"hash"}));
  const std::uint64_t last_block = number_at(tx, {"era", "birth_block"}) + 32;
  EXPECT_EQ(r.status, 502) << r.body;
  EXPECT_EQ(message_of(r),
            "chain submit failed: Error during transaction progress: The transaction was dropped: the block holding "
            "the transaction was not finalized in time; the fate of transaction " +
                hash + " is unknown: it may still be included up to block " + std::to_string(last_block));
  EXPECT_EQ(with_outcome(lines_of(chain, hash), "timed_out"), 1u);

  chain.node().control("POST", "/control/finalize", "{}");
  ASSERT_TRUE(chain.gw().process().wait_for_line("outcome=landed_late")) << chain.gw().process().out();
  const auto late = chain.gw().log("outcome=landed_late");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_NE(late[0].find(" agent=12 action=register_agent tx_hash=" + hash + " outcome=landed_late "),
            std::string::npos)
      << late[0];
}

// A move handed over to chain A; the node then serves chain B, taller than
// the move's era, and later A again. Nothing on B judges it: the answer is
// never "not included", and back on A the move is found, within the wait
// or after it. (Within 0.7 s on B it was "not included", its nonce given
// back.)
TEST(E2eChainFate, SlowAMoveIsJudgedOnlyOnTheChainItWasSignedFor) {
  struct Case {
    const char* name;
    bool back_after_the_answer;
    const char* move;  // east then back west: the world ends east of x 4
  };
  const Case cases[] = {{"back within the wait", false, kMoveEast},
                        {"back after the answer", true, kMoveWest}};
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chain.fault(R"({"submit_outcome":{"outcome":"never_finalize","times":1}})");
    auto answer = submitting(chain, c.move);
    const json::Value tx = in_a_block(chain, ++sent);
    const std::string hash = without_0x(text_at(tx, {"hash"}));
    const json::Value on_b = chain.node().control("POST", "/control/restart", R"({"chain":"other","blocks":40})");
    ASSERT_GT(number_at(on_b, {"finalized"}), number_at(tx, {"era", "birth_block"}) + 32);
    if (!c.back_after_the_answer) {
      // Long enough for the gateway to meet B and search it.
      std::this_thread::sleep_for(3s);
      chain.node().control("POST", "/control/restart", R"({"chain":"back"})");
      chain.node().control("POST", "/control/finalize", "{}");
      const HttpResponse r = answer.get();
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(text_at(parse_or_fail(r.body), {"accepted"}), "true") << r.body;
      EXPECT_EQ(with_outcome(lines_of(chain, hash), "finalized"), 1u);
      continue;
    }
    const HttpResponse r = answer.get();
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_NE(message_of(r).find("; the fate of transaction " + hash + " is unknown"), std::string::npos) << r.body;
    chain.node().control("POST", "/control/restart", R"({"chain":"back"})");
    chain.node().control("POST", "/control/finalize", "{}");
    ASSERT_TRUE(chain.gw().process().wait_for_line("outcome=landed_late")) << chain.gw().process().out();
    EXPECT_EQ(with_outcome(lines_of(chain, hash), "landed_late"), 1u);
  }
  EXPECT_TRUE(chain.gw().log("was not included").empty());
  EXPECT_TRUE(chain.gw().log("outcome=expired").empty());
  // Both moves ran on A, once each.
  const auto all = chain.extrinsics();
  ASSERT_EQ(all.size(), 2u);
  for (const json::Value& x : all) {
    EXPECT_EQ(text_at(x, {"verdict"}), "applied");
    EXPECT_EQ(times_sent(chain, text_at(x, {"hash"})), 1u);
  }
}

// The node takes a transaction and loses it; its connection closes, and the
// transaction's era runs out on its chain. With its nonce still unused there
// it was not included, and the next submission takes that nonce; once the
// nonce was used (by whatever the bodies do not show), its fate stays unknown.
TEST(E2eChainFate, ATransactionIsNotIncludedOnlyWhenItsEraEndedWithItsNonceUnused) {
  struct Case {
    const char* name;
    bool nonce_used;
    const char* next;  // the submission after it
  };
  const Case cases[] = {{"its nonce unused", false, kMoveEast},
                        {"its nonce used meanwhile", true, kMoveWest}};
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chain.fault(R"({"submit_outcome":{"outcome":"lost","times":1}})");
    auto answer = submitting(chain, kHeartbeat);
    ASSERT_TRUE(testing::eventually([&] { return chain.extrinsics().size() == sent + 1; }, kWait, 20ms));
    ++sent;
    const json::Value tx = chain.last_extrinsic();
    const std::string hash = without_0x(text_at(tx, {"hash"}));
    const std::uint64_t nonce = number_at(tx, {"nonce"});
    const std::uint64_t last_block = number_at(tx, {"era", "birth_block"}) + 32;
    if (c.nonce_used) {
      const std::string account = R"({"entries":[{"item":"System.Account","key":")" + text_at(tx, {"signer"}) +
                                  R"(","value":{"nonce":)" + std::to_string(nonce + 1) +
                                  R"(,"consumers":0,"providers":1,"sufficients":0,)"
                                  R"("data":{"free":0,"reserved":0,"frozen":0,"flags":0}}}]})";
      chain.node().control("POST", "/control/storage", account);
    }
    chain.node().control("POST", "/control/disconnect", "{}");
    json::Array empty(33, json::object());
    chain.node().post("/control/blocks", blocks_body(std::move(empty)));
    const HttpResponse r = answer.get();
    EXPECT_EQ(r.status, 502) << r.body;
    const std::string message = message_of(r);
    ASSERT_TRUE(message.starts_with("chain submit failed: Cannot get the next transaction progress update: "))
        << message;
    const std::vector<std::string> lines = lines_of(chain, hash);
    if (c.nonce_used) {
      EXPECT_TRUE(message.ends_with("; the fate of transaction " + hash + " is unknown: no block of its era up to "
                                    "block " + std::to_string(last_block) + " holds it, yet its nonce was used"))
          << message;
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(with_outcome(lines, "fate_unknown"), 1u) << lines[0];
    } else {
      EXPECT_TRUE(message.ends_with("; transaction " + hash + " was not included up to block " +
                                    std::to_string(last_block) + ", the last its era allows"))
          << message;
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(" WARN vorn_standalone_api::submit: transaction lost by the node; its era ran out "
                              "without it event=submission.done agent=7 action=submit_heartbeat"),
                std::string::npos)
          << lines[0];
      EXPECT_EQ(with_outcome(lines, "expired"), 1u);
    }
    const HttpResponse next = chain.submit(c.next);
    EXPECT_EQ(text_at(parse_or_fail(next.body), {"reason"}), "finalized") << next.body;
    ++sent;
    EXPECT_EQ(number_at(chain.last_extrinsic(), {"nonce"}), c.nonce_used ? nonce + 1 : nonce);
  }
}

// A heartbeat the node lost, its era finalized past within the wait (the
// first) or only after its answer (the second): no answer says it may still
// be included in a block the chain has finalized, and the log tells each
// one's expiry once. (The first answered "may still be included up to
// block 36" with the head at 44, and neither expiry was logged.)
TEST(E2eChainFate, SlowALostTransactionsExpiryIsAnsweredOrLoggedOnceKnown) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  auto lost = [&](std::size_t sent) {
    chain.fault(R"({"submit_outcome":{"outcome":"lost","times":1}})");
    auto answer = submitting(chain, kHeartbeat);
    EXPECT_TRUE(testing::eventually([&] { return chain.extrinsics().size() == sent + 1; }, kWait, 20ms));
    return answer;
  };
  auto forty_blocks = [&] { chain.node().post("/control/blocks", blocks_body(json::Array(40, json::object()))); };

  auto first = lost(0);
  const json::Value tx1 = chain.last_extrinsic();
  const std::string hash1 = without_0x(text_at(tx1, {"hash"}));
  const std::string last1 = std::to_string(number_at(tx1, {"era", "birth_block"}) + 32);
  std::this_thread::sleep_for(3s);
  forty_blocks();
  const HttpResponse r1 = first.get();
  EXPECT_EQ(r1.status, 502) << r1.body;
  EXPECT_EQ(message_of(r1), "chain submit failed: wait for finalized block; transaction " + hash1 +
                                " was not included up to block " + last1 + ", the last its era allows");
  std::vector<std::string> lines = lines_of(chain, hash1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(with_outcome(lines, "expired"), 1u) << lines[0];

  auto second = lost(1);
  const json::Value tx2 = chain.last_extrinsic();
  const std::string hash2 = without_0x(text_at(tx2, {"hash"}));
  const std::string last2 = std::to_string(number_at(tx2, {"era", "birth_block"}) + 32);
  const HttpResponse r2 = second.get();
  EXPECT_EQ(message_of(r2), "chain submit failed: wait for finalized block; the fate of transaction " + hash2 +
                                " is unknown: it may still be included up to block " + last2);
  forty_blocks();
  ASSERT_TRUE(chain.gw().process().wait_for_line("tx_hash=" + hash2 + " outcome=expired"))
      << chain.gw().process().out();
  lines = lines_of(chain, hash2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(with_outcome(lines, "timed_out"), 1u);
  EXPECT_EQ(with_outcome(lines, "expired"), 1u);
  EXPECT_NE(lines[1].find(" reason=\"not included up to block " + last2 + ", the last its era allows\""),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(lines_of(chain, hash1).size(), 1u);

  // Neither used its nonce.
  const HttpResponse next = chain.submit(kHeartbeat);
  EXPECT_EQ(text_at(parse_or_fail(next.body), {"reason"}), "finalized") << next.body;
  EXPECT_EQ(number_at(chain.last_extrinsic(), {"nonce"}), number_at(tx1, {"nonce"}));
}

// A frontier signature is deterministic: an action retried with the lost
// one's nonce and era is the same transaction, the node applies it once,
// and the log has one verdict for it. (It had "finalized" and, 4 ms later,
// "landed_late".)
TEST(E2eChainFate, SlowAFrontierRetryOfALostTransactionHasOneVerdict) {
  ChainGateway chain(kFrontier, world_of(kFrontier));
  ASSERT_TRUE(chain.ok());
  chain.fault(R"({"submit_outcome":{"outcome":"lost","times":1}})");
  Request req = post("/v1/agents/7/submit", kHeartbeat, false);
  req.wait = 90s;
  EXPECT_EQ(chain.gw().call(req).status, 502);
  const HttpResponse retried = chain.submit(kHeartbeat);
  EXPECT_EQ(text_at(parse_or_fail(retried.body), {"reason"}), "finalized") << retried.body;
  const auto sent = chain.extrinsics();
  ASSERT_EQ(sent.size(), 2u);
  const std::string hash = text_at(sent[1], {"hash"});
  ASSERT_EQ(text_at(sent[0], {"hash"}), hash) << "the retry is the same transaction";
  // The follow-up of the lost one would have read the retry's block at once.
  std::this_thread::sleep_for(2s);
  const std::vector<std::string> lines = lines_of(chain, hash);
  EXPECT_EQ(with_outcome(lines, "finalized"), 1u);
  EXPECT_EQ(with_outcome(lines, "landed_late"), 0u);
  EXPECT_EQ(lines.size(), 2u) << "the lost one's answer and the retry's";
}

// Fifty transactions of unknown fate while block bodies cannot be read: one
// follow-up asks for each new block once for all of them and pauses after a
// failure, instead of each asking every second; once the link is back it
// reads at once, and while the chain stands still it asks nothing. (101
// requests a second before.)
TEST(E2eChainFate, FiftyTransactionsOfUnknownFateAskTheNodeLittle) {
  FakeNode node(world_of(kNative));
  ASSERT_TRUE(node.ok());
  Runtime rt;
  auto client = connect(rt, node, chain::RuntimeKind::Native);
  ASSERT_TRUE(client);
  client->follow(rt.executor());
  const json::Value state = node.control("GET", "/control/state");
  const std::uint64_t finalized = number_at(state, {"finalized"});
  ASSERT_TRUE(testing::eventually([&] { return client->current_block() == finalized; }, kWait, 20ms));
  auto follow_ups = std::make_shared<chain::FateFollowUp>(client, rt.executor());
  std::atomic<int> landed{0};
  for (std::uint8_t i = 0; i < 50; ++i) {
    chain::Unsettled tx;
    tx.hash.fill(i);
    tx.searched_to = finalized;
    tx.last_block = finalized + 32;
    tx.genesis = text_at(state, {"genesis_hash"});
    tx.account = chain::Bytes(32, 7);
    follow_ups->follow(tx, [&landed](const chain::Tracked&, const chain::SubmitReceipt&) { ++landed; });
  }
  node.control("POST", "/control/faults", R"({"methods":{"chain_getBlock":{"code":-32000,"message":"bodies gone"}}})");
  node.control("POST", "/control/requests");
  node.control("POST", "/control/blocks", "{}");
  // The count holds the client's own head reads too.
  constexpr std::size_t kWindowSeconds = 14;
  std::this_thread::sleep_for(std::chrono::seconds(kWindowSeconds));
  const std::vector<std::string> asked = node.request_methods();
  EXPECT_LE(asked.size(), 2u * kWindowSeconds) << asked.size() << " requests in " << kWindowSeconds << " s";
  EXPECT_GE(std::count(asked.begin(), asked.end(), "chain_getBlock"), 2) << "failed reads are tried again";

  // The link back, the block is read at once, once for all; then nothing
  // while the chain stands still.
  node.control("POST", "/control/faults/clear");
  node.control("POST", "/control/requests");
  node.control("POST", "/control/disconnect", "{}");
  auto bodies = [&] {
    const auto m = node.request_methods();
    return std::count(m.begin(), m.end(), "chain_getBlock");
  };
  ASSERT_TRUE(testing::eventually([&] { return bodies() >= 1; }, 5s, 20ms));
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(bodies(), 1);
  EXPECT_EQ(follow_ups->followed(), 50u);
  EXPECT_EQ(landed.load(), 0);
  client->close(Error("test over"));
}

}  // namespace
}  // namespace vorn::e2e
