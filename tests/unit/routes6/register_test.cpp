// The registration route: binding the signer's agent, the gas check, the
// personality entry, and one registration at a time.
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "keys/personality.hpp"
#include "routes6_fixture.hpp"

namespace vorn::gateway::routes6 {
namespace {

using chain::ChainError;

// The largest unsigned 128-bit value, 2^128 - 1, as decimal text because amounts travel as JSON
// strings. It is also the balance expected from the in-memory backend when a test sets no gas of
// its own.
constexpr const char* kMaxWei = "340282366920938463463374607431768211455";

// No Content-Type is set, so these tests also show that the route reads its JSON without one.
// Passing false for `admin` leaves out the header that the guard requires.
http::Request register_request(std::string body, bool admin = true) {
  http::Request req;
  req.method = "POST";
  req.target = "/v1/register";
  if (admin) req.headers.add("x-vorn-local-agent", "1");
  req.body = std::move(body);
  return req;
}

// The personality file sits beside the settings file. With the fixture's default path that is the
// `config` folder inside the gateway's own scratch folder, so gateways do not see each other's
// entries.
std::filesystem::path personality_path(const Gateway& gw) {
  return gw.settings_path().parent_path() / "model-client-personality.json";
}

// An unbound gateway starts with a world that holds no agent, so the first registration gets id 0.
// The log is declared before the gateway and is therefore destroyed after it, once the io thread
// has been joined.
TEST(Register, AFreshUnboundGatewayRegistersAndBindsTheNewAgent) {
  CapturedLog log;
  Gateway gw(Options{.bound = "__unbound__"});
  EXPECT_ANSWER(gw.call(register_request("")), 200,
                std::string(R"({"agent_id":"0","already_registered":false,"gas_balance_wei":")") + kMaxWei +
                    R"(","min_gas_wei":"1000000000000000"})");
  EXPECT_EQ(gw.bound_id(), "0");
  EXPECT_EQ(gw.get("/v1/agents/0/macros/status").status, 200);

  // The entry is stored under the id that was just assigned, not under the earlier binding.
  const auto text = keys::read_personality(personality_path(gw), "0");
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("Persona(Big Five): O=")) << *text;

  const auto ok = log.lines_with("gateway.register.ok");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_NE(ok[0].find(R"(agent registered event=gateway.register.ok actor=local_http target=0 result_code=OK)"),
            std::string::npos)
      << ok[0];
}

TEST(Register, ANewBindingMovesTheAgentRoutesToTheNewId) {
  Gateway gw(Options{.bound = "5"});
  // The world is edited before any request is sent. With 5 removed and 0 and 1 taken, the next id
  // is 2, which differs from the old binding and from both existing agents.
  gw.world().agents.erase("5");
  gw.world().agents.insert_or_assign("0", model::default_agent_snapshot("0"));
  gw.world().agents.insert_or_assign("1", model::default_agent_snapshot("1"));
  ASSERT_EQ(gw.call(register_request("{}")).status, 200);
  EXPECT_EQ(gw.bound_id(), "2");
  EXPECT_EQ(gw.get("/v1/agents/2/macros/status").status, 200);
  // The old id is refused by the path guard, and its message must already name the new binding.
  const http::Response old = gw.get("/v1/agents/5/macros/status");
  EXPECT_EQ(old.status, 400);
  EXPECT_NE(old.body.find("bound to one agent (`2`); path id `5`"), std::string::npos) << old.body;
}

TEST(Register, TheDisplayNameOpensThePersonalityText) {
  Gateway gw;
  ASSERT_EQ(gw.call(register_request(R"({"agent_name":"  scout  "})")).status, 200);
  // The new id is read back from the gateway because the entry is keyed by it. The name in the
  // file has lost its surrounding blanks and stands on a line before the persona text.
  const auto text = keys::read_personality(personality_path(gw), gw.bound_id());
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("Agent display name: scout\nPersona(Big Five): O=")) << *text;
}

TEST(Register, WithoutTheHeaderNothingIsReadOrRegistered) {
  CapturedLog log;
  Gateway gw;
  // The body is not JSON and would earn a 400 if it were parsed, so the 401 shows that the header
  // is checked first.
  EXPECT_ANSWER(gw.call(register_request("not json", false)), 401,
                R"({"code":"ADMIN_REQUIRED","message":"missing required header `x-vorn-local-agent: 1`"})");
  EXPECT_EQ(log.lines_with("gateway.auth.denied").size(), 1u);
  // The register event names looked for in these tests all begin with this text, so a denied
  // caller must leave none of them behind.
  EXPECT_TRUE(log.lines_with("gateway.register").empty());
  EXPECT_EQ(gw.backend().register_calls, 0);
}

