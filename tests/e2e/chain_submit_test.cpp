// Signed submission through the gateway binary against the loopback game
// node, which decodes what it receives with its own library, checks the
// signature, era, nonce and tip, applies the call by its rules and reports
// ready, in block and finalized (or a fault). Also the registration route on
// chain, and macros and the autopilot on the same road.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <numeric>
#include <regex>
#include <set>

#include <boost/asio/use_future.hpp>

#include "chain/signer.hpp"
#include "chain/submission.hpp"
#include "chain_flavours.hpp"
#include "chain_gateway.hpp"
#include "chain_runtime.hpp"
#include "fake_node.hpp"
#include "harness.hpp"
#include "live_gateway.hpp"
#include "support/eventually.hpp"

namespace vorn::e2e {
namespace {

// East of the agent's cell (3, 4) lies the world's other cell.
constexpr const char* kMoveEast = R"({"agent_id":"7","action":"move","payload":{"direction":"e"}})";

// The node reports hashes with a leading 0x and the gateway answers without one, so the node's
// side is stripped before the two are compared. A string without the prefix comes back as it is.
std::string without_0x(std::string s) { return s.starts_with("0x") ? s.substr(2) : s; }

// Three rounds, each with a fresh node and gateway: both flavours under BlakeTwo256, then the
// native one again under Keccak256. Within a round the order of the submissions matters, as the
// transfer expects the nonce after the move's.
TEST(E2eChainSubmit, AMoveAndATransferAreSignedVerifiedAppliedAndFinalizedInBothFlavours) {
  struct Case {
    const Flavour& f;
    const char* hashing;
  };
  for (const Case& c : {Case{kNative, "BlakeTwo256"}, Case{kFrontier, "BlakeTwo256"}, Case{kNative, "Keccak256"}}) {
    SCOPED_TRACE(std::string(c.f.name) + " " + c.hashing);
    json::Value world = world_of(c.f);
    // The hasher is part of the world, so it has to be set before the world is moved into the
    // gateway's node.
    world.set("hashing", json::Value(c.hashing));
    ChainGateway chain(c.f, std::move(world));
    ASSERT_TRUE(chain.ok());

    const HttpResponse moved = chain.submit(kMoveEast);
    ASSERT_EQ(moved.status, 200) << moved.body;
    const json::Value answer = parse_or_fail(moved.body);
    // text_at gives booleans, numbers and null as text, which is why the expected values here and
    // below are strings.
    EXPECT_EQ(text_at(answer, {"accepted"}), "true") << moved.body;
    EXPECT_EQ(text_at(answer, {"code"}), "null");
    EXPECT_EQ(text_at(answer, {"reason"}), "finalized");
    const std::string tx_hash = text_at(answer, {"tx_hash"});
    // regex_match must cover the whole string, so this demands 64 lower-case hex digits and
    // rejects a 0x prefix.
    EXPECT_TRUE(std::regex_match(tx_hash, std::regex("[0-9a-f]{64}"))) << tx_hash;

    // What the node decoded and checked, by its own library.
    const json::Value x = chain.last_extrinsic();
    EXPECT_EQ(without_0x(text_at(x, {"hash"})), tx_hash) << "the node hashes with the runtime's hasher too";
    EXPECT_EQ(text_at(x, {"verdict"}), "applied");
    EXPECT_EQ(text_at(x, {"signature_valid"}), "true");
    EXPECT_EQ(text_at(x, {"signer"}), c.f.signer_account);
    EXPECT_EQ(text_at(x, {"nonce"}), "0");
    EXPECT_EQ(text_at(x, {"tip"}), "0");
    EXPECT_EQ(text_at(x, {"metadata_hash_mode"}), "0");
    EXPECT_EQ(text_at(x, {"era", "period"}), "32");
    // Born at the finalized block the gateway anchored to: 3.
    EXPECT_EQ(text_at(x, {"era", "birth_block"}), "3");
    // The phase of a mortal era is the birth block modulo the period: 3 mod 32 is 3.
    EXPECT_EQ(text_at(x, {"era", "phase"}), "3");
    EXPECT_EQ(text_at(x, {"call", "pallet"}), "Action");
    EXPECT_EQ(text_at(x, {"call", "name"}), c.f.move_call);
    // Comparing the compact JSON pins the whole argument list, so an extra or missing argument
    // fails as well. The short "e" of the request has become the call's "East".
    EXPECT_EQ(json::to_compact(*x.find("call")->find("args")), R"({"agent_id":"7","direction":"East"})");

    // The world moved, and the turn holds the result.
    const json::Value agent = parse_or_fail(chain.gw().call(get("/v1/agents/7")).body);
    // The agent started at (3, 4) and east adds one to x, so x is 4 and y stays 4.
    EXPECT_EQ(text_at(agent, {"position"}), R"({"x":4,"y":4})");
    const auto turns = chain.gw().turn_lines();
    // Stops the test when no turn was recorded, since back() on an empty vector is undefined.
    ASSERT_FALSE(turns.empty());
    EXPECT_EQ(text_at(turns.back(), {"submit_result", "tx_hash"}), tx_hash);

    // Token amounts reach the chain in base units, with the next nonce.
    const HttpResponse paid = chain.submit(
        R"({"agent_id":"7","action":"transfer","payload":{"targetId":"8","amount":"1.5","memo":" hi "}})");
    ASSERT_EQ(paid.status, 200) << paid.body;
    EXPECT_EQ(text_at(parse_or_fail(paid.body), {"reason"}), "finalized") << paid.body;
    const json::Value t = chain.last_extrinsic();
    EXPECT_EQ(text_at(t, {"nonce"}), "1");
    EXPECT_EQ(text_at(t, {"signature_valid"}), "true");
    // With 18 decimals "1.5" becomes 1500000000000000000. The memo loses its outer spaces, leaving
    // "hi", whose bytes are 68 and 69 in hex.
    EXPECT_EQ(json::to_compact(*t.find("call")->find("args")),
              R"({"agent_id":"7","amount":"1500000000000000000","memo":"0x6869","target_id":"8"})");

    // A message goes as its bytes.
    const HttpResponse said = chain.submit(R"({"agent_id":"7","action":"broadcast","payload":{"message":"gm all"}})");
    EXPECT_EQ(text_at(parse_or_fail(said.body), {"reason"}), "finalized") << said.body;
    // The inner space belongs to the message and is kept: "gm all" is expected as 0x676d20616c6c.
    EXPECT_EQ(text_at(chain.last_extrinsic(), {"call", "args", "message"}), "0x" + hex_of("gm all"));
  }
}

// The node moves by the compass the gateway teaches agents: North is y + 1.
TEST(E2eChainSubmit, MovesNorthAndSouthLandWhereTheWorldsRulesSay) {
  // The cells (3, 3) and (3, 5) are added first because a move onto a cell the world does not hold
  // fails with Action::OutOfBounds.
  json::Value world = world_of(kNative);
  json::Array& storage = world.as_object().find("storage")->second.as_array();
  for (const int y : {3, 5}) {
    auto cell = json::parse(R"({"item": "World.WorldGrid", "key": [3, )" + std::to_string(y) +
                            R"(], "value": {"terrain": "Plain", "last_harvest_block": 0, "structure": null}})");
    ASSERT_TRUE(cell);
    storage.push_back(std::move(*cell));
  }
  ChainGateway chain(kNative, std::move(world));
  ASSERT_TRUE(chain.ok());

  // The long and the short spelling of both directions are covered, and y runs 4, 5, 4, 3, 4. The
  // decoded direction and the final position are checked apart, so a mix-up in the gateway's
  // mapping is told from one in the world's rule.
  struct Step {
    const char* direction;
    const char* call;
    const char* position;
  };
  // Each from where the one before left the agent, starting at (3, 4).
  for (const Step& s : {Step{"north", "North", R"({"x":3,"y":5})"}, Step{"s", "South", R"({"x":3,"y":4})"},
                        Step{"south", "South", R"({"x":3,"y":3})"}, Step{"n", "North", R"({"x":3,"y":4})"}}) {
    SCOPED_TRACE(s.direction);
    const HttpResponse moved =
        chain.submit(std::string(R"({"agent_id":"7","action":"move","payload":{"direction":")") + s.direction + "\"}}");
    ASSERT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(text_at(parse_or_fail(moved.body), {"reason"}), "finalized") << moved.body;
    EXPECT_EQ(text_at(chain.last_extrinsic(), {"call", "args", "direction"}), s.call);
    EXPECT_EQ(text_at(parse_or_fail(chain.gw().call(get("/v1/agents/7")).body), {"position"}), s.position);
  }
}


// The bound agent 7 is named only by "7": another spelling of the same number
// is refused before anything is signed, and then "7" itself is sent.
TEST(E2eChainSubmit, ASubmitUnderAnotherSpellingOfTheBoundIdIsNotSent) {
  // Only the id in the path varies. The body names agent "7" in each round, so the refusal can
  // come from nothing but the path.
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  for (const char* path : {"07", "007", "+7", "%207"}) {
    SCOPED_TRACE(path);
    // The refusal quotes the id after percent-decoding, so "%207" is shown as a space and a 7. A
    // plus sign in a path is no encoded space, so "+7" is shown unchanged.
    const std::string shown = std::string_view(path) == "%207" ? " 7" : path;
    const HttpResponse refused = chain.submit(kMoveEast, path);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(refused.body, R"({"code":"INVALID_PAYLOAD","message":"this gateway instance is bound to one agent (`7`); )"
                            "path id `" + shown + "` does not match\"}");
  }
  // A refused id leaves no trace on either side: no transaction at the node and no turn in the
  // gateway's log.
  EXPECT_TRUE(chain.extrinsics().empty());
  EXPECT_TRUE(chain.gw().turn_lines().empty());

