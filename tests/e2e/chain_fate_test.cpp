// A transaction the node took is judged by the chain, not by the reads and
// the connection that followed it: a read of its block that fails for a
// while, a connection closed before finality was reported, and a wait that
// runs out before it lands, after which it is still followed.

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

constexpr const char* kHeartbeat = R"({"agent_id":"7","action":"submit_heartbeat","payload":{}})";
constexpr const char* kMoveEast = R"({"agent_id":"7","action":"move","payload":{"direction":"e"}})";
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

// Once finalized, an outcome that cannot be read for the whole wait is a
// failed answer with the read's failure, not an error.
TEST(E2eChainFate, SlowAnOutcomeUnreadableForTheWholeWaitIsAFailedAnswer) {
  struct Case {
    const char* name;
    const char* fault;
    std::string (*reason)(const json::Value& tx);
  };
  const Case cases[] = {
      {"its body", R"({"methods":{"chain_getBlock":{"code":-32000,"message":"body gone"}}})",
       [](const json::Value& tx) {
         return "The block containing the submitted transaction (" + without_0x(text_at(tx, {"block", "hash"})) +
                ") could not be downloaded: chain_getBlock: JSON-RPC error -32000: body gone";
       }},
      {"its events", R"({"storage":["System.Events"]})",
       [](const json::Value&) {
         return std::string("Could not fetch events for the submitted transaction: state_getStorage: JSON-RPC error "
                            "4003: Client error: fakenode storage fault on System.Events");
       }},
  };
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chain.fault(c.fault);
    const HttpResponse r = submitting(chain, kHeartbeat).get();
    chain.node().control("POST", "/control/faults/clear");
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value body = parse_or_fail(r.body);
    const json::Value tx = chain.last_extrinsic();
    EXPECT_EQ(text_at(tx, {"verdict"}), "applied");
    EXPECT_EQ(text_at(body, {"accepted"}), "false") << r.body;
    EXPECT_EQ(text_at(body, {"code"}), "CHAIN_SUBMIT_FAILED") << r.body;
    EXPECT_EQ(text_at(body, {"reason"}), c.reason(tx)) << r.body;
  }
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

}  // namespace
}  // namespace vorn::e2e