// The size status is set by hand instead of sending a huge body. The admin header is missing too,
// so a 413 rather than a 401 proves the order.
TEST(Register, AnOversizedBodyIsRefusedBeforeTheGuard) {
  Gateway gw;
  http::Request req = register_request("", false);
  req.body_status = http::BodyStatus::TooLarge;
  const http::Response res = gw.call(std::move(req));
  EXPECT_EQ(res.status, 413);
  // This answer is a plain sentence, not the JSON record with code and message that the other
  // refusals use, so it is compared directly.
  EXPECT_EQ(res.body, "Failed to buffer the request body: length limit exceeded");
}

TEST(Register, BodiesThatNameNoOneOrSomeone) {
  // An empty body, an array in place of an object, a null name, a trailing blank and an unknown
  // key are all accepted.
  for (const char* body : {"", "{}", "[]", R"({"agent_name":null})", "[null]", R"({"agent_name":"x"} )",
                           R"({"other":[1,2]})"}) {
    // A gateway for each body keeps the binding and the agents left by one registration from
    // affecting the next.
    Gateway gw;
    EXPECT_EQ(gw.call(register_request(body)).status, 200) << body;
  }
}

TEST(Register, BodiesThatAreNotARegisterRecord) {
  struct Case {
    const char* body;
    const char* message;
  };
  // A single blank is not the same as an empty body: it fails, while the empty one registers.
  // Columns count from 1: in `{"agent_name":5}` the brace, the twelve characters of the quoted key
  // and the colon fill 1 to 14, so the 5 is at 15.
  const Case cases[] = {
      {" ", "invalid register JSON body: EOF while parsing a value at line 1 column 1"},
      {"null", "invalid register JSON body: invalid type: null, expected struct RegisterAgentBody at line 1 column 4"},
      {"{} x", "invalid register JSON body: trailing characters at line 1 column 4"},
      {R"({"agent_name":5})", "invalid register JSON body: invalid type: integer `5`, expected a string at line 1 column 15"},
  };
  for (const Case& c : cases) {
    Gateway gw;
    const http::Response res = gw.call(register_request(c.body));
    EXPECT_EQ(res.status, 400) << c.body;
    const json::Value v = parse_json(res.body);
    EXPECT_EQ(v.find("code")->as_string(), "INVALID_PAYLOAD");
    EXPECT_EQ(v.find("message")->as_string(), c.message) << c.body;
    // The parse error must end the request before the chain is asked to register anything.
    EXPECT_EQ(gw.backend().register_calls, 0);
  }
}

