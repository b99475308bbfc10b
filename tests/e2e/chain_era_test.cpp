// The era a transaction is signed with, when the node's best block runs far
// ahead of the finalized block the gateway anchors to: finality lagging, or
// a burst of finalized heads the gateway has not taken yet. An era born at
// the anchored block would be dead at the node's best block already.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "chain_gateway.hpp"
#include "support/eventually.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHeartbeat = R"({"agent_id":"7","action":"submit_heartbeat","payload":{}})";

// A submission on its own thread, answered whenever the gateway answers it.
std::future<HttpResponse> submitting(ChainGateway& chain, const char* body) {
  Request r = post("/v1/agents/7/submit", body, false);
  r.wait = 90s;
  return std::async(std::launch::async, [&chain, r] { return chain.gw().call(r); });
}

// Forty empty blocks on the node.
void add_forty_blocks(ChainGateway& chain) {
  json::Array blocks(40, json::object());
  chain.node().post("/control/blocks", blocks_body(std::move(blocks)));
}

// The world's blocks 1-3 are finalized; 40 more make the best block 43,
// whose parent, 42, is where the era is born.
TEST(E2eChainEra, FortyBlocksAheadOfFinalityAHeartbeatIsAcceptedOnceTheNodeFinalizes) {
  for (const Flavour* f : {&kNative, &kFrontier}) {
    SCOPED_TRACE(f->name);
    ChainGateway chain(*f, world_of(*f));
    ASSERT_TRUE(chain.ok());
    chain.fault(R"({"finality_lag":40})");
    add_forty_blocks(chain);

    auto answer = submitting(chain, kHeartbeat);
    json::Value tx;
    const bool in_block = testing::eventually(
        [&] {
          const auto all = chain.extrinsics();
          if (all.empty()) return false;
          tx = all.back();
          return text_at(tx, {"verdict"}) != "ready" && text_at(tx, {"verdict"}) != "<absent>";
        },
        kWait, 20ms);
    ASSERT_TRUE(in_block);
    ASSERT_EQ(text_at(tx, {"verdict"}), "applied") << json::to_compact(tx);
    EXPECT_EQ(text_at(tx, {"era", "birth_block"}), "42");
    EXPECT_EQ(text_at(tx, {"block", "number"}), "44");
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout) << "answered before its block was finalized";

    chain.node().post("/control/finalize", json::object());
    const HttpResponse r = answer.get();
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value body = parse_or_fail(r.body);
    EXPECT_EQ(text_at(body, {"accepted"}), "true") << r.body;
    EXPECT_EQ(text_at(body, {"reason"}), "finalized") << r.body;
  }
}

// The gateway has not taken the 40 new finalized heads when the heartbeat
// comes: on a chain whose block hashes are not the BLAKE2b of its headers
// the follower asks each head's hash, and a slow answer holds it (the only
// reader of block hashes here), so the moment after the burst lasts long
// enough to submit in whatever the machine's speed.
TEST(E2eChainEra, RightAfterFortyFinalizedHeadsAnnouncedAtOnceAHeartbeatSentAtOnceIsAccepted) {
  json::Value world = world_of(kNative);
  world.set("hashing", json::Value("Keccak256"));
  ChainGateway chain(kNative, world);
  ASSERT_TRUE(chain.ok());
  chain.fault(R"({"latency_ms":{"chain_getBlockHash":3000}})");
  add_forty_blocks(chain);

  const HttpResponse r = chain.submit(kHeartbeat);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text_at(parse_or_fail(r.body), {"accepted"}), "true") << r.body;
  const json::Value tx = chain.last_extrinsic();
  EXPECT_EQ(text_at(tx, {"verdict"}), "applied");
  EXPECT_EQ(text_at(tx, {"era", "birth_block"}), "42");
}

// The best chain runs another runtime than the anchored block: the era stays
// born at the anchored block, whose runtime the transaction is built for, and
// the node's refusal is answered as what it is, an era that expired, with the
// node's own words in it.
TEST(E2eChainEra, ARefusalOfAnEraDeadAtTheBestBlockSaysTheEraExpired) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  chain.fault(R"({"finality_lag":41})");
  chain.node().post("/control/upgrade", parse_or_fail(R"({"spec_version":101})"));
  add_forty_blocks(chain);

  const HttpResponse r = chain.submit(kHeartbeat);
  const std::string message =
      "chain submit failed: submit transaction: author_submitAndWatchExtrinsic: JSON-RPC error 1010: Invalid "
      "Transaction (Transaction has a bad signature); the era it was signed with, born at block 3, had expired at the "
      "node's best block 44";
  EXPECT_EQ(r.body, error_body("CHAIN_SUBMIT_FAILED", message));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(text_at(chain.last_extrinsic(), {"era", "birth_block"}), "35") << "as the node reads an era born at 3";
}