  const HttpResponse moved = chain.submit(kMoveEast, "7");
  ASSERT_EQ(moved.status, 200) << moved.body;
  // Exactly one transaction, so none of the refused calls was kept back and sent later.
  EXPECT_EQ(chain.extrinsics().size(), 1u);
}

// A cold submission asks the signer's nonce beside the reads of the agent's
// snapshot taken before it, not after them: every request waits a while at
// the node, so one that waited for the snapshot comes after all its reads.
TEST(E2eChainSubmit, TheNonceGoesOutBesideTheSnapshotBeforeTheSubmission) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  chain.fault(R"({"latency_ms":40})");
  // Empties the node's request log after the gateway has started, so the order examined below is
  // that of this one submission.
  chain.node().control("POST", "/control/requests");
  const HttpResponse r = chain.submit(R"({"agent_id":"7","action":"submit_heartbeat","payload":{}})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::vector<std::string> asked = chain.node().request_methods();
  const auto submitted = std::find(asked.begin(), asked.end(), "author_submitAndWatchExtrinsic");
  ASSERT_NE(submitted, asked.end());
  // The search stops at the submission, so a nonce request that is missing, or that came later,
  // yields `submitted` rather than end(). That is why the next assertion compares with
  // `submitted`.
  const auto nonce = std::find(asked.begin(), submitted, "system_accountNextIndex");
  ASSERT_NE(nonce, submitted);
  // Counts the storage reads logged between the nonce request and the submission. Had the nonce
  // waited for the snapshot, its reads would all stand before the nonce and the count would be 0.
  const auto reads_after = std::count(nonce, submitted, "state_queryStorageAt");
  EXPECT_GE(reads_after, 1) << "the nonce waited for the snapshot's last read";
}

// Another client of the same signer lands a transaction while the snapshot
// is read, so the nonce read ahead of it is used already: the node's
// "outdated" refusal puts nothing in its pool, and the nonce is read again
// and the heartbeat signed once more. (Answered 502 "Transaction is
// outdated" before.)
TEST(E2eChainSubmit, ANonceReadAheadThatWentStaleIsReadAgainAndSignedOnceMore) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  // This first heartbeat supplies two things for later: the signer's account as the node shows it,
  // and the last nonce the chain has taken.
  const HttpResponse first = chain.submit(R"({"agent_id":"7","action":"submit_heartbeat","payload":{}})");
  ASSERT_EQ(text_at(parse_or_fail(first.body), {"accepted"}), "true") << first.body;
  const json::Value landed = chain.last_extrinsic();
  // The nonce the gateway will read next and the other client will take. If the first heartbeat
  // landed with 0, `used` is 1 and the account is later set to 2; the second transaction is
  // refused with 1 and the third lands with 2.
  const std::uint64_t used = std::stoull(text_at(landed, {"nonce"})) + 1;