// When the signer already has an active agent, the gateway only moves its binding, here from 3 to
// 7. The answer then carries no gas fields.
TEST(Register, TheSignersActiveAgentIsBoundWithoutRegistering) {
  CapturedLog log;
  Gateway gw(Options{.bound = "3"});
  gw.backend().active_agent = "7";
  EXPECT_ANSWER(gw.call(register_request(R"({"agent_name":"other"})")), 200,
                R"({"agent_id":"7","already_registered":true})");
  EXPECT_EQ(gw.bound_id(), "7");
  EXPECT_EQ(gw.backend().register_calls, 0);
  // The request did carry a name, but on this path no personality entry is written for it.
  EXPECT_FALSE(std::filesystem::exists(personality_path(gw)));
  const auto skipped = log.lines_with("gateway.register.skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find(R"(target=7 result_code=ALREADY_REGISTERED)"), std::string::npos) << skipped[0];
}

// One row of the gas table. The status selects which of the two strings the test reads, so the
// other one can stay null.
struct GasCase {
  // Becomes part of the test's name, so it must be unique in the table and hold just letters,
  // digits and underscores.
  const char* name;
  // Empty means that nothing was saved and the default of 10^15 wei applies. A saved 0 is a real
  // threshold and does not fall back to the default.
  std::optional<json::u128> saved_min;
  // Has three states: an amount, a successful read that found no balance, and a failed read. The
  // last two both let the registration go on and report the balance as `unknown`.
  TestBackend::Gas balance;
  int status;
  const char* gas_balance_wei;  // of a success
  const char* message;          // of a refusal
};

class RegisterGas : public ::testing::TestWithParam<GasCase> {};

TEST_P(RegisterGas, TheBalanceMeetsTheThreshold) {
  const GasCase& c = GetParam();
  CapturedLog log;
  settings::SavedSettings saved;
  saved.min_gas_wei = c.saved_min;
  Gateway gw(Options{.saved = saved});
  gw.backend().gas = c.balance;
  const http::Response res = gw.call(register_request(""));
  ASSERT_EQ(res.status, c.status) << res.body;
  const json::Value v = parse_json(res.body);
  if (c.status == 200) {
    EXPECT_EQ(v.find("gas_balance_wei")->as_string(), c.gas_balance_wei);
    // The answer reports the threshold in force, so a row without a saved value expects the
    // default and the zero row expects `0`.
    EXPECT_EQ(v.find("min_gas_wei")->as_string(), json::format_u128(c.saved_min.value_or(1'000'000'000'000'000)));
    EXPECT_TRUE(log.lines_with("gateway.register.denied").empty());
  } else {
    EXPECT_EQ(v.find("code")->as_string(), "INSUFFICIENT_GAS");
    EXPECT_EQ(v.find("message")->as_string(), c.message);
    // A refusal must come before the chain call and leave the gateway bound to its starting agent.
    EXPECT_EQ(gw.backend().register_calls, 0);
    EXPECT_EQ(gw.bound_id(), "1");
    EXPECT_EQ(log.lines_with("gateway.register.denied").size(), 1u);
  }
}

// All 128 bits set, the same number as kMaxWei. It is formed by complement because the value is
// too wide for an ordinary integer literal.
constexpr json::u128 kMax = ~json::u128{0};

// The first two rows pin the comparison: a balance equal to the threshold passes and one wei less
// fails. The full-width row differs in the last digit alone, 454 against 455, so rounding or
// cutting to 64 bits would show. The failed read is paired with the highest threshold to prove
// that no comparison takes place.
INSTANTIATE_TEST_SUITE_P(
    Table, RegisterGas,
    ::testing::Values(
        GasCase{"equal_to_default", std::nullopt, std::optional<json::u128>(1'000'000'000'000'000), 200,
                "1000000000000000", nullptr},
        GasCase{"one_below_default", std::nullopt, std::optional<json::u128>(999'999'999'999'999), 400, nullptr,
                "insufficient gas: balance=999999999999999 wei, required=1000000000000000 wei"},
        GasCase{"zero_threshold", json::u128{0}, std::optional<json::u128>(0), 200, "0", nullptr},
        GasCase{"full_width", kMax, std::optional<json::u128>(kMax - 1), 400, nullptr,
                "insufficient gas: balance=340282366920938463463374607431768211454 wei, "
                "required=340282366920938463463374607431768211455 wei"},
        GasCase{"no_balance", std::nullopt, std::optional<json::u128>(), 200, "unknown", nullptr},
        GasCase{"read_failed", kMax, std::unexpected(ChainError::read_failed("node down")), 200, "unknown",
                nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Register, TheDenialLogsBothAmountsAsNumbers) {
  CapturedLog log;
  settings::SavedSettings saved;
  saved.min_gas_wei = kMax;
  Gateway gw(Options{.saved = saved});
  gw.backend().gas = std::optional<json::u128>(5);
  ASSERT_EQ(gw.call(register_request("")).status, 400);
  const auto denied = log.lines_with("gateway.register.denied");
  ASSERT_EQ(denied.size(), 1u);
  // The expected text puts the digits straight after each equals sign, so an amount logged in
  // quotes would not match, nor would one that lost digits.
  EXPECT_NE(denied[0].find(std::string(R"(insufficient gas for register event=gateway.register.denied actor=local_http target=1 result_code=INSUFFICIENT_GAS balance_wei=5 min_gas_wei=)") +
                           kMaxWei),
            std::string::npos)
      << denied[0];
}

TEST(Register, AFailedGasReadIsLoggedTwiceAndSkipped) {
  CapturedLog log;
  Gateway gw(Options{.bound = "__unbound__"});
  gw.backend().gas = std::unexpected(ChainError::read_failed("node down"));
  ASSERT_EQ(gw.call(register_request("")).status, 200);
  const auto skipped = log.lines_with("gateway.register.gas_check_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  // The target is still the unbound marker because the gas check runs before a new id exists.
  EXPECT_NE(skipped[0].find(R"(target=__unbound__ result_code=CHAIN_READ_FAILED error="chain read failed: node down")"),
            std::string::npos)
      << skipped[0];
  // The same failed read leads to a second event with a different result code, so a search by code
  // finds only one of the two lines.
  const auto unknown = log.lines_with("gateway.register.gas_unknown");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_NE(unknown[0].find(R"(result_code=SIGNER_MISSING)"), std::string::npos);
}

TEST(Register, BackendFailuresLeaveTheBindingAlone) {
  struct Case {
    const char* name;
    std::function<void(Gateway&)> arrange;
    const char* answer;
    int status;
  };
  // The first case fails while looking up the active agent, the second in the registration call
  // itself. Both map to a 502 with the chain's own code, and neither may get as far as the
  // personality file or the binding.
  const Case cases[] = {
      {"lookup", [](Gateway& gw) { gw.backend().active_agent_error = ChainError::read_failed("storage gone"); },
       R"({"code":"CHAIN_READ_FAILED","message":"chain read failed: storage gone"})", 502},
      {"register", [](Gateway& gw) { gw.backend().register_error = ChainError::submit_failed("ExtrinsicFailed"); },
       R"({"code":"CHAIN_SUBMIT_FAILED","message":"chain submit failed: ExtrinsicFailed"})", 502},
  };
  for (const Case& c : cases) {
    Gateway gw;
    c.arrange(gw);
    EXPECT_ANSWER(gw.call(register_request("")), c.status, c.answer);
    EXPECT_EQ(gw.bound_id(), "1") << c.name;
    EXPECT_FALSE(std::filesystem::exists(personality_path(gw))) << c.name;
  }
}

TEST(Register, AnUnwritablePersonalityFileFailsAfterTheChainRegistered) {
  Gateway gw(Options{.bound = "__unbound__"});
  // Creating a folder at the file's own path makes the later write fail, whatever the permissions
  // of the user who runs the test.
  std::filesystem::create_directories(personality_path(gw));
  const http::Response res = gw.call(register_request(""));
  EXPECT_EQ(res.status, 500);
  const json::Value v = parse_json(res.body);
  EXPECT_EQ(v.find("code")->as_string(), "SETTINGS_SAVE_FAILED");
  EXPECT_TRUE(v.find("message")->as_string().starts_with("persist personality failed: ")) << res.body;
  // The chain call comes first, then the personality file, then the binding. A failed write
  // therefore leaves one agent registered while the gateway stays unbound.
  EXPECT_EQ(gw.backend().register_calls, 1);
  EXPECT_EQ(gw.bound_id(), "__unbound__");
}

TEST(Register, ASavedThresholdAppliesToTheNextRegistration) {
  Gateway gw;
  gw.backend().gas = std::optional<json::u128>(10);
  // The threshold changes through the settings route on a running gateway, so the registration
  // must read the current value and not one taken at start-up. A balance of 10 fails against 11
  // and passes against 10.
  ASSERT_EQ(gw.post_json("/v1/settings", R"({"min_gas_wei":11})", true).status, 200);
  const http::Response refused = gw.call(register_request(""));
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("balance=10 wei, required=11 wei"), std::string::npos) << refused.body;
  ASSERT_EQ(gw.post_json("/v1/settings", R"({"min_gas_wei":10})", true).status, 200);
  EXPECT_EQ(gw.call(register_request("")).status, 200);
}

TEST(Register, ConcurrentRegistrationsRegisterOnce) {
  Gateway gw(Options{.bound = "__unbound__"});
  // Without this knob the second request would find no active agent and would register again even
  // if the two were perfectly serialized.
  gw.backend().registered_agent_becomes_active = true;
  // The delay holds the first registration open while the second request arrives. If the lookup
  // and the registration were not guarded together, both would find no active agent and the call
  // count would be 2.
  gw.backend().register_delay = 100ms;
  // Each call blocks until its answer, so each needs its own thread. A deferred launch would run
  // them one after the other inside get().
  auto first = std::async(std::launch::async, [&gw] { return gw.call(register_request("")); });
  auto second = std::async(std::launch::async, [&gw] { return gw.call(register_request("")); });
  const std::string a = first.get().body;
  const std::string b = second.get().body;
  EXPECT_EQ(gw.backend().register_calls, 1);
  const std::string fresh = std::string(R"({"agent_id":"0","already_registered":false,"gas_balance_wei":")") +
                            kMaxWei + R"(","min_gas_wei":"1000000000000000"})";
  const std::string bound = R"({"agent_id":"0","already_registered":true})";
  // Either request may win, so both orders are accepted, but one answer must be the fresh
  // registration and the other the existing agent.
  EXPECT_TRUE((a == fresh && b == bound) || (a == bound && b == fresh)) << a << "\n" << b;
  EXPECT_EQ(gw.bound_id(), "0");
}

}  // namespace
}  // namespace vorn::gateway::routes6