// The node never answers its best header: the era is born at the anchored
// block after a short wait, and the heartbeat goes through. (It waited out
// the request's 30 s before.)
TEST(E2eChainEra, ABestHeaderNeverAnsweredHoldsASubmissionOnlyBriefly) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  chain.fault(R"({"best_header_ms":"never"})");
  const auto started = std::chrono::steady_clock::now();
  const HttpResponse r = chain.submit(kHeartbeat);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text_at(parse_or_fail(r.body), {"accepted"}), "true") << r.body;
  EXPECT_EQ(text_at(chain.last_extrinsic(), {"era", "birth_block"}), "3");
  // Room for a loaded machine, far below the request's own 30 s.
  EXPECT_LT(took, 12s);
}

// Finality 40 behind and the best header answered only after the era was
// chosen: the era is born at the anchored block, the node refuses it, and
// the late answer still explains the refusal, with nothing asked again.
TEST(E2eChainEra, ABestHeaderAnsweredTooLateForTheEraStillExplainsItsRefusal) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  chain.fault(R"({"finality_lag":40,"best_header_ms":3000})");
  add_forty_blocks(chain);
  chain.node().control("POST", "/control/requests");

  const HttpResponse r = chain.submit(kHeartbeat);
  const std::string message =
      "chain submit failed: submit transaction: author_submitAndWatchExtrinsic: JSON-RPC error 1010: Invalid "
      "Transaction (Transaction has a bad signature); the era it was signed with, born at block 3, had expired at the "
      "node's best block 43";
  EXPECT_EQ(r.body, error_body("CHAIN_SUBMIT_FAILED", message));
  EXPECT_EQ(r.status, 502);
  const json::Value log = chain.node().control("GET", "/control/requests");
  std::size_t best_headers = 0;
  for (const json::Value& q : log.find("requests")->as_array()) {
    const json::Value* params = q.find("params");
    const bool no_block = params == nullptr || !params->is_array() || params->as_array().empty() ||
                          params->as_array()[0].is_null();
    best_headers += text_at(q, {"method"}) == "chain_getHeader" && no_block ? 1 : 0;
  }
  EXPECT_EQ(best_headers, 1u)
      << "the best header is asked once";
}

// Finality 40 behind and the best header answered 300 ms after the nonce:
// within its bound, though after the era was chosen. The node refuses the era
// born at the anchored block, and the transaction is signed once more with
// its era born on the best chain, and accepted. (Every such transaction was
// refused before.)
TEST(E2eChainEra, ABestHeaderAnsweredWithinItsBoundGivesTheEraOfASecondSignature) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  chain.fault(R"({"finality_lag":40,"best_header_ms":300})");
  add_forty_blocks(chain);

  auto answer = submitting(chain, kHeartbeat);
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto all = chain.extrinsics();
        return !all.empty() && text_at(all.back(), {"verdict"}) == "applied";
      },
      kWait, 20ms));
  chain.node().post("/control/finalize", json::object());
  const HttpResponse r = answer.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text_at(parse_or_fail(r.body), {"accepted"}), "true") << r.body;
  const auto all = chain.extrinsics();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(text_at(all[0], {"verdict"}), "rejected");
  EXPECT_EQ(text_at(all[0], {"reason"}), "Transaction has a bad signature");
  EXPECT_EQ(text_at(all[1], {"era", "birth_block"}), "42");
  EXPECT_EQ(text_at(all[1], {"nonce"}), text_at(all[0], {"nonce"}));
}

// A transaction of an era born on the best chain may be included up to that
// era's last block, not the anchored one's.
TEST(E2eChainEra, AnAnswerOfUnknownFateNamesTheLastBlockOfTheEraUsed) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  chain.fault(R"({"finality_lag":40})");
  add_forty_blocks(chain);

  // Never finalized within the 30 s wait.
  auto answer = submitting(chain, kHeartbeat);
  const HttpResponse r = answer.get();
  const std::string tx_hash = text_at(chain.last_extrinsic(), {"hash"}).substr(2);
  EXPECT_EQ(r.body, error_body("CHAIN_SUBMIT_FAILED",
                               "chain submit failed: wait for finalized block; the fate of transaction " + tx_hash +
                                   " is unknown: it may still be included up to block 74"));
}

}  // namespace
}  // namespace vorn::e2e
