// The submit route: the pipeline under the submit lock, one turn per request
// past the bound-agent guard, and the log events.
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "model/outcome.hpp"
#include "routes6_fixture.hpp"

namespace vorn::gateway::routes6 {
namespace {

using chain::ChainError;

constexpr const char* kMove = R"({"agent_id":"1","action":"move","payload":{"direction":"north"}})";

TEST(Submit, AcceptedActionsAnswerTheResultAndRememberEachTurn) {
  CapturedLog log;
  Gateway gw;
  EXPECT_ANSWER(gw.post_json("/v1/agents/1/submit", kMove), 200,
                R"({"accepted":true,"code":null,"reason":null,"tx_hash":"mem-1"})");
  EXPECT_ANSWER(gw.post_json("/v1/agents/1/submit", kMove), 200,
                R"({"accepted":true,"code":null,"reason":null,"tx_hash":"mem-2"})");

  const auto turns = gw.turns();
  ASSERT_EQ(turns.size(), 2u);
  const memory::TurnRecord& t = turns[1];
  EXPECT_EQ(t.op, "submit");
  EXPECT_EQ(json::to_compact(t.detail), R"({"path":"/v1/agents/1/submit"})");
  ASSERT_TRUE(t.submit_result.has_value());
  EXPECT_EQ(json::to_compact(*t.submit_result), R"({"accepted":true,"code":null,"reason":null,"tx_hash":"mem-2"})");
  EXPECT_TRUE(t.snapshot_before.has_value());
  EXPECT_TRUE(t.snapshot_after.has_value());
  EXPECT_TRUE(t.snapshot_compact_before.has_value());
  EXPECT_FALSE(t.http_error.has_value());
  EXPECT_EQ(t.mode_epoch, 0u);

  // The memory file has one line per turn.
  const std::string file = slurp(gw.dir() / "memory" / (json::hex_lower(kNamespace) + ".jsonl"));
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 2);

  const auto done = log.lines_with("gateway.submit.done");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_NE(done[0].find("submit request finished"), std::string::npos);
  EXPECT_NE(done[0].find(R"(actor=local_http target=chain_submit result_code=OK accepted=true)"),
            std::string::npos)
      << done[0];
}

TEST(Submit, TheBodyAgentIdIsReplacedByThePathId) {
  Gateway gw;
  auto res = gw.post_json("/v1/agents/1/submit", R"({"agent_id":"9","action":"move","payload":{"direction":"n"}})");
  EXPECT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(gw.backend().submitted.size(), 1u);
  EXPECT_EQ(gw.backend().submitted[0].agent_id, "1");
}

struct FailureCase {
  const char* name;
  std::function<void(Gateway&)> arrange;
  const char* body;
  int status;
  const char* answer;
  const char* log_event;  // nullptr: no pipeline event
  const char* log_detail;
  std::uint64_t epoch_before_lock;
  // The turn's detail: the path, and the hash of a transaction the chain
  // took before the request failed.
  const char* detail = R"({"path":"/v1/agents/1/submit"})";
};

class SubmitFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(SubmitFailure, AnswersTheErrorAndRemembersTheTurn) {
  const FailureCase& c = GetParam();
  CapturedLog log;
  Gateway gw;
  if (c.arrange) c.arrange(gw);
  EXPECT_ANSWER(gw.post_json("/v1/agents/1/submit", c.body), c.status, c.answer);

  const auto turns = gw.turns();
  ASSERT_EQ(turns.size(), 1u);
  const memory::TurnRecord& t = turns[0];
  EXPECT_EQ(t.op, "submit");
  EXPECT_EQ(json::to_compact(t.detail), c.detail);
  const json::Value answer = parse_json(c.answer);
  ASSERT_TRUE(t.http_error.has_value());
  EXPECT_EQ(*t.http_error, answer.find("message")->as_string());
  EXPECT_FALSE(t.snapshot_before || t.snapshot_after || t.submit_result || t.diff);
  EXPECT_EQ(t.mode_epoch, c.epoch_before_lock);

  EXPECT_TRUE(log.lines_with("gateway.submit.done").empty());
  if (c.log_event != nullptr) {
    const auto lines = log.lines_with(c.log_event);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.log_detail), std::string::npos) << lines[0];
  }
}

void restrict_allowed(Gateway& gw) {
  auto& agent = gw.world().agents.at("1");
  agent.allowed_actions = {"move"};
  agent.fsm_allowed_actions = {"move", "harvest"};
}