  // Read slowly at a new block, which the gateway has taken: nothing of the
  // snapshot comes from what was read before.
  chain.fault(R"({"latency_ms":{"state_queryStorageAt":500,"state_getStorage":500}})");
  chain.node().control("POST", "/control/requests");
  chain.node().post("/control/blocks", blocks_body(json::Array(1, json::object())));
  // Read after the new block is made, so this is the hash that the gateway's requests at that
  // block will carry.
  const std::string block = text_at(chain.node().control("GET", "/control/state"), {"finalized_hash"});
  // A request naming the new hash proves that the gateway has moved to that block. Submitting
  // sooner could let the snapshot be served from reads of the block before, and the slow window
  // needed below would not open.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const json::Value log = chain.node().control("GET", "/control/requests");
        for (const json::Value& q : log.find("requests")->as_array()) {
          // Any request at it: its events, read the moment it is taken.
          const json::Value* params = q.find("params");
          // Requests without an array of parameters cannot name a block, so they are passed over
          // before as_array() is called.
          if (params == nullptr || !params->is_array()) continue;
          for (const json::Value& p : params->as_array()) {
            if (p.is_string() && p.as_string() == block) return true;
          }
        }
        return false;
      },
      kWait, 10ms));
  // The log is emptied a second time so that the nonce request awaited below must belong to the
  // coming submission.
  chain.node().control("POST", "/control/requests");
  Request req = post("/v1/agents/7/submit", R"({"agent_id":"7","action":"submit_heartbeat","payload":{}})", false);
  // Storage reads are now held for half a second each, so this call is given a longer wait of its
  // own.
  req.wait = 90s;
  // The call runs on another thread because the chain has to change while it is still under way.
  // If an assertion ends the test early, the future of std::async blocks in its destructor, and
  // `chain`, declared before it, is still alive until the call returns.
  auto answer = std::async(std::launch::async, [&chain, req] { return chain.gw().call(req); });
  // The account may change only after the nonce has been asked. Changed sooner, the gateway would
  // read the new nonce at once and nothing would be stale.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto asked = chain.node().request_methods();
        return std::find(asked.begin(), asked.end(), "system_accountNextIndex") != asked.end();
      },
      kWait, 10ms));
  // The other client's transaction, as the block it landed in shows it.
  chain.node().control("POST", "/control/storage",
                       R"({"entries":[{"item":"System.Account","key":")" + text_at(landed, {"signer"}) +
                           R"(","value":{"nonce":)" + std::to_string(used + 1) +
                           R"(,"consumers":0,"providers":1,"sufficients":0,)"
                           R"("data":{"free":0,"reserved":0,"frozen":0,"flags":0}}}]})");
  const HttpResponse r = answer.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text_at(parse_or_fail(r.body), {"accepted"}), "true") << r.body;
  const auto all = chain.extrinsics();
  // The node's log holds refused transactions too: entry 0 is the first heartbeat, entry 1 the
  // outdated one and entry 2 the one signed again.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(text_at(all[1], {"reason"}), "Transaction is outdated");
  EXPECT_EQ(text_at(all[1], {"nonce"}), std::to_string(used));
  EXPECT_EQ(text_at(all[2], {"verdict"}), "applied");
  EXPECT_EQ(text_at(all[2], {"nonce"}), std::to_string(used + 1));
}

// A node that listed its nonce method at connection and later answers it
// "Method not found": the runtime's nonce stands in, as when it is unlisted.
TEST(E2eChainSubmit, ANonceMethodGoneAfterConnectionFallsBackToTheRuntimesNonce) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  // -32601 is JSON-RPC's code for an unknown method. The fault has no "times", so it stands for
  // both submissions below.
  chain.fault(R"({"methods":{"system_accountNextIndex":{"code":-32601,"message":"Method not found"}}})");
  std::vector<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    const HttpResponse r = chain.submit(R"({"agent_id":"7","action":"submit_heartbeat","payload":{}})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(text_at(parse_or_fail(r.body), {"accepted"}), "true") << r.body;
    nonces.push_back(text_at(chain.last_extrinsic(), {"nonce"}));
  }
  // Only the step from one nonce to the next is checked, not where the sequence starts. A fallback
  // that gave the same nonce twice would fail here.
  EXPECT_EQ(std::stoull(nonces[1]), std::stoull(nonces[0]) + 1);
  EXPECT_EQ(chain.extrinsics().size(), 2u);
}

// The gateway puts this before the runtime's text, so the cases below list only what follows it.
constexpr const char* kFailedWith = "The transaction failed with the following dispatch error: ";

