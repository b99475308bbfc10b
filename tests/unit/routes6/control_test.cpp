// Macro and autopilot control: guards, one task at a time, cancel and stop,
// and the status answers.
#include <string>

#include <gtest/gtest.h>

#include "routes6_fixture.hpp"

namespace vorn::gateway::routes6 {
namespace {

// The whole status body before any run. Fields that describe a run are null rather than absent,
// and a cancel with nothing to cancel must leave this text unchanged.
constexpr const char* kIdleMacro =
    R"({"agent_id":null,"current_step":null,"last_error":null,"running":false,"total_steps":null})";
// Unlike the macro status, the idle counter is the number 0, not null, so the wait for two
// iterations can read it as an integer before the first tick.
constexpr const char* kIdleAutopilot =
    R"({"agent_id":null,"iterations":0,"last_error":null,"policy_id":null,"running":false,"stop_requested":false})";

// Builds a run body of two steps by text. The raw string ends right before the number, so 0 gives
// `"tick_interval_ms":0}` and the second step follows without a real pause, while 60'000 parks the
// run after its first step. Both steps share the action `move`, so their turn records differ by
// step number alone.
std::string two_steps(std::uint64_t tick_ms) {
  return R"({"steps":[{"action":"move","payload":{"direction":"north"}},{"action":"move","payload":{"direction":"south"}}],"tick_interval_ms":)" +
         std::to_string(tick_ms) + "}";
}

// Sends a fresh request on each call, so two calls may see different moments of a background task.
// Where several fields must agree, keep one returned value and read them all from it.
json::Value status_of(Gateway& gw, const std::string& path) { return parse_json(gw.get(path).body); }

// The requests leave out the admin header, so the answers reveal the order of the guards: 409 for
// an unbound gateway, then 400 for a foreign path id, then 401 for the missing header on the POST
// routes.
TEST(ControlGuards, EachRouteAppliesTheBoundAgentGuardFirst) {
  struct Route {
    const char* method;
    const char* path_tail;
    bool needs_header;
  };
  const Route routes[] = {
      {"POST", "macros/run", true},       {"POST", "macros/cancel", true},   {"GET", "macros/status", false},
      {"POST", "autopilot/start", true},  {"POST", "autopilot/stop", true},  {"GET", "autopilot/status", false},
  };
  Gateway unbound(Options{.bound = "__unbound__"});
  Gateway bound;
  for (const Route& r : routes) {
    // POST requests carry a valid JSON body because a route may read its body before the guards,
    // and a malformed one would then hide the guard's answer behind a parse error.
    auto request = [&](const char* id) {
      http::Request req;
      req.method = r.method;
      req.target = std::string("/v1/agents/") + id + "/" + r.path_tail;
      if (req.method == "POST") {
        req.headers.add("Content-Type", "application/json");
        req.body = "{}";
      }
      return req;
    };
    // Unbound answers 409 even without the header.
    EXPECT_EQ(unbound.call(request("1")).status, 409) << r.path_tail;
    // Agent 2 is not the bound one and the header is missing too. The 400 shows that the path id
    // is compared before the header is looked for.
    const http::Response other = bound.call(request("2"));
    EXPECT_EQ(other.status, 400) << r.path_tail;
    EXPECT_NE(other.body.find("path id `2` does not match"), std::string::npos);
    const http::Response own = bound.call(request("1"));
    if (r.needs_header) {
      EXPECT_ANSWER(own, 401,
                    R"({"code":"ADMIN_REQUIRED","message":"missing required header `x-vorn-local-agent: 1`"})");
    } else {
      EXPECT_EQ(own.status, 200) << r.path_tail;
    }
  }
  // Even the calls that got past the path check must not have started a task that records a turn.
  EXPECT_TRUE(bound.turns().empty());
}

TEST(Macros, StatusBeforeAnyRun) {
  Gateway gw;
  EXPECT_ANSWER(gw.get("/v1/agents/1/macros/status"), 200, kIdleMacro);
}

TEST(Macros, ATwoStepRunSubmitsBothAndRemembersEachStep) {
  Gateway gw;
  EXPECT_ANSWER(gw.post_admin("/v1/agents/1/macros/run", two_steps(0)), 200, R"({"agent_id":"1","ok":true})");
  // Both conditions are needed: the second turn can be visible while the run is still finishing,
  // and the status below expects it to be over.
  ASSERT_TRUE(Gateway::eventually([&] { return gw.turns().size() == 2 && !status_of(gw, "/v1/agents/1/macros/status").find("running")->as_bool(); }));
  EXPECT_ANSWER(gw.get("/v1/agents/1/macros/status"), 200,
                R"({"agent_id":"1","current_step":null,"last_error":null,"running":false,"total_steps":2})");
  const auto turns = gw.turns();
  EXPECT_EQ(turns[0].op, "macro_submit");
  EXPECT_EQ(json::to_compact(turns[0].detail), R"({"action":"move","step":0})");
  EXPECT_EQ(json::to_compact(turns[1].detail), R"({"action":"move","step":1})");
  // The vector has no lock and the io thread appends to it, so it is read after the wait has shown
  // the run to be over.
  ASSERT_EQ(gw.backend().submitted.size(), 2u);
  EXPECT_EQ(gw.backend().submitted[1].reason, "server_macro");
}

TEST(Macros, OneRunAtATimeAndCancelStopsIt) {
  Gateway gw;
  // The first step is submitted, then the run sleeps a minute before the second.
  ASSERT_EQ(gw.post_admin("/v1/agents/1/macros/run", two_steps(60'000)).status, 200);
  // A cancel that came before the first step would leave no turn at all, and the counts of 1 and 3
  // below would not hold.
  ASSERT_TRUE(Gateway::eventually([&] { return gw.turns().size() == 1; }));

  EXPECT_ANSWER(gw.post_admin("/v1/agents/1/macros/run", two_steps(0)), 409,
                R"({"code":"INVALID_PAYLOAD","message":"macro already running"})");
  // A wrong kind is refused before the running check.
  EXPECT_ANSWER(gw.post_admin("/v1/agents/1/macros/run", R"({"kind":"Sequence"})"), 400,
                R"({"code":"INVALID_PAYLOAD","message":"only kind=sequence is supported"})");
  // Neither refusal may disturb the run that holds the slot.
  EXPECT_TRUE(status_of(gw, "/v1/agents/1/macros/status").find("running")->as_bool());

  EXPECT_ANSWER(gw.post_admin("/v1/agents/1/macros/cancel", ""), 200, R"({"ok":true})");
  // There is no polling here: by the time the cancel answers, the run must already be reported as
  // ended. The step is cleared, but the total of 2 stays.
  EXPECT_ANSWER(gw.get("/v1/agents/1/macros/status"), 200,
                R"({"agent_id":"1","current_step":null,"last_error":null,"running":false,"total_steps":2})");
  // The second step was due after a minute, so this pause is for a cancel that merely cuts the
  // sleep short and lets the run go on to submit.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gw.turns().size(), 1u);

  // The cancel flag does not outlive the run it cancelled.
  ASSERT_EQ(gw.post_admin("/v1/agents/1/macros/run", two_steps(0)).status, 200);
  // One turn from the cancelled run plus two from the new one makes 3. A leftover flag would end
  // the new run early and the count would stay below that.
  EXPECT_TRUE(Gateway::eventually([&] { return gw.turns().size() == 3; }));
}

TEST(Macros, CancelWithNothingRunningKeepsTheLastRunsFields) {
  Gateway gw;
  EXPECT_ANSWER(gw.post_admin("/v1/agents/1/macros/cancel", ""), 200, R"({"ok":true})");
  EXPECT_ANSWER(gw.get("/v1/agents/1/macros/status"), 200, kIdleMacro);
  // A body without steps is accepted as a run of zero steps, which is why the final status has a
  // total of 0 instead of null.
  ASSERT_EQ(gw.post_admin("/v1/agents/1/macros/run", R"({})").status, 200);
  // The run's answer may arrive before the task has written its status, so the test waits for the
  // total to turn from null into a number.
  ASSERT_TRUE(Gateway::eventually([&] { return status_of(gw, "/v1/agents/1/macros/status").find("total_steps")->is_number(); }));
  EXPECT_ANSWER(gw.post_admin("/v1/agents/1/macros/cancel", ""), 200, R"({"ok":true})");
  EXPECT_ANSWER(gw.get("/v1/agents/1/macros/status"), 200,
                R"({"agent_id":"1","current_step":null,"last_error":null,"running":false,"total_steps":0})");
}

TEST(Macros, ClientModeEndsTheRunAtItsFirstStep) {
  Gateway gw;
  gw.core().switch_mode(model::Mode::Client);
  // The route itself still answers 200 in client mode. The refusal happens inside the task, so it
  // shows up in the status and not in the answer.
  EXPECT_EQ(gw.post_admin("/v1/agents/1/macros/run", two_steps(0)).status, 200);
  ASSERT_TRUE(Gateway::eventually([&] {
    return status_of(gw, "/v1/agents/1/macros/status").find("last_error")->is_string();
  }));
  EXPECT_ANSWER(gw.get("/v1/agents/1/macros/status"), 200,
                R"({"agent_id":"1","current_step":null,"last_error":"submit blocked in client mode","running":false,"total_steps":2})");
  EXPECT_TRUE(gw.turns().empty());
}

TEST(Autopilot, StatusBeforeAnyStart) {
  Gateway gw;
  EXPECT_ANSWER(gw.get("/v1/agents/1/autopilot/status"), 200, kIdleAutopilot);
}

TEST(Autopilot, RunsOnItsTickUntilStopped) {
  Gateway gw;
  EXPECT_ANSWER(gw.post_admin("/v1/agents/1/autopilot/start", R"({"policy":"move","tick_interval_ms":0})"), 200,
                R"({"agent_id":"1","ok":true})");
  // Two iterations prove that the loop repeats, where one would also fit a loop that ended after
  // its first tick.
  ASSERT_TRUE(Gateway::eventually(
      [&] { return status_of(gw, "/v1/agents/1/autopilot/status").find("iterations")->as_u64() >= 2u; }));
  const json::Value running = status_of(gw, "/v1/agents/1/autopilot/status");
  EXPECT_TRUE(running.find("running")->as_bool());
  EXPECT_EQ(running.find("policy_id")->as_string(), "move");
  EXPECT_EQ(running.find("agent_id")->as_string(), "1");

  EXPECT_ANSWER(gw.post_admin("/v1/agents/1/autopilot/start", "{}"), 409,
                R"({"code":"INVALID_PAYLOAD","message":"autopilot already running"})");
  // The refused second start must leave the running loop's state alone, including this flag.
  EXPECT_FALSE(status_of(gw, "/v1/agents/1/autopilot/status").find("stop_requested")->as_bool());

  EXPECT_ANSWER(gw.post_admin("/v1/agents/1/autopilot/stop", ""), 200, R"({"ok":true})");
  const json::Value stopped = status_of(gw, "/v1/agents/1/autopilot/status");
  EXPECT_FALSE(stopped.find("running")->as_bool());
  // A stop clears the policy but leaves the flag set, and the flag stays until the next start.
  EXPECT_TRUE(stopped.find("policy_id")->is_null());
  EXPECT_TRUE(stopped.find("stop_requested")->as_bool());
  const std::uint64_t iterations = *stopped.find("iterations")->as_u64();
  const std::size_t turns = gw.turns().size();
  // A tick that had handed its action over when the stop came still records it.
  EXPECT_GE(turns, iterations);
  // The range allows for one tick in flight. With 2 iterations counted, 2 or 3 turns are accepted:
  // the third is an action already handed over whose tick was not counted.
  EXPECT_LE(turns, iterations + 1);
  EXPECT_EQ(gw.turns().front().op, "autopilot_submit");
  EXPECT_EQ(json::to_compact(gw.turns().front().detail), R"({"policy":"move"})");

  // No tick runs after the stop: 50 ms ticks would have added some by now.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(gw.turns().size(), turns);

  // A new start resets the flag and the counter.
  ASSERT_EQ(gw.post_admin("/v1/agents/1/autopilot/start", R"({"policy":"Harvest","tick_interval_ms":60000})").status,
            200);
  ASSERT_TRUE(Gateway::eventually(
      [&] { return status_of(gw, "/v1/agents/1/autopilot/status").find("running")->as_bool(); }));
  // The policy comes back exactly as sent, capital letter included.
  const json::Value restarted = status_of(gw, "/v1/agents/1/autopilot/status");
  EXPECT_FALSE(restarted.find("stop_requested")->as_bool());
  EXPECT_EQ(restarted.find("policy_id")->as_string(), "Harvest");
  // With a minute between ticks the counter is 0 or 1, depending on whether the first tick has
  // finished. A counter carried over from the first loop would be at least 2.
  EXPECT_LE(*restarted.find("iterations")->as_u64(), 1u);
}

TEST(Autopilot, ClientModeEndsTheLoopAtItsFirstTick) {
  Gateway gw;
  gw.core().switch_mode(model::Mode::Client);
  EXPECT_EQ(gw.post_admin("/v1/agents/1/autopilot/start", "{}").status, 200);
  ASSERT_TRUE(Gateway::eventually([&] {
    return status_of(gw, "/v1/agents/1/autopilot/status").find("last_error")->is_string();
  }));
  // The refused tick is not counted, so iterations stays 0, and the policy is cleared although no
  // stop was requested.
  EXPECT_ANSWER(gw.get("/v1/agents/1/autopilot/status"), 200,
                R"({"agent_id":"1","iterations":0,"last_error":"client mode","policy_id":null,"running":false,"stop_requested":false})");
  EXPECT_TRUE(gw.turns().empty());
}

TEST(Autopilot, BodiesAreReadBeforeTheGuards) {
  Gateway gw(Options{.bound = "__unbound__"});
  // An unbound gateway would answer 409 and the admin header is missing as well. The 422 for a
  // negative number in an unsigned field shows that parsing comes before both guards.
  const http::Response res = gw.post_json("/v1/agents/1/autopilot/start", R"({"tick_interval_ms":-1})");
  EXPECT_EQ(res.status, 422);
  EXPECT_NE(res.body.find("tick_interval_ms: invalid value: integer `-1`, expected u64"), std::string::npos)
      << res.body;
}

}  // namespace
}  // namespace vorn::gateway::routes6
