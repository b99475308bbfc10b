// The three access guards and the mapping of backend failures.
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>

#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "gateway/guards.hpp"
#include "gateway_fixture.hpp"

namespace vorn::gateway::testing {
namespace {

using chain::ChainError;

struct PeerCase {
  const char* address;
  bool passes;
};

class LoopbackPeer : public ::testing::TestWithParam<PeerCase> {};

TEST_P(LoopbackPeer, OnlyLoopbackAddresses) {
  // Only the address varies between rows; the port is the same throughout and plays no part in the
  // expected result.
  const asio::ip::tcp::endpoint peer(asio::ip::make_address(GetParam().address), 5555);
  auto r = require_loopback_peer(peer);
  EXPECT_EQ(r.has_value(), GetParam().passes) << GetParam().address;
  if (!r) {
    // The whole error is compared: status, code and text.
    EXPECT_EQ(r.error(), ApiError(403, ErrorCode::Unauthorized,
                                  "this endpoint is only available from loopback (127.0.0.1 / ::1)"));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LoopbackPeer,
                         ::testing::Values(PeerCase{"127.0.0.1", true}, PeerCase{"127.1.2.3", true},
                                           PeerCase{"127.255.255.255", true}, PeerCase{"::1", true},
                                           PeerCase{"::1%1", true}, PeerCase{"::ffff:127.0.0.1", false},
                                           PeerCase{"192.168.1.10", false}, PeerCase{"128.0.0.1", false},
                                           PeerCase{"::", false}, PeerCase{"fe80::1", false}));

TEST(LocalCapability, HeaderValues) {
  struct Case {
    // A list of pairs rather than a map, because the same header may occur twice and the order
    // matters.
    std::vector<std::pair<const char*, const char*>> headers;
    bool passes;
  };
  // The name is matched without regard to case, but the value must be exactly "1": "01", "true"
  // and "1 " with a trailing space all fail. When the header is repeated the first value decides,
  // so 1 then 0 passes and 0 then 1 is refused.
  const Case cases[] = {
      {{{"x-vorn-local-agent", "1"}}, true},
      {{{"X-VORN-LOCAL-AGENT", "1"}}, true},
      {{{"x-vorn-local-agent", "1"}, {"x-vorn-local-agent", "0"}}, true},
      {{{"x-vorn-local-agent", "0"}, {"x-vorn-local-agent", "1"}}, false},
      {{{"x-vorn-local-agent", "true"}}, false},
      {{{"x-vorn-local-agent", "01"}}, false},
      {{{"x-vorn-local-agent", ""}}, false},
      {{{"x-vorn-local-agent", "1 "}}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    // A new capture for each row keeps the count of denials from including those of earlier rows.
    CapturedLog log;
    http::HeaderMap headers;
    for (auto [name, value] : c.headers) headers.add(name, value);
    auto r = require_local_capability(headers);
    EXPECT_EQ(r.has_value(), c.passes);
    const auto denied = log.lines_with("gateway.auth.denied");
    // A request that passes must leave no denial in the log.
    if (c.passes) {
      EXPECT_TRUE(denied.empty());
      continue;
    }
    EXPECT_EQ(r.error(), ApiError(401, ErrorCode::AdminRequired, "missing required header `x-vorn-local-agent: 1`"));
    // Exactly one line for each refusal; the ASSERT also guards the index below.
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_NE(denied[0].find(" WARN vorn_standalone_api::gateway: missing local capability header "
                             R"(event=gateway.auth.denied actor=local_http target=admin_api )"
                             R"(result_code=ADMIN_REQUIRED)"),
              std::string::npos)
        << denied[0];
  }
}

// Byte for byte whatever the backend: a chain reads "07" as agent 7, but the
// guard never reads the id as a number.
TEST(BoundAgent, ComparedByteForByteOnEveryBackend) {
  struct Case {
    const char* bound;
    const char* path;  // as sent, percent-encoded
    int status;
    const char* message;  // of the refusal
  };
  const char* const unbound =
      "no bound agent_id yet; complete POST /v1/register or set VORN_AGENT_ID before using /v1/agents/:id/*";
  // The path id is percent-decoded before it is compared, so "%207" becomes a space and 7, and the
  // message shows the decoded form. A plus sign stays a plus. The placeholder as path id is an
  // ordinary mismatch on a bound gateway, yet gives 409 on an unbound one although the two texts
  // are equal, so the unbound state must be tested before the comparison.
  const Case cases[] = {
      {"7", "7", 200, ""},
      {"7", "07", 400, "this gateway instance is bound to one agent (`7`); path id `07` does not match"},
      {"7", "007", 400, "this gateway instance is bound to one agent (`7`); path id `007` does not match"},
      {"007", "7", 400, "this gateway instance is bound to one agent (`007`); path id `7` does not match"},
      {"7", "+7", 400, "this gateway instance is bound to one agent (`7`); path id `+7` does not match"},
      {"7", "%207", 400, "this gateway instance is bound to one agent (`7`); path id ` 7` does not match"},
      {"7", "7%20", 400, "this gateway instance is bound to one agent (`7`); path id `7 ` does not match"},
      {"7", "7.0", 400, "this gateway instance is bound to one agent (`7`); path id `7.0` does not match"},
      {"7", "__unbound__", 400,
       "this gateway instance is bound to one agent (`7`); path id `__unbound__` does not match"},
      {"__unbound__", "7", 409, unbound},
      {"__unbound__", "__unbound__", 409, unbound},
  };
  // Only the backend kind in the state differs between the two passes; the data comes from the
  // in-memory world both times.
  for (const bool chain : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(chain ? "chain" : "memory") + " backend, bound " + c.bound + ", path " + c.path);
      // Passing the placeholder to with_bound has the same effect as unbound(), since the fixture
      // compares the text of the id.
      Options options = Options().with_bound(c.bound);
      if (chain) options.as_chain_backend();
      Gateway gw(options);
      // Twice: a refusal leaves the bound id's lock free for the next request.
      for (int round = 0; round < 2; ++round) {
        auto res = gw.get(std::string("/v1/agents/") + c.path);
        ASSERT_EQ(res.status, c.status) << res.body;
        // For a match the status is enough; the body of the agent answer is not checked here.
        if (c.status == 200) continue;
        std::string body =
            c.status == 409 ? R"({"code":"AGENT_UNBOUND","message":")" : R"({"code":"INVALID_PAYLOAD","message":")";
        // The message is appended without JSON escaping, which works because no row contains a
        // quote or backslash.
        body += c.message;
        body += "\"}";
        EXPECT_JSON_ANSWER(res, c.status, body);
      }
    }
  }
}

// A guard that finds the bound id being replaced waits for the replacement,
// judges by the new id and leaves no claim on the lock behind.
TEST(BoundAgent, GuardWaitsForTheIdBeingReplaced) {
  asio::io_context io;
  auto pool = std::make_shared<async::BlockingPool>(1);
  // Starts unbound, so a guard that judged by the old id would answer with a refusal. There is no
  // backend because the guard needs only the state.
  GatewayState state = vorn::testing::in_memory_gateway_state(io.get_executor(), std::string(kUnboundAgentId),
                                                              "settings.json", nullptr, pool);
  BoundAgent& bound = *state.bound_agent_id;
  // The test plays the part of the replacement by holding the lock itself.
  auto held = bound.lock.try_lock();
  ASSERT_TRUE(held.has_value());
  std::optional<GuardResult> result;
  asio::co_spawn(io, require_bound_agent(state, "5"), [&](std::exception_ptr, GuardResult r) { result = std::move(r); });
  // poll_one runs at most one ready handler and does not block, so fifty rounds give the guard
  // plenty of chances to finish too early without hanging the test.
  for (int i = 0; i < 50; ++i) io.poll_one();
  EXPECT_FALSE(result.has_value()) << "the guard read the id while it was held";

  // The new id is stored while the lock is still held, so a waiter that gets the lock afterwards
  // sees "5" and not the placeholder.
  bound.agent_id = "5";
  held->unlock();
  // Resumes the waiting guard and returns once no work is left.
  io.run();
  ASSERT_TRUE(result.has_value());
  // Two layers: the outer optional says that the guard finished, the inner result that it let the
  // request through.
  EXPECT_TRUE(result->has_value());
  // Succeeds only if the guard gave up the lock after reading the id.
  EXPECT_TRUE(bound.lock.try_lock().has_value());
  pool->join();
}

TEST(ErrorBuilders, EveryKindByEveryBuilder) {
  struct Case {
    ChainError error;
    // Expected answers of the three builders for the same failure, in the order in which the loop
    // below checks them.
    ApiError read, chain, submit;
  };
  // The read builder keeps a missing agent as 404 and turns everything else into a 502 read
  // failure. The chain builder picks status and code by kind and gives mostly the bare detail, for
  // example 503 for an unavailable RPC and 400 for a forbidden method. The submit builder makes
  // everything a 502 submit failure, even a missing agent. A prefix is not doubled:
  // submit_failed("t") gives "chain submit failed: t".
  const Case cases[] = {
      {ChainError::agent_not_found("9"), {404, ErrorCode::AgentNotFound, "agent not found: 9"},
       {404, ErrorCode::AgentNotFound, "agent not found: 9"},
       {502, ErrorCode::ChainSubmitFailed, "chain submit failed: agent not found: 9"}},
      {ChainError::read_failed("fetch native agent: timeout"),
       {502, ErrorCode::ChainReadFailed, "chain read failed: fetch native agent: timeout"},
       {502, ErrorCode::ChainReadFailed, "fetch native agent: timeout"},
       {502, ErrorCode::ChainSubmitFailed, "chain submit failed: chain read failed: fetch native agent: timeout"}},
      {ChainError::submit_failed("t"), {502, ErrorCode::ChainReadFailed, "chain read failed: chain submit failed: t"},
       {502, ErrorCode::ChainSubmitFailed, "t"}, {502, ErrorCode::ChainSubmitFailed, "chain submit failed: t"}},
      {ChainError::evm_rpc_unavailable("t"),
       {502, ErrorCode::ChainReadFailed, "chain read failed: EVM JSON-RPC unavailable: t"},
       {503, ErrorCode::ChainReadFailed, "t"},
       {502, ErrorCode::ChainSubmitFailed, "chain submit failed: EVM JSON-RPC unavailable: t"}},
      {ChainError::evm_method_not_allowed("eth_sign"),
       {502, ErrorCode::ChainReadFailed, "chain read failed: EVM JSON-RPC method not allowed: eth_sign"},
       {400, ErrorCode::InvalidPayload, "json-rpc method not allowed: eth_sign"},
       {502, ErrorCode::ChainSubmitFailed, "chain submit failed: EVM JSON-RPC method not allowed: eth_sign"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api_error_from_read(c.error), c.read);
    EXPECT_EQ(api_error_from_chain(c.error), c.chain);
    EXPECT_EQ(api_error_from_submit(c.error), c.submit);
  }
}

TEST(ErrorBody, AnsweredAsCodeThenMessage) {
  // The message contains quotes, so the expected body also shows that they are escaped.
  auto res = api_error_response(api_error(404, ErrorCode::WikiDocNotFound, "unknown wiki document: \"x\""));
  EXPECT_JSON_ANSWER(res, 404, R"({"code":"WIKI_DOC_NOT_FOUND","message":"unknown wiki document: \"x\""})");
}

}  // namespace
}  // namespace vorn::gateway::testing