TEST(E2eChainSubmit, ACallTheRuntimeRefusesInItsBlockIsAnAnswerWithTheRuntimesText) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  struct Case {
    const char* error;  // the node's DispatchError in its world form
    std::string reason;
  };
  // The second case names a pallet index the runtime does not know, so the text lists the raw
  // numbers: 99 for the pallet, then the four error bytes 07 00 00 00 as 7, 0, 0, 0.
  const std::vector<Case> cases = {
      {R"({"Module":{"pallet":"Action","error":"InsufficientEnergy"}})", "Pallet error: Action::InsufficientEnergy"},
      {R"({"Module":{"index":99,"error":"0x07000000"}})",
       "Unknown pallet error '[99, 7, 0, 0, 0]' (pallet and error details cannot be retrieved)"},
      {R"("Other")", "Some unknown error occurred."},
      {R"("CannotLookup")", "Failed to lookup some data."},
      {R"("BadOrigin")", "Bad origin."},
      {R"("ConsumerRemaining")", "At least one consumer is remaining so the account cannot be destroyed."},
      {R"("NoProviders")", "There are no providers so the account cannot be created."},
      {R"("TooManyConsumers")", "There are too many consumers so the account cannot be created."},
      {R"({"Token":"FundsUnavailable"})", "Token error: Funds are unavailable."},
      {R"({"Token":"Blocked"})", "Token error: Account cannot receive the assets."},
      {R"({"Arithmetic":"Underflow"})", "Arithmetic error: Underflow."},
      {R"({"Arithmetic":"DivisionByZero"})", "Arithmetic error: Division by zero."},
      {R"({"Transactional":"NoLayer"})", "Transactional error: A transactional layer was expected, but does not exist."},
      {R"("Exhausted")", "Resources exhausted, e.g. attempt to read/write data which is too large to manipulate."},
      {R"("Corruption")", "The state is corrupt; this is generally not going to fix itself."},
      {R"("Unavailable")", "Some resource (e.g. a preimage) is unavailable right now. This might fix itself later."},
      {R"("RootNotAllowed")", "Root origin is not allowed."},
  };
  // The same move can be sent in each round because a failed call leaves the agent at (3, 4). Each
  // fault is good for one transaction, so none leaks into the next round.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    chain.fault(std::string(R"({"dispatch_error":{"times":1,"error":)") + c.error + "}}");
    const HttpResponse r = chain.submit(kMoveEast);
    // A call that fails inside its block has still reached an end on the chain, so the answer is
    // 200 with "accepted" false. The 502 of the next test is for a watch that brings no such
    // verdict.
    ASSERT_EQ(r.status, 200) << r.body;
    const json::Value answer = parse_or_fail(r.body);
    EXPECT_EQ(text_at(answer, {"accepted"}), "false");
    EXPECT_EQ(text_at(answer, {"code"}), "CHAIN_SUBMIT_FAILED");
    EXPECT_EQ(text_at(answer, {"reason"}), kFailedWith + c.reason);
    // The transaction is in a block although its call failed, so the answer still carries its
    // hash.
    EXPECT_EQ(text_at(answer, {"tx_hash"}), without_0x(text_at(chain.last_extrinsic(), {"hash"})));
  }
  // The rule of the node itself: a cell the world does not hold.
  const HttpResponse north = chain.submit(R"({"agent_id":"7","action":"move","payload":{"direction":"north"}})");
  EXPECT_EQ(text_at(parse_or_fail(north.body), {"reason"}), std::string(kFailedWith) + "Pallet error: Action::OutOfBounds");

  // Another transaction of the block failing leaves ours alone.
  chain.fault(R"({"foreign_failure":{"times":1}})");
  // The block holds a failure that belongs to another transaction. The outcome must be taken from
  // the events of our own; stopping at whichever failure comes first would refuse this move.
  const HttpResponse beside = chain.submit(kMoveEast);
  EXPECT_EQ(text_at(parse_or_fail(beside.body), {"reason"}), "finalized") << beside.body;

  // A body read that fails once is asked again: the block's own verdict
  // stands. (An outcome unreadable for the whole wait: chain_fate_test.)
  chain.fault(R"({"methods":{"chain_getBlock":{"code":-32000,"message":"body gone","times":1}}})");
  // The two faults stand side by side: the first makes one body read fail, and the second is the
  // verdict the repeated read has to find. Giving up after the failed read would lose the
  // InsufficientEnergy text expected below.
  chain.fault(R"({"dispatch_error":{"times":1,"error":{"Module":{"pallet":"Action","error":"InsufficientEnergy"}}}})");
  const HttpResponse once = chain.submit(kMoveEast);
  ASSERT_EQ(once.status, 200) << once.body;
  EXPECT_EQ(text_at(parse_or_fail(once.body), {"reason"}),
            std::string(kFailedWith) + "Pallet error: Action::InsufficientEnergy");
}

