// Route table, the Host check and the service information routes.
#include <string>

#include <gtest/gtest.h>

#include "gateway/guards.hpp"
#include "gateway_fixture.hpp"

namespace vorn::gateway::testing {
namespace {

struct DispatchCase {
  // One row of the route table: the request line to send and the answer to expect. The rows set no
  // Host header, so the Host check has nothing to refuse and routing alone decides the status.
  const char* method;
  const char* target;
  int status;
  const char* allow;  // nullptr: no Allow header
};

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(Dispatch, AnswersByPathAndMethod) {
  const DispatchCase& c = GetParam();
  Gateway gw;
  http::Request req;
  req.method = c.method;
  req.target = c.target;
  auto res = gw.call(std::move(req));
  EXPECT_EQ(res.status, c.status);
  auto allow = res.headers.get("allow");
  if (c.allow) {
    // ASSERT stops the test here, so the next line does not dereference an empty optional when the
    // header is missing.
    ASSERT_TRUE(allow);
    EXPECT_EQ(*allow, c.allow);
  } else {
    // A 404 and a 200 must both come without an Allow header; in this table it belongs to 405
    // alone.
    EXPECT_FALSE(allow);
  }
  // Refusals by the route table carry no body, unlike those made by a handler or guard, which
  // answer with a JSON code and message.
  if (c.status == 404 || c.status == 405) {
    EXPECT_EQ(res.body, "");
  }
}

// Paths match exactly, so "/health/" is a 404 although "/health" exists, while the query is left
// out of the match and "/health?x=1" gives 200. OPTIONS gets no special handling. GET on the mode
// switch gives 405 rather than 401 even though the capability header is absent, so the method is
// judged before that guard. Allow is compared as a whole string: "GET,HEAD" has no space after the
// comma.
INSTANTIATE_TEST_SUITE_P(
    Table, Dispatch,
    ::testing::Values(DispatchCase{"GET", "/v1/nothing-here", 404, nullptr}, DispatchCase{"GET", "/health/", 404, nullptr},
                      DispatchCase{"GET", "/", 404, nullptr}, DispatchCase{"PUT", "/health", 405, "GET,HEAD"},
                      DispatchCase{"OPTIONS", "/health", 405, "GET,HEAD"},
                      DispatchCase{"GET", "/v1/mode/switch", 405, "POST"},
                      DispatchCase{"GET", "/v1/agents/1/memory", 405, "DELETE"},
                      DispatchCase{"POST", "/v1/agents/1/memory/turns", 405, "GET,HEAD"},
                      DispatchCase{"HEAD", "/health", 200, nullptr}, DispatchCase{"GET", "/health?x=1", 200, nullptr}));

TEST(Service, HealthIsAlwaysOk) {
  Gateway gw(Options().unbound());
  // Neither a missing agent nor client mode may change the health answer, so both are set up
  // before asking.
  gw.core().switch_mode(model::Mode::Client);
  EXPECT_JSON_ANSWER(gw.get("/health"), 200, R"({"status":"ok"})");
}

TEST(Service, IdentityOfInMemoryGateway) {
  // The explicit flag is independent of the id: the bound id is still the default "1", and only
  // agent_id_explicit changes in the answer.
  Gateway bound(Options().explicit_agent_id());
  EXPECT_JSON_ANSWER(bound.get("/v1/identity"), 200,
                     R"({"agent_id_explicit":true,"bound":true,"bound_agent_id":"1","chain_backend":"memory",)"
                     R"("evm_address":null,"memory_chain_id":"memory-chain",)"
                     R"("memory_namespace":"vorn:memory-chain:none:memory-dev","resolved_agent_id":null})");
  // Without an agent, bound_agent_id holds the placeholder text rather than null, so a client has
  // to read `bound` to tell the two apart.
  Gateway unbound(Options().unbound());
  EXPECT_JSON_ANSWER(unbound.get("/v1/identity"), 200,
                     R"({"agent_id_explicit":false,"bound":false,"bound_agent_id":"__unbound__","chain_backend":"memory",)"
                     R"("evm_address":null,"memory_chain_id":"memory-chain",)"
                     R"("memory_namespace":"vorn:memory-chain:none:memory-dev","resolved_agent_id":null})");
}

TEST(Service, RuntimeInfoOfFreshStart) {
  // 750 differs from the fixture's default of 1200, so the value in the answer must have come from
  // the option.
  Gateway gw(Options().with_tick_interval(750));
  EXPECT_JSON_ANSWER(gw.get("/v1/runtime/info"), 200,
                     R"({"agent_id":"1","degraded":false,"guidance":null,"last_action":null,"last_error":null,)"
                     R"("mode":"gateway","mode_epoch":0,"paused":false,"tick_count":0,"tick_interval_ms":750})");
  Gateway unbound(Options().unbound());
  // Only the head of the body is compared here; the remaining fields are pinned by the bound case
  // above.
  EXPECT_TRUE(starts_with(unbound.get("/v1/runtime/info").body, R"({"agent_id":"__unbound__","degraded":false,)"));
}

// The epoch counts real changes, not requests: gateway to client gives 1, client to client stays
// at 1 with changed false, and client back to gateway gives 2.
TEST(Service, ModeSwitchSequence) {
  CapturedLog log;
  Gateway gw;
  EXPECT_JSON_ANSWER(gw.get("/v1/mode"), 200, R"({"mode":"gateway","mode_epoch":0})");
  EXPECT_JSON_ANSWER(gw.post_json("/v1/mode/switch", R"({"mode":"client"})", true), 200,
                     R"({"previous_mode":"gateway","current_mode":"client","changed":true,"mode_epoch":1})");
  EXPECT_JSON_ANSWER(gw.get("/v1/mode"), 200, R"({"mode":"client","mode_epoch":1})");
  EXPECT_JSON_ANSWER(gw.post_json("/v1/mode/switch", R"({"mode":"client"})", true), 200,
                     R"({"previous_mode":"client","current_mode":"client","changed":false,"mode_epoch":1})");
  // The mode may also be written as an object with the name as key and null as value; it must act
  // just like the plain string.
  EXPECT_JSON_ANSWER(gw.post_json("/v1/mode/switch", R"({"mode":{"gateway":null}})", true), 200,
                     R"({"previous_mode":"client","current_mode":"gateway","changed":true,"mode_epoch":2})");
  EXPECT_JSON_ANSWER(gw.get("/v1/mode"), 200, R"({"mode":"gateway","mode_epoch":2})");

  const auto lines = log.lines_with("gateway.mode.switch");
  // Three switch requests give three lines, so a request that changes nothing is logged too, and
  // the reads of the mode add none. The ASSERT also protects the indexing below.
  ASSERT_EQ(lines.size(), 3u);
  // Index 1 is the repeated switch to client. The log spells the modes with a capital, while the
  // JSON answers use lower case.
  EXPECT_NE(lines[1].find(" INFO vorn_standalone_api::gateway: mode switch request processed "
                          R"(event=gateway.mode.switch actor=local_http target=core_mode result_code=OK )"
                          R"(previous_mode=Client current_mode=Client mode_epoch=1 changed=false)"),
            std::string::npos)
      << lines[1];
}

TEST(Service, ModeSwitchWithoutHeaderChangesNothing) {
  CapturedLog log;
  Gateway gw;
  EXPECT_JSON_ANSWER(gw.post_json("/v1/mode/switch", R"({"mode":"client"})"), 401,
                     R"({"code":"ADMIN_REQUIRED","message":"missing required header `x-vorn-local-agent: 1`"})");
  // Reads the core state directly instead of over HTTP. Epoch 0 shows that no switch took place,
  // not even one that was undone afterwards.
  EXPECT_EQ(gw.core().read_mode(), (model::ModeRead{model::Mode::Gateway, 0}));
  // A refused request is logged as a denial and must not appear under the switch event as well.
  EXPECT_TRUE(log.lines_with("gateway.mode.switch").empty());
  EXPECT_EQ(log.lines_with("gateway.auth.denied").size(), 1u);
}

// ---- Host check --------------------------------------------------------

struct HostCase {
  // Host value as it would stand in the header, with an optional port.
  const char* host;
  bool allowed;
};

class HostNames : public ::testing::TestWithParam<HostCase> {};

TEST_P(HostNames, LoopbackNamesOnly) { EXPECT_EQ(is_loopback_host(GetParam().host), GetParam().allowed) << GetParam().host; }

INSTANTIATE_TEST_SUITE_P(
    Table, HostNames,
    ::testing::Values(HostCase{"localhost", true}, HostCase{"LocalHost:8790", true}, HostCase{"127.0.0.1", true},
                      HostCase{"127.0.0.1:8790", true}, HostCase{"127.255.3.4:1", true}, HostCase{"[::1]", true},
                      HostCase{"[::1]:8790", true}, HostCase{"localhost:65535", true},
                      HostCase{"localhost:65536", false}, HostCase{"localhost:", false}, HostCase{"localhost:80x", false},
                      HostCase{"evil.example", false}, HostCase{"evil.example:8790", false},
                      HostCase{"localhost.evil.example", false}, HostCase{"127.0.0.1.evil.example", false},
                      HostCase{"128.0.0.1", false}, HostCase{"127.0.0", false}, HostCase{"127.0.0.256", false},
                      HostCase{"127..0.1", false}, HostCase{"[::2]", false}, HostCase{"[::ffff:127.0.0.1]", false},
                      HostCase{"[::1]x", false}, HostCase{"[::1", false}, HostCase{"", false},
                      HostCase{"0.0.0.0", false}));

TEST(HostCheck, RefusesForeignHostBeforeRouting) {
  Gateway gw;
  // One target exists and the other does not. Both must give the same 403; if routing came first,
  // the second would be a 404.
  for (const char* target : {"/health", "/v1/nothing-here"}) {
    http::Request req;
    req.method = "GET";
    req.target = target;
    req.headers.add("Host", "rebind.example:8790");
    EXPECT_JSON_ANSWER(gw.call(std::move(req)), 403,
                       R"({"code":"UNAUTHORIZED","message":"host not allowed: rebind.example:8790"})");
  }
  // A loopback value in front must not hide a foreign one behind it. The two names differ in case
  // but are the same header.
  http::Request second;
  second.method = "GET";
  second.target = "/health";
  second.headers.add("Host", "localhost:8790");
  second.headers.add("host", "rebind.example");
  EXPECT_EQ(gw.call(std::move(second)).status, 403);
}

// An absolute-form target names the host the request is for, whatever the
// Host header says.
TEST(HostCheck, AbsoluteFormTargetNamesTheHost) {
  Gateway gw;
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"http://rebind.example:8790/health", 403},
      {"http://rebind.example", 403},
      {"http://localhost@rebind.example/health", 403},
      {"http://localhost:8790/health", 200},
      {"http://127.0.0.1/health?x=1", 200},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.method = "GET";
    req.target = c.target;
    // The Host header is loopback in every row, so a 403 can only come from the host in the
    // target.
    req.headers.add("Host", "localhost:8790");
    EXPECT_EQ(gw.call(std::move(req)).status, c.status) << c.target;
  }
  // With no Host header at all, the message quotes the host and port taken from the target.
  http::Request req;
  req.method = "GET";
  req.target = "http://rebind.example:8790/health";
  EXPECT_JSON_ANSWER(gw.call(std::move(req)), 403,
                     R"({"code":"UNAUTHORIZED","message":"host not allowed: rebind.example:8790"})");
}

TEST(HostCheck, LoopbackOrAbsentHostPasses) {
  Gateway gw;
  http::Request req;
  req.method = "GET";
  req.target = "/health";
  req.headers.add("Host", "127.0.0.1:8790");
  EXPECT_EQ(gw.call(std::move(req)).status, 200);
  EXPECT_EQ(gw.get("/health").status, 200);
}

TEST(HostCheck, NonLocalListenerAcceptsAnyHost) {
  // A listener open to other machines is reached by names that the loopback check would refuse, so
  // the check is off and a LAN name gets 200.
  Gateway gw(Options().non_local_listener());
  http::Request req;
  req.method = "GET";
  req.target = "/health";
  req.headers.add("Host", "gateway.lan:8790");
  auto res = gw.call(std::move(req));
  EXPECT_EQ(res.status, 200);
  // Accepting any host does not extend to cross-origin access: the answer must not carry this
  // header.
  EXPECT_FALSE(res.headers.contains("access-control-allow-origin"));
}

}  // namespace
}  // namespace vorn::gateway::testing