INSTANTIATE_TEST_SUITE_P(
    Table, SubmitFailure,
    ::testing::Values(
        FailureCase{"client_mode", [](Gateway& gw) { gw.core().switch_mode(model::Mode::Client); }, kMove, 409,
                    R"({"code":"MODE_CONFLICT","message":"submit disabled in client mode; switch to gateway mode first"})",
                    "gateway.submit.denied",
                    R"(submit blocked in client mode event=gateway.submit.denied actor=pipeline target=1 result_code=MODE_CONFLICT)",
                    1},
        FailureCase{"null_payload", nullptr, R"({"agent_id":"1","action":"move"})", 400,
                    R"({"code":"INVALID_PAYLOAD","message":"payload cannot be null"})", "gateway.submit.invalid",
                    R"(actor=pipeline target=1 result_code=InvalidPayload)", 0},
        FailureCase{"only_in_fsm_list", restrict_allowed, R"({"agent_id":"1","action":"harvest","payload":{}})", 400,
                    R"x({"code":"ACTION_NOT_ALLOWED","message":"action `harvest` not allowed for this validation mode (allowed list has 1 entries)"})x",
                    "gateway.submit.invalid", R"(result_code=ActionNotAllowed)", 0},
        FailureCase{"bad_payload", nullptr, R"({"agent_id":"1","action":"move","payload":{"direction":"up"}})", 400,
                    R"({"code":"INVALID_PAYLOAD","message":"invalid input: invalid move.direction: up"})", "gateway.submit.invalid",
                    R"(result_code=InvalidPayload)", 0},
        FailureCase{"agent_missing", [](Gateway& gw) { gw.world().agents.clear(); }, kMove, 404,
                    R"({"code":"AGENT_NOT_FOUND","message":"agent not found: 1"})", nullptr, nullptr, 0},
        FailureCase{"mode_flipped_during_snapshot",
                    [](Gateway& gw) {
                      gw.backend().on_snapshot = [&gw](int n) {
                        if (n != 1) return;
                        gw.core().switch_mode(model::Mode::Client);
                        gw.core().switch_mode(model::Mode::Gateway);
                      };
                    },
                    kMove, 409,
                    R"({"code":"MODE_CONFLICT","message":"mode changed during submit pipeline; retry with fresh snapshot"})",
                    "gateway.submit.retry_required",
                    R"(result_code=MODE_CONFLICT mode_epoch_before=0 mode_epoch_after=2)", 0},
        FailureCase{"submit_failed",
                    [](Gateway& gw) { gw.backend().submit_error = ChainError::submit_failed("pool full"); }, kMove,
                    502, R"({"code":"CHAIN_SUBMIT_FAILED","message":"chain submit failed: pool full"})", nullptr,
                    nullptr, 0},
        FailureCase{"no_finality_after_hand_over",
                    [](Gateway& gw) {
                      auto e = ChainError::submit_failed("wait for finalized block");
                      e.tx_hash = "ab12";
                      gw.backend().submit_error = e;
                    },
                    kMove, 502, R"({"code":"CHAIN_SUBMIT_FAILED","message":"chain submit failed: wait for finalized block"})",
                    nullptr, nullptr, 0, R"({"path":"/v1/agents/1/submit","tx_hash":"ab12"})"},
        FailureCase{"snapshot_after_failed",
                    [](Gateway& gw) {
                      gw.backend().snapshot_error_after_submit = ChainError::read_failed("fetch native agent: timeout");
                    },
                    kMove, 502,
                    R"({"code":"CHAIN_READ_FAILED","message":"chain read failed: fetch native agent: timeout"})",
                    nullptr, nullptr, 0, R"({"path":"/v1/agents/1/submit","tx_hash":"mem-1"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Submit, AFinalizedDispatchErrorIsAnAnswerNotAFailure) {
  CapturedLog log;
  Gateway gw;
  gw.backend().submit_result =
      model::SubmitResult{false, model::ErrorCode::ChainSubmitFailed, "Module error", "0xabc"};
  EXPECT_ANSWER(gw.post_json("/v1/agents/1/submit", kMove), 200,
                R"({"accepted":false,"code":"CHAIN_SUBMIT_FAILED","reason":"Module error","tx_hash":"0xabc"})");
  const auto turns = gw.turns();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_TRUE(turns[0].submit_result.has_value());
  EXPECT_FALSE(turns[0].http_error.has_value());
  const auto done = log.lines_with("gateway.submit.done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_NE(done[0].find(R"(result_code=CHAIN_SUBMIT_FAILED accepted=false)"), std::string::npos) << done[0];
}

TEST(Submit, RefusalsBeforeTheGuardPassesLeaveNoTurn) {
  struct Case {
    const char* bound;
    const char* path;
    bool json_type;
    const char* body;
    int status;
    const char* answer;
  };
  const Case cases[] = {
      {"__unbound__", "/v1/agents/1/submit", true, kMove, 409,
       R"({"code":"AGENT_UNBOUND","message":"no bound agent_id yet; complete POST /v1/register or set VORN_AGENT_ID before using /v1/agents/:id/*"})"},
      {"1", "/v1/agents/01/submit", true, kMove, 400,
       R"({"code":"INVALID_PAYLOAD","message":"this gateway instance is bound to one agent (`1`); path id `01` does not match"})"},
      {"1", "/v1/agents/1/submit", true, "move north", 400, nullptr},
      {"1", "/v1/agents/1/submit", false, kMove, 415, nullptr},
      {"1", "/v1/agents/1/submit", true, R"({"agent_id":1,"action":"move"})", 422, nullptr},
  };
  for (const Case& c : cases) {
    Gateway gw(Options{.bound = c.bound});
    http::Request req;
    req.method = "POST";
    req.target = c.path;
    if (c.json_type) req.headers.add("Content-Type", "application/json");
    req.body = c.body;
    const http::Response res = gw.call(std::move(req));
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body;
    if (c.answer != nullptr) {
      EXPECT_EQ(res.body, c.answer);
    }
    EXPECT_TRUE(gw.turns().empty()) << c.body;
    EXPECT_EQ(gw.backend().submit_calls, 0);
  }
}

TEST(Submit, WaitsForTheSubmitLock) {
  Gateway gw;
  auto held = gw.control().submit_lock->try_lock();
  ASSERT_TRUE(held.has_value());
  auto pending = std::async(std::launch::async, [&gw] { return gw.post_json("/v1/agents/1/submit", kMove); });
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(gw.backend().submit_calls, 0);
  held->unlock();
  EXPECT_EQ(pending.get().status, 200);
  EXPECT_EQ(gw.turns().size(), 1u);
}

}  // namespace
}  // namespace vorn::gateway::routes6