TEST(E2eChainSubmit, AWatchThatEndsWithoutFinalityAnswers502AndTheTurnKeepsTheHash) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  struct Case {
    const char* fault;
    std::string message;
    // True when the node took the transaction and its watch ended badly later, so there is a hash
    // to keep. False when the submission call itself was refused.
    bool handed_over;
  };
  // Endings reported by the watch begin with this text. The refused submission has a different
  // one, naming the RPC method and its error code.
  const std::string progress = "chain submit failed: Error during transaction progress: ";
  const std::vector<Case> cases = {
      {R"({"submit_outcome":{"outcome":"dropped","times":1}})",
       progress + "The transaction was dropped: the node dropped the transaction from its pool", true},
      {R"({"submit_outcome":{"outcome":"invalid","times":1}})",
       progress + "The transaction is not valid: the node found the transaction invalid", true},
      {R"({"submit_outcome":{"outcome":"usurped","times":1}})",
       progress + "The transaction is not valid: the transaction was usurped by another with the same nonce", true},
      {R"({"submit_error":{"code":1010,"message":"Invalid Transaction","data":"Transaction is temporarily banned","times":1}})",
       "chain submit failed: submit transaction: author_submitAndWatchExtrinsic: JSON-RPC error 1010: Invalid "
       "Transaction (Transaction is temporarily banned)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // The log grows from round to round, so a round is judged by how many entries it adds.
    const std::size_t before = chain.extrinsics().size();
    chain.fault(c.fault);
    const HttpResponse r = chain.submit(kMoveEast);
    EXPECT_EQ(r.body, error_body("CHAIN_SUBMIT_FAILED", c.message));
    EXPECT_EQ(r.status, 502);
    // The newest turn is the one this submission wrote. It must repeat the client's message and,
    // where there is one, the hash that the 502 body does not show.
    const json::Value turn = chain.gw().turn_lines().back();
    EXPECT_EQ(text_at(turn, {"http_error"}), c.message);
    if (c.handed_over) {
      ASSERT_EQ(chain.extrinsics().size(), before + 1);
      EXPECT_EQ(text_at(turn, {"detail", "tx_hash"}), without_0x(text_at(chain.last_extrinsic(), {"hash"})));
    } else {
      // The whole detail object is compared, so a tx_hash for a transaction the node refused would
      // fail here.
      EXPECT_EQ(json::to_compact(*turn.find("detail")), R"({"path":"/v1/agents/7/submit"})");
    }
  }
  // Nonces: the dropped and the invalid one gave theirs back (0, 0); the
  // usurper used 0; the refused one took none. The chain's finalized nonce
  // is 1. (A block that missed finality leaves the fate open: its own test.)
  std::vector<std::string> nonces;
  // The refused submission is logged as well, as the fourth entry with nonce 1. The heartbeat
  // below then gets 1 again, which shows that a refusal leaves the nonce free.
  for (const json::Value& x : chain.extrinsics()) nonces.push_back(text_at(x, {"nonce"}));
  EXPECT_EQ(nonces, (std::vector<std::string>{"0", "0", "0", "1"}));
  const HttpResponse again = chain.submit(R"({"agent_id":"7","action":"submit_heartbeat","payload":{}})");
  EXPECT_EQ(text_at(parse_or_fail(again.body), {"reason"}), "finalized") << again.body;
  EXPECT_EQ(text_at(chain.last_extrinsic(), {"nonce"}), "1");

  // A block retracted before another finalizes it.
  chain.fault(R"({"submit_outcome":{"outcome":"retract_then_finalize","times":1}})");
  // A retracted block is not an ending: the watch has to go on until a later block finalizes the
  // transaction. Treating the retraction as a failure would answer 502 here.
  const HttpResponse retracted = chain.submit(R"({"agent_id":"7","action":"submit_heartbeat","payload":{}})");
  EXPECT_EQ(text_at(parse_or_fail(retracted.body), {"reason"}), "finalized") << retracted.body;

  // A nonce answer of a width no nonce has, from a node without the account
  // next-index call.
  chain.fault(R"({"nonce_reply":"0x050000","unlisted_methods":["system_accountNextIndex"]})");
  // Only shown if the check fails. The pattern below accepts any 64-digit block hash rather than
  // this one.
  const std::string finalized_hash = text_at(chain.node().control("GET", "/control/state"), {"finalized_hash"});
  // With the next-index method unlisted, the gateway asks the runtime's AccountNonceApi instead.
  // Its reply 0x050000 is three bytes long, hence "answered 3 bytes" in the message.
  const HttpResponse odd = chain.submit(kMoveEast);
  EXPECT_EQ(odd.status, 502);
  const std::string message = text_at(parse_or_fail(odd.body), {"message"});
  EXPECT_TRUE(std::regex_match(message, std::regex("chain submit failed: submit transaction: Error getting account "
                                                   "nonce at block [0-9a-f]{64}: AccountNonceApi_account_nonce "
                                                   "answered 3 bytes, no nonce")))
      << message << " (finalized " << finalized_hash << ")";
}

// The frontier flavour reaches the same judgement and the same endings.
TEST(E2eChainSubmit, AnEthereumStyleSignerIsJudgedAndEndedTheSameWay) {
  // One failure inside a block and one drop from the pool are run with the other kind of signer.
  // The texts are the native ones word for word, so the signature scheme must not show in the
  // answer.
  ChainGateway chain(kFrontier, world_of(kFrontier));
  ASSERT_TRUE(chain.ok());
  chain.fault(R"({"dispatch_error":{"times":1,"error":{"Module":{"pallet":"Action","error":"InsufficientEnergy"}}}})");
  const HttpResponse refused = chain.submit(kMoveEast);
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(text_at(parse_or_fail(refused.body), {"reason"}),
            std::string(kFailedWith) + "Pallet error: Action::InsufficientEnergy");
  // The node's word for a transaction that was included and whose call failed. One that never got
  // into a block would not carry it.
  EXPECT_EQ(text_at(chain.last_extrinsic(), {"verdict"}), "failed");

  chain.fault(R"({"submit_outcome":{"outcome":"dropped","times":1}})");
  const HttpResponse dropped = chain.submit(kMoveEast);
  EXPECT_EQ(dropped.status, 502);
  EXPECT_EQ(dropped.body, error_body("CHAIN_SUBMIT_FAILED",
                                     "chain submit failed: Error during transaction progress: The transaction was "
                                     "dropped: the node dropped the transaction from its pool"));
  EXPECT_EQ(text_at(chain.gw().turn_lines().back(), {"detail", "tx_hash"}),
            without_0x(text_at(chain.last_extrinsic(), {"hash"})));
}

