// Macros and the autopilot driven over HTTP against the running gateway:
// statuses, the turns they leave, one run at a time, cancel and stop, and
// client mode ending a run.
#include <gtest/gtest.h>

#include "live_gateway.hpp"

namespace vorn::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kMacroStatus = "/v1/agents/1/macros/status";
constexpr const char* kAutopilotStatus = "/v1/agents/1/autopilot/status";
constexpr const char* kStarted = R"({"agent_id":"1","ok":true})";

std::string steps_body(int n, int tick_ms) {
  static const char* directions[] = {"north", "east", "south", "west"};
  std::string body = R"({"kind":"sequence","tick_interval_ms":)" + std::to_string(tick_ms) + R"(,"steps":[)";
  for (int i = 0; i < n; ++i) {
    body += std::string(i ? "," : "") + R"({"action":"move","payload":{"direction":")" + directions[i % 4] + "\"}}";
  }
  return body + "]}";
}

bool idle(const std::string& status) { return status.find(R"("running":false)") != std::string::npos; }

std::uint64_t iterations_of(const std::string& status) {
  const json::Value v = parse_or_fail(status);
  const json::Value* n = v.find("iterations");
  return n != nullptr && n->as_u64() ? *n->as_u64() : 0;
}

class E2eControl : public ::testing::Test {
 protected:
  void SetUp() override { gw_.start(); }

  std::vector<json::Value> turns_with_op(std::string_view op) const { return gw_.turn_lines_with_op(op); }

  LiveGateway gw_;
};

TEST_F(E2eControl, ATwoStepMacroLeavesItsTurnsAndItsStatus) {
  EXPECT_EQ(gw_.call(get(kMacroStatus)).body,
            R"({"agent_id":null,"current_step":null,"last_error":null,"running":false,"total_steps":null})");
  EXPECT_EQ(gw_.call(post("/v1/agents/1/macros/run", steps_body(2, 0), false)).body, kAdminRequired);
  EXPECT_EQ(gw_.call(post("/v1/agents/1/macros/run", R"({"kind":"Sequence"})")).body,
            error_body("INVALID_PAYLOAD", "only kind=sequence is supported"));

  const auto run = gw_.call(post("/v1/agents/1/macros/run", steps_body(2, 0)));
  EXPECT_EQ(run.status, 200);
  EXPECT_EQ(run.body, kStarted);
  EXPECT_EQ(gw_.poll(kMacroStatus, [](const std::string& s) { return s.find(R"("total_steps":2)") != std::string::npos && idle(s); }),
            R"({"agent_id":"1","current_step":null,"last_error":null,"running":false,"total_steps":2})");

  const auto turns = turns_with_op("macro_submit");
  ASSERT_EQ(turns.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(json::to_compact(*turns[i].find("detail")), R"({"action":"move","step":)" + std::to_string(i) + "}");
    EXPECT_EQ(json::to_compact(*turns[i].find("submit_result")),
              R"({"accepted":true,"code":null,"reason":null,"tx_hash":"mem-)" + std::to_string(i + 1) + R"("})");
  }
}

TEST_F(E2eControl, OneMacroAtATimeUntilCancelled) {
  // Step 0 goes at once, then the run pauses a second before step 1.
  ASSERT_EQ(gw_.call(post("/v1/agents/1/macros/run", steps_body(3, 1000))).body, kStarted);
  const std::string busy = error_body("INVALID_PAYLOAD", "macro already running");
  const auto second = gw_.call(post("/v1/agents/1/macros/run", steps_body(1, 0)));
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, busy);
  // A wrong kind is refused before the running macro is looked at.
  EXPECT_EQ(gw_.call(post("/v1/agents/1/macros/run", R"({"kind":" sequence"})")).status, 400);
  const std::string during =
      gw_.poll(kMacroStatus, [](const std::string& s) { return s.find(R"("running":true)") != std::string::npos; });
  EXPECT_NE(during.find(R"("agent_id":"1")"), std::string::npos) << during;
  EXPECT_NE(during.find(R"("total_steps":3)"), std::string::npos) << during;

  EXPECT_EQ(gw_.call(post_empty("/v1/agents/1/macros/cancel")).body, R"({"ok":true})");
  EXPECT_EQ(gw_.call(get(kMacroStatus)).body,
            R"({"agent_id":"1","current_step":null,"last_error":null,"running":false,"total_steps":3})");
  // Step 1 would have come a second after step 0; a step already handed to
  // the backend is still recorded.
  std::this_thread::sleep_for(1200ms);
  const std::size_t at_cancel = turns_with_op("macro_submit").size();
  EXPECT_LE(at_cancel, 1u) << "a cancelled macro went on";

  // The cancel flag is reset by the next run, which runs to its end.
  ASSERT_EQ(gw_.call(post("/v1/agents/1/macros/run", steps_body(1, 0))).body, kStarted);
  EXPECT_EQ(gw_.poll(kMacroStatus, [](const std::string& s) { return s.find(R"("total_steps":1)") != std::string::npos && idle(s); }),
            R"({"agent_id":"1","current_step":null,"last_error":null,"running":false,"total_steps":1})");
  EXPECT_EQ(turns_with_op("macro_submit").size(), at_cancel + 1);
  // Cancelling with nothing running answers the same and keeps the record.
  EXPECT_EQ(gw_.call(post_empty("/v1/agents/1/macros/cancel")).body, R"({"ok":true})");
  EXPECT_EQ(gw_.call(get(kMacroStatus)).body,
            R"({"agent_id":"1","current_step":null,"last_error":null,"running":false,"total_steps":1})");
}

