// The signer's nonce as a submission asks the node for it: its next-index
// method once (read ahead beside the snapshot), the runtime's nonce once when
// that fails or runs out of time, and an answer that names the node's cause
// when neither gives one.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "chain_gateway.hpp"
#include "harness.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHeartbeat = R"({"agent_id":"7","action":"submit_heartbeat","payload":{}})";

// How often the node was asked for the signer's nonce, by each way.
struct NonceAsks {
  std::size_t next_index = 0;
  std::size_t runtime = 0;
};

NonceAsks nonce_asks(FakeNode& node) {
  NonceAsks out;
  const json::Value answer = node.control("GET", "/control/requests");
  const json::Value* log = answer.find("requests");
  if (log == nullptr || !log->is_array()) return out;
  for (const json::Value& r : log->as_array()) {
    const std::string method = text_at(r, {"method"});
    if (method == "system_accountNextIndex") ++out.next_index;
    const json::Value* params = r.find("params");
    if (method == "state_call" && params != nullptr && params->is_array() && !params->as_array().empty() &&
        params->as_array()[0].is_string() && params->as_array()[0].as_string() == "AccountNonceApi_account_nonce") {
      ++out.runtime;
    }
  }
  return out;
}

// The next-index method late past its bound, or failing: it is not asked
// again, the runtime's nonce is asked once instead, and the submission goes
// on with it; when that fails too the answer names both causes. (The late
// one was asked twice and answered 502 after 60 s; a busy one answered
// "Error getting account nonce at block ..." without the cause.)
TEST(E2eChainNonce, SlowANonceMethodLateOrFailingIsAskedOnceAndTheRuntimesNonceOnceAfterIt) {
  struct Case {
    const char* name;
    const char* fault;
    const char* cause;  // of the 502; none: the submission goes on
  };
  const Case cases[] = {
      {"answered 35 s late", R"({"latency_ms":{"system_accountNextIndex":35000}})", nullptr},
      {"busy", R"({"methods":{"system_accountNextIndex":{"code":-32000,"message":"busy"}}})", nullptr},
      {"busy, and the runtime's nonce of no width a nonce has",
       R"({"methods":{"system_accountNextIndex":{"code":-32000,"message":"busy"}},"nonce_reply":"0x050000"})",
       "system_accountNextIndex: JSON-RPC error -32000: busy; AccountNonceApi_account_nonce answered 3 bytes, no "
       "nonce"},
  };
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    chain.fault(c.fault);
    chain.node().control("POST", "/control/requests");
    const std::size_t sent = chain.extrinsics().size();
    Request req = post("/v1/agents/7/submit", kHeartbeat, false);
    req.wait = 120s;
    const auto started = std::chrono::steady_clock::now();
    const HttpResponse r = chain.gw().call(req);
    const auto took = std::chrono::steady_clock::now() - started;
    const NonceAsks asked = nonce_asks(chain.node());
    chain.node().control("POST", "/control/faults/clear");
    EXPECT_EQ(asked.next_index, 1u);
    EXPECT_EQ(asked.runtime, 1u);
    // One request bound and the fallback, with room for a busy machine; two
    // bounds were 60 s.
    EXPECT_LT(took, 50s);
    if (c.cause == nullptr) {
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(text_at(parse_or_fail(r.body), {"accepted"}), "true") << r.body;
      EXPECT_EQ(chain.extrinsics().size(), sent + 1);
      continue;
    }
    EXPECT_EQ(r.status, 502) << r.body;
    const std::string message = text_at(parse_or_fail(r.body), {"message"});
    const std::string head = "chain submit failed: submit transaction: Error getting account nonce at block ";
    ASSERT_TRUE(message.starts_with(head)) << message;
    const std::string block = message.substr(head.size(), 64);
    EXPECT_TRUE(std::regex_match(block, std::regex("[0-9a-f]{64}"))) << message;
    EXPECT_EQ(message, head + block + ": " + c.cause);
    EXPECT_EQ(chain.extrinsics().size(), sent);
  }
}

}  // namespace
}  // namespace vorn::e2e