TEST(E2eChainSubmit, SlowATransactionNeverFinalizedAnswers502AfterThirtySeconds) {
  ChainGateway chain(kFrontier, world_of(kFrontier));
  ASSERT_TRUE(chain.ok());
  chain.fault(R"({"submit_outcome":{"outcome":"never_finalize","times":1}})");
  const auto started = std::chrono::steady_clock::now();
  Request req = post("/v1/agents/7/submit", kMoveEast, false);
  // The test client has to wait longer than the gateway's thirty seconds, or it would give up
  // before the answer it checks.
  req.wait = Millis(90'000);
  const HttpResponse r = chain.gw().call(req);
  const auto waited = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - started);
  const json::Value tx = chain.last_extrinsic();
  // The last block named is the birth block plus the era's period of 32, so a transaction born at
  // block 3 gives 35. The birth block is read from what the node decoded, since it depends on
  // where the chain stood.
  const std::string unknown = "wait for finalized block; the fate of transaction " + without_0x(text_at(tx, {"hash"})) +
                              " is unknown: it may still be included up to block " +
                              std::to_string(tx.find("era")->find("birth_block")->as_u64().value_or(0) + 32);
  EXPECT_EQ(r.body, error_body("CHAIN_SUBMIT_FAILED", "chain submit failed: " + unknown));
  EXPECT_EQ(r.status, 502);
  // The lower bound shows that the gateway did not give up early. The upper one allows fifteen
  // seconds for everything around the wait.
  EXPECT_GE(waited.count(), 30'000);
  EXPECT_LT(waited.count(), 45'000);
  // The hash of a transaction that may still land is not lost.
  const json::Value turn = chain.gw().turn_lines().back();
  EXPECT_EQ(text_at(turn, {"detail", "tx_hash"}), without_0x(text_at(tx, {"hash"})));
  EXPECT_EQ(text_at(turn, {"http_error"}), "chain submit failed: " + unknown);
  // Its own log line says so, with the hash it may still land under.
  const auto lines = chain.gw().log("event=submission.done ");
  // Exactly one closing line is expected for the submission; a second would mean that its end was
  // reported twice.
  ASSERT_EQ(lines.size(), 1u);
  // The elapsed time differs from run to run, so the line is checked from both ends around that
  // number.
  EXPECT_TRUE(lines[0].starts_with(" WARN vorn_standalone_api::submit: transaction not finalized in time "
                                   "event=submission.done agent=7 action=move tx_hash=" +
                                   without_0x(text_at(chain.last_extrinsic(), {"hash"})) +
                                   " outcome=timed_out elapsed_ms="))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" reason=\"" + unknown + "\"")) << lines[0];
}


TEST(E2eChainSubmit, RegistrationReadsTheNextIdRegistersOnChainAndBinds) {
  // The signer starts without an agent and the chain's next id is 12, which is where the 12 in the
  // answers below comes from.
  ChainGateway chain(kNative, unregistered(world_of(kNative), 12));
  ASSERT_TRUE(chain.ok());
  EXPECT_EQ(text_at(parse_or_fail(chain.gw().call(get("/v1/identity")).body), {"bound"}), "false");

  const HttpResponse r = chain.gw().call(post_empty("/v1/register"));
  // Both amounts are in base units of 18 decimals: a balance of 2 tokens against a minimum of
  // 0.001.
  EXPECT_EQ(r.body,
            R"({"agent_id":"12","already_registered":false,"gas_balance_wei":"2000000000000000000","min_gas_wei":"1000000000000000"})");
  const json::Value x = chain.last_extrinsic();
  EXPECT_EQ(text_at(x, {"verdict"}), "applied");
  EXPECT_EQ(text_at(x, {"call", "pallet"}), "Agent");
  EXPECT_EQ(text_at(x, {"call", "name"}), "register_agent");
  // The request had no body, so the name goes out as null. The spawn cell (128, 128) comes from
  // the gateway, as the caller gave none.
  EXPECT_EQ(json::to_compact(*x.find("call")->find("args")), R"({"name":null,"spawn_x":"128","spawn_y":"128"})");
  EXPECT_EQ(text_at(parse_or_fail(chain.gw().call(get("/v1/identity")).body), {"bound_agent_id"}), "12");

  // The chain now knows the signer's agent: nothing more is registered.
  EXPECT_EQ(chain.gw().call(post_empty("/v1/register")).body, R"({"agent_id":"12","already_registered":true})");
  // Still the one transaction of the first call: the second answer came from the chain's state and
  // spent no nonce.
  EXPECT_EQ(chain.extrinsics().size(), 1u);
}

TEST(E2eChainSubmit, TheRegisteredIdIsTheOneTheRuntimeAnnounces) {
  // Another registrant takes the id read before ours lands.
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced);
    json::Value world = unregistered(world_of(kFrontier), 12);
    // When false, the node leaves out the event that announces the new id, and the gateway has
    // just its earlier read to go by.
    world.set("register_event", json::Value(announced));
    ChainGateway chain(kFrontier, std::move(world));
    ASSERT_TRUE(chain.ok());
    // Queued, so the new value is not visible at once. The gateway first reads 12 as the next id,
    // and by the time the registration lands the counter stands at 20.
    chain.node().control("POST", "/control/storage",
                         R"({"queue":true,"entries":[{"item":"Agent.NextAgentId","value":20}]})");
    const HttpResponse r = chain.gw().call(post("/v1/register", R"({"agent_name":"Ada"})"));
    ASSERT_EQ(r.status, 200) << r.body;
    // Without the runtime's word, the id read before is all there is.
    EXPECT_EQ(text_at(parse_or_fail(r.body), {"agent_id"}), announced ? "20" : "12");
  }
}