TEST_F(E2eControl, ClientModeEndsRunsWithTheirLastError) {
  ASSERT_EQ(gw_.call(post("/v1/mode/switch", R"({"mode":"client"})")).status, 200);
  ASSERT_EQ(gw_.call(post("/v1/agents/1/macros/run", steps_body(2, 0))).body, kStarted);
  EXPECT_EQ(gw_.poll(kMacroStatus, [](const std::string& s) { return s.find("last_error\":\"") != std::string::npos && idle(s); }),
            R"({"agent_id":"1","current_step":null,"last_error":"submit blocked in client mode","running":false,"total_steps":2})");

  ASSERT_EQ(gw_.call(post("/v1/agents/1/autopilot/start", R"({"policy":"move"})")).body, kStarted);
  EXPECT_EQ(gw_.poll(kAutopilotStatus, [](const std::string& s) { return s.find("last_error\":\"") != std::string::npos && idle(s); }),
            R"({"agent_id":"1","iterations":0,"last_error":"client mode","policy_id":null,"running":false,"stop_requested":false})");
  EXPECT_TRUE(turns_with_op("macro_submit").empty());
  EXPECT_TRUE(turns_with_op("autopilot_submit").empty());
}

// A step the pipeline refuses is logged with its agent as a bare number.
TEST_F(E2eControl, ARefusedStepNamesItsAgentBare) {
  ASSERT_EQ(gw_.call(post("/v1/agents/1/macros/run",
                          R"({"kind":"sequence","tick_interval_ms":0,"steps":[{"action":"move","payload":{"direction":"up"}}]})"))
                .body,
            kStarted);
  const std::string status =
      gw_.poll(kMacroStatus, [](const std::string& s) { return s.find("last_error\":\"") != std::string::npos && idle(s); });
  EXPECT_NE(status.find("invalid move.direction: up"), std::string::npos) << status;
  EXPECT_EQ(gw_.log("gateway.submit.invalid"),
            std::vector<std::string>{R"( WARN vorn_standalone_api::submit: submit validation failed )"
                                     R"(event=gateway.submit.invalid actor=pipeline target=1 result_code=InvalidPayload)"});
  EXPECT_TRUE(turns_with_op("macro_submit").empty());
}

TEST_F(E2eControl, TheAutopilotPlaysOnAFiftyMillisecondTickUntilStopped) {
  EXPECT_EQ(gw_.call(get(kAutopilotStatus)).body,
            R"({"agent_id":null,"iterations":0,"last_error":null,"policy_id":null,"running":false,"stop_requested":false})");
  EXPECT_EQ(gw_.call(post("/v1/agents/1/autopilot/start", "{}", false)).body, kAdminRequired);

  // A tick below 50 ms runs at 50 ms.
  const auto started_at = Clock::now();
  ASSERT_EQ(gw_.call(post("/v1/agents/1/autopilot/start", R"({"policy":"move","tick_interval_ms":0})")).body,
            kStarted);
  const std::string running = gw_.poll(kAutopilotStatus, [](const std::string& s) { return iterations_of(s) >= 4; });
  const auto elapsed = std::chrono::duration_cast<Millis>(Clock::now() - started_at).count();
  const std::uint64_t seen = iterations_of(running);
  EXPECT_GE(seen, 4u) << running;
  EXPECT_LE(seen, static_cast<std::uint64_t>(elapsed / 50 + 1)) << running << " after " << elapsed << " ms";
  EXPECT_NE(running.find(R"("agent_id":"1")"), std::string::npos) << running;
  EXPECT_NE(running.find(R"("policy_id":"move","running":true,"stop_requested":false)"), std::string::npos) << running;

  const auto again = gw_.call(post("/v1/agents/1/autopilot/start", "{}"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, error_body("INVALID_PAYLOAD", "autopilot already running"));

  EXPECT_EQ(gw_.call(post_empty("/v1/agents/1/autopilot/stop")).body, R"({"ok":true})");
  const std::string stopped = gw_.call(get(kAutopilotStatus)).body;
  const std::uint64_t at_stop = iterations_of(stopped);
  EXPECT_EQ(stopped, R"({"agent_id":"1","iterations":)" + std::to_string(at_stop) +
                         R"(,"last_error":null,"policy_id":null,"running":false,"stop_requested":true})");
  // A submission already handed to the backend may still finish (given a
  // loaded machine's time); then nothing more happens.
  std::this_thread::sleep_for(1s);
  const std::uint64_t settled = iterations_of(gw_.call(get(kAutopilotStatus)).body);
  EXPECT_LE(settled, at_stop + 1);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(iterations_of(gw_.call(get(kAutopilotStatus)).body), settled);

  // Every counted iteration left its turn.
  const auto turns = turns_with_op("autopilot_submit");
  EXPECT_EQ(turns.size(), settled);
  ASSERT_FALSE(turns.empty());
  EXPECT_EQ(json::to_compact(*turns[0].find("detail")), R"({"policy":"move"})");
  EXPECT_TRUE(turns[0].find("submit_result"));
}

}  // namespace
}  // namespace vorn::e2e