// Registration and submissions of one signer draw on one nonce sequence: run
// at once, every transaction the node sees has a nonce of its own, none held
// or refused as stale.
TEST(E2eChainSubmit, ARegistrationAmongSubmissionsTakesANonceOfItsOwn) {
  // The configured id binds the gateway to agent 7 from the start although the signer has no
  // agent, so moves for 7 can run while the registration is still under way.
  ChainGateway chain(kNative, unregistered(world_of(kNative), 12), {{"VORN_AGENT_ID", "7"}});
  ASSERT_TRUE(chain.ok());
  // Slows the steps of a submission so that the calls below overlap. Run one after another, they
  // would get consecutive nonces without any shared sequence.
  chain.fault(R"({"submit_step_ms": 20})");
  std::vector<std::future<HttpResponse>> calls;
  calls.push_back(std::async(std::launch::async, [&] { return chain.gw().call(post_empty("/v1/register")); }));
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return chain.submit(kMoveEast); }));
  }
  std::vector<HttpResponse> answers;
  // Futures are collected in the order they were pushed, not in the order they finish, so
  // answers[0] is the registration.
  for (auto& c : calls) answers.push_back(c.get());
  EXPECT_EQ(text_at(parse_or_fail(answers[0].body), {"agent_id"}), "12") << answers[0].body;

  std::vector<std::uint64_t> nonces;
  bool registered = false;
  for (const json::Value& x : chain.extrinsics()) {
    // Both verdicts mean that the transaction was included and used its nonce. The first move
    // lands on (4, 4) and a later one finds no cell to the east, so "failed" is normal here; a
    // stale or held nonce would show some other verdict.
    EXPECT_TRUE(text_at(x, {"verdict"}) == "applied" || text_at(x, {"verdict"}) == "failed") << json::to_compact(x);
    registered = registered || text_at(x, {"call", "name"}) == "register_agent";
    nonces.push_back(std::stoull(text_at(x, {"nonce"})));
  }
  EXPECT_TRUE(registered);
  // Every submission that reached the chain answered with its hash; those
  // after the binding moved to agent 12 were refused before any transaction.
  std::size_t submitted = 0;
  for (std::size_t i = 1; i < answers.size(); ++i) {
    // "<absent>" is what text_at gives for a path that is not there. An answer counts as sent only
    // with status 200 and a hash.
    const bool sent = answers[i].status == 200 && text_at(parse_or_fail(answers[i].body), {"tx_hash"}) != "<absent>";
    EXPECT_TRUE(sent || answers[i].status >= 400) << answers[i].body;
    submitted += sent;
  }
  // One transaction for the registration and one for each move that was sent. A difference means
  // that a transaction went out unreported or that a hash was made up.
  EXPECT_EQ(nonces.size(), 1 + submitted);
  EXPECT_GE(nonces.size(), 2u);
  std::sort(nonces.begin(), nonces.end());
  std::vector<std::uint64_t> expected(nonces.size());
  std::iota(expected.begin(), expected.end(), 0);
  // The order of arrival is not fixed, so the nonces are sorted first. With three moves sent they
  // must be 0, 1, 2, 3: a repeated number means two calls shared a nonce, a gap means one was
  // lost.
  EXPECT_EQ(nonces, expected);
}

TEST(E2eChainSubmit, MacrosAndTheAutopilotSubmitOnTheSameRoad) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  LiveGateway& gw = chain.gw();
  // East and then west: the second step works only from where the first one landed, and it brings
  // the agent back to (3, 4).
  const std::string steps =
      R"({"kind":"sequence","tick_interval_ms":0,"steps":[{"action":"move","payload":{"direction":"east"}},)"
      R"({"action":"move","payload":{"direction":"west"}}]})";
  ASSERT_EQ(gw.call(post("/v1/agents/7/macros/run", steps)).status, 200);
  // The run request answers before the macro is done, so the status is polled until it no longer
  // runs. Counting turns sooner could find just one.
  gw.poll("/v1/agents/7/macros/status", [](const std::string& s) { return s.find(R"("running":false)") != std::string::npos; });
  auto count = [&](std::string_view op) { return gw.turn_lines_with_op(op); };
  const auto macro_turns = count("macro_submit");
  ASSERT_EQ(macro_turns.size(), 2u);
  auto sent = chain.extrinsics();
  ASSERT_EQ(sent.size(), 2u);
  // The steps go one at a time, so turn i belongs to transaction i and the nonces follow the same
  // order.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(text_at(sent[i], {"verdict"}), "applied");
    EXPECT_EQ(text_at(sent[i], {"nonce"}), std::to_string(i));
    EXPECT_EQ(text_at(macro_turns[i], {"submit_result", "tx_hash"}), without_0x(text_at(sent[i], {"hash"})));
  }
  EXPECT_EQ(text_at(sent[0], {"call", "args", "direction"}), "East");
  EXPECT_EQ(text_at(sent[1], {"call", "args", "direction"}), "West");

  ASSERT_EQ(gw.call(post("/v1/agents/7/autopilot/start", R"({"policy":"move","tick_interval_ms":50})")).status, 200);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // Leaves as soon as one autopilot turn exists, or at the deadline. A timeout is not reported
  // here but by the assertion on the empty list below.
  while (count("autopilot_submit").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(Millis(20));
  }
  EXPECT_EQ(gw.call(post_empty("/v1/agents/7/autopilot/stop")).status, 200);
  const auto autopilot_turns = count("autopilot_submit");
  ASSERT_FALSE(autopilot_turns.empty());
  const std::string hash = text_at(autopilot_turns[0], {"submit_result", "tx_hash"});
  // Fetched again after the autopilot has stopped, as the earlier copy holds just the macro's
  // transactions.
  sent = chain.extrinsics();
  // The first two entries are the macro's and are skipped. The autopilot may have sent several by
  // now, so its first turn is looked for among all the later ones.
  EXPECT_TRUE(std::any_of(sent.begin() + 2, sent.end(),
                          [&](const json::Value& x) { return without_0x(text_at(x, {"hash"})) == hash; }))
      << "the autopilot's transaction reached the node";
}


// A coroutine of its own: the frame holds the arguments, where a lambda's
// captures would die with the lambda.
boost::asio::awaitable<std::expected<chain::SubmitReceipt, chain::SubmitFailure>> submit_one(
    std::shared_ptr<chain::ChainClient> client, const chain::UpstreamSigner* signer, chain::NonceSequence* nonces,
    chain::RuntimeCall call) {
  // The shared_ptr in the frame keeps the client alive. The signer and the nonce sequence are
  // plain pointers, so the caller must keep both until the future is ready.
  co_return co_await chain::submit_with_signer(*client, *signer, *nonces, call);
}

// The chain client alone, many submissions of one signer at once.
TEST(E2eChainSubmit, TwentyConcurrentSubmissionsTakeTwentyConsecutiveNonces) {
  FakeNode node(world_of(kNative));
  ASSERT_TRUE(node.ok());
  Runtime rt;
  auto client = connect(rt, node, chain::RuntimeKind::Native);
  ASSERT_TRUE(client);
  auto signer = chain::build_upstream_signer(chain::RuntimeKind::Native, std::string_view("//Alice"), std::nullopt);
  ASSERT_TRUE(signer);
  // One sequence is shared by all the submissions. With a sequence each, they could all read the
  // same next nonce from the node and collide.
  chain::NonceSequence nonces(rt.executor());
  const chain::RuntimeCall heartbeat{"Action", "submit_heartbeat", {scale::Value::uint(7)}};

  constexpr int kCount = 20;
  std::vector<std::future<std::expected<chain::SubmitReceipt, chain::SubmitFailure>>> done;
  // All twenty are started before the first is waited for, so they compete for nonces on the
  // runtime's three threads.
  for (int i = 0; i < kCount; ++i) {
    done.push_back(
        boost::asio::co_spawn(rt.executor(), submit_one(client, &*signer, &nonces, heartbeat), boost::asio::use_future));
  }
  std::set<std::string> hashes;
  for (auto& f : done) {
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    auto receipt = f.get();
    ASSERT_TRUE(receipt) << receipt.error().error.chain();
    EXPECT_EQ(receipt->status, "finalized");
    hashes.insert(receipt->extrinsic_hash);
  }
  // A set drops duplicates, so twenty entries mean that no two receipts name the same transaction.
  EXPECT_EQ(hashes.size(), static_cast<std::size_t>(kCount));
  json::Value log = node.control("GET", "/control/extrinsics");
  std::vector<std::uint64_t> seen;
  for (const json::Value& x : log.find("extrinsics")->as_array()) {
    EXPECT_EQ(text_at(x, {"verdict"}), "applied");
    seen.push_back(std::stoull(text_at(x, {"nonce"})));
  }
  std::sort(seen.begin(), seen.end());
  std::vector<std::uint64_t> expected(kCount);
  std::iota(expected.begin(), expected.end(), 0);
  // Transactions may reach the node in any order, hence the sort. They must then be 0 to 19
  // without a gap, and the "applied" verdicts above show that none was refused on the way.
  EXPECT_EQ(seen, expected);
}

TEST(E2eChainSubmit, ASigningPayloadOver256BytesIsSignedAsItsDigest) {
  // No game call grows that long; a remark of the runtime does.
  for (const Flavour* f : {&kNative, &kFrontier}) {
    SCOPED_TRACE(f->name);
    FakeNode node(world_of(*f));
    ASSERT_TRUE(node.ok());
    Runtime rt;
    // Both pointers come from the list above, so comparing addresses is enough to pick the runtime
    // kind.
    const auto kind = f == &kNative ? chain::RuntimeKind::Native : chain::RuntimeKind::Frontier;
    auto client = connect(rt, node, kind);
    ASSERT_TRUE(client);
    auto signer = chain::build_upstream_signer(kind, std::string_view(f->signer_uri), std::nullopt);
    ASSERT_TRUE(signer);
    chain::NonceSequence nonces(rt.executor());
    // The 300 bytes of the remark alone put the payload past 256, whatever the other signed fields
    // add.
    const chain::RuntimeCall remark{"System", "remark", {scale::Value::bytes(std::string(300, 'r'))}};
    auto done = boost::asio::co_spawn(rt.executor(), submit_one(client, &*signer, &nonces, remark), boost::asio::use_future);
    ASSERT_EQ(done.wait_for(kWait), std::future_status::ready);
    auto receipt = done.get();
    ASSERT_TRUE(receipt) << receipt.error().error.chain();
    EXPECT_EQ(receipt->status, "finalized");
    json::Value log = node.control("GET", "/control/extrinsics");
    const json::Value& x = log.find("extrinsics")->as_array().back();
    // The node checks the signature with its own library. Signing the long payload itself instead
    // of its digest would make this false.
    EXPECT_EQ(text_at(x, {"signature_valid"}), "true");
    // Guards the test itself: were the payload 256 bytes or shorter, the digest rule would not
    // apply and the signature check above would prove nothing about it.
    EXPECT_GT(std::stoi(text_at(x, {"payload_bytes"})), 256);
  }
}

TEST(E2eChainSubmit, ASignerOfTheOtherFlavourIsRefusedBeforeAnyRequest) {
  FakeNode node(world_of(kFrontier));
  ASSERT_TRUE(node.ok());
  Runtime rt;
  auto frontier = connect(rt, node, chain::RuntimeKind::Frontier);
  // Both clients talk to the same frontier node. The kind is the one passed to connect, so this
  // second client acts as a native one even here.
  auto native = connect(rt, node, chain::RuntimeKind::Native);
  ASSERT_TRUE(frontier && native);
  auto sr25519 = chain::build_upstream_signer(chain::RuntimeKind::Native, std::string_view("//Alice"), std::nullopt);
  auto eth = chain::build_upstream_signer(chain::RuntimeKind::Frontier, std::string_view("//Morva"), std::nullopt);
  ASSERT_TRUE(sr25519 && eth);
  chain::NonceSequence nonces(rt.executor());
  const chain::RuntimeCall heartbeat{"Action", "submit_heartbeat", {scale::Value::uint(7)}};
  // Connecting has already made requests, so the log is emptied before the attempts that must make
  // none.
  node.control("POST", "/control/requests");
  struct Case {
    std::shared_ptr<chain::ChainClient> client;
    const chain::UpstreamSigner* signer;
    const char* error;
  };
  // Each client is paired with the signer of the other one, so the check is tried in both
  // directions.
  for (const Case& c : {Case{frontier, &*sr25519, "frontier runtime requires ethereum signer, got sr25519"},
                        Case{native, &*eth, "native runtime requires sr25519 signer, got eth"}}) {
    SCOPED_TRACE(c.error);
    auto f = boost::asio::co_spawn(rt.executor(), submit_one(c.client, c.signer, &nonces, heartbeat),
                                   boost::asio::use_future);
    ASSERT_EQ(f.wait_for(kWait), std::future_status::ready);
    auto got = f.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().error.chain(), c.error);
    // Nothing was signed, so the failure has no hash that a caller could take for a transaction
    // still on its way.
    EXPECT_FALSE(got.error().tx_hash);
  }
  // Not even a nonce was asked for: the signer is checked against the client's kind before the
  // node is contacted.
  EXPECT_EQ(node.request_methods(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorn::e2e
