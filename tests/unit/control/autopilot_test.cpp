/*
 * Tests the autopilot in two layers: the functions that choose an action, called directly with
 * fixed generators, and the running loop, driven through a scripted backend. The loop works on the
 * runtime's threads, so the tests poll its status, its recorded turns or the backend's calls with
 * eventually() before they check anything. A stop is a request, not a wait: a test takes the run
 * handle, calls stop(), and waits for finished() before it reads the final state. Closing the
 * backend's gate holds a submission in flight, which fixes otherwise racy orders of events.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "control/autopilot.hpp"
#include "control_test_support.hpp"
#include "platform/json/json.hpp"

using namespace vorn;
using namespace vorn::control;
using namespace vorn::control::testing;
using model::ErrorCode;

namespace {

// The control environment plus blocking wrappers. Each wrapper runs one coroutine on the runtime
// and waits for its result, and throws if that takes longer than the default 5 seconds.
struct Autopilot : ControlEnv {
  using ControlEnv::ControlEnv;

  // The default tick of 0 is raised to the 50 ms floor, which keeps the tests quick. The namespace
  // "ns" is the one that turns() reads by default.
  AutopilotStartValues values(std::string policy, std::uint64_t tick_ms = 0, std::string agent = "1") {
    AutopilotStartValues v;
    v.agent_id = std::move(agent);
    v.policy = std::move(policy);
    v.tick_interval_ms = tick_ms;
    v.memory_namespace = "ns";
    v.core = core;
    v.backend = backend;
    v.memory = memory;
    v.blocking_pool = pool;
    return v;
  }
  std::expected<void, model::ApiError> start(AutopilotStartValues v) {
    return rt.run(start_autopilot(control->autopilot, std::move(v)));
  }
  std::expected<void, model::ApiError> start(std::string policy, std::uint64_t tick_ms = 0) {
    return start(values(std::move(policy), tick_ms));
  }
  void stop() { rt.run(stop_autopilot(control->autopilot)); }
  AutopilotStatus status() { return rt.run(read_autopilot_status(control->autopilot)); }
  // Copies the slot's current run under its lock. Take the handle before a later start() puts
  // another run in the slot; the copy still refers to the loop the test wants to wait for.
  std::shared_ptr<TaskRun> run_handle() { return rt.run(current_run(*control->autopilot.task)); }
  std::uint64_t iterations() { return status().iterations; }
};

// The same stream number gives the same words again, so choices can be repeated exactly.
ChaCha12Rng rng_for(std::uint64_t stream) { return ChaCha12Rng(ChaCha12Rng::Seed{7}, stream); }

std::string chosen_text(const std::optional<ChosenAction>& c) {
  if (!c) return "none";
  return c->action + " " + json::to_compact(c->payload);
}

// Every choice of a policy over 64 generator streams of one fixed seed.
std::set<std::string> choices(std::uint8_t policy, const model::AgentSnapshot& s, bool use_fsm = false) {
  // A fixed choice leaves one entry in the set and a random one leaves every outcome it produced.
  // With four equally likely directions, 64 draws miss one with a chance of about 4 in 100
  // million, and the fixed seed makes each run give the same answer.
  std::set<std::string> out;
  for (std::uint64_t i = 0; i < 64; ++i) {
    auto rng = rng_for(i);
    out.insert(chosen_text(choose_autopilot_action(policy, s, use_fsm, rng)));
  }
  return out;
}

const std::set<std::string> kAnyMove = {R"(move {"direction":"east"})", R"(move {"direction":"north"})",
                                        R"(move {"direction":"south"})", R"(move {"direction":"west"})"};

}  // namespace

TEST(AutopilotPolicies, NamesMapExactly) {
  // Matching is exact: a capital letter or a trailing space makes a name unknown, and unknown
  // names get 0, the same number as default_npc.
  const std::pair<const char*, int> cases[] = {
      {"standard_npc", 1}, {"harvest", 2},     {"move", 3},    {"scout", 4},  {"basic_survival", 5},
      {"fsm_heuristic", 6}, {"default_npc", 0}, {"", 0},        {"Harvest", 0}, {"harvest ", 0},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(parse_policy_id(name), id) << name;
}

TEST(AutopilotPolicies, TickIntervalHasA50msFloor) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 50}, {10, 50}, {49, 50}, {50, 50}, {51, 51}, {1200, 1200}};
  for (const auto& [in, out] : cases) EXPECT_EQ(autopilot_tick_interval_ms(in), out) << in;
}

TEST(AutopilotPolicies, SimplePoliciesChooseFromTheirList) {
  model::AgentSnapshot s = model::default_agent_snapshot("1");
  // The scout payload is taken from this position; the negative y checks that the sign is kept.
  s.position = {3, -4};
  s.allowed_actions = {"harvest", "move", "scout"};
  s.fsm_allowed_actions = {"broadcast"};
  EXPECT_EQ(choices(2, s), std::set<std::string>{"harvest {}"});
  EXPECT_EQ(choices(3, s), kAnyMove);
  EXPECT_EQ(choices(4, s), std::set<std::string>{R"(scout {"x":3,"y":-4})"});
  // use_fsm_allowed switches the list.
  for (std::uint8_t p : {2, 3, 4}) EXPECT_EQ(choices(p, s, true), std::set<std::string>{"none"}) << int(p);
  // fsm_heuristic always takes the first behaviour-state action, with {}.
  s.fsm_allowed_actions = {"move", "harvest"};
  // Even with use_fsm false, this policy reads fsm_allowed_actions, not allowed_actions, where
  // harvest would come first.
  EXPECT_EQ(choices(6, s, false), std::set<std::string>{"move {}"});
  s.fsm_allowed_actions.clear();
  EXPECT_EQ(choices(6, s, false), std::set<std::string>{"none"});
}

TEST(AutopilotPolicies, NpcNumbersPlayTheNpcPolicy) {
  model::AgentSnapshot s = model::default_agent_snapshot("1");
  s.allowed_actions = {"move", "scout"};
  for (std::uint8_t p : {0, 1}) {
    for (std::uint64_t i = 0; i < 16; ++i) {
      // Two generators on the same stream feed both calls the same words. A shared one would have
      // moved on after the first call, and the two random choices could differ.
      auto a = rng_for(i);
      auto b = rng_for(i);
      EXPECT_EQ(choose_autopilot_action(p, s, false, a), npc_policy_step(s, false, b));
    }
  }
}

TEST(AutopilotPolicies, BasicSurvivalRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::uint64_t timeout, last_heartbeat, current;
    std::uint32_t hp;
    double balance;
    std::vector<std::string> list;
    std::set<std::string> expected;
  };
  // The rules apply in the order heartbeat, renew, harvest, move, and each needs its action in the
  // list. With everything listed, the result therefore shows which rule was the first to apply.
  const std::vector<std::string> all = {"submit_heartbeat", "renew", "harvest", "move"};
  // A heartbeat is due after three quarters of the timeout: 180 gives 135, so 1134 - 1000 = 134 is
  // too early and 135 is due. A timeout of 1 rounds down to 0, which 0 elapsed blocks already
  // meet. A heartbeat ahead of the current block must count as 0, since the unsigned 1000 - 2000
  // would wrap to a huge age. Renewing needs hp below 30 percent and a balance of at least 270,
  // which is 1.5 times the cost of 180.
  const std::vector<Case> cases = {
      {"134 blocks stay below 135", 180, 1000, 1134, 100, 0, all, {"harvest {}"}},
      {"135 blocks call for a heartbeat", 180, 1000, 1135, 100, 0, all, {"submit_heartbeat {}"}},
      {"timeout 0: always due", 0, 1000, 1000, 100, 0, all, {"submit_heartbeat {}"}},
      {"timeout 1: always due", 1, 5000, 1000, 100, 0, all, {"submit_heartbeat {}"}},
      {"a heartbeat ahead counts as 0 blocks", 180, 2000, 1000, 100, 0, all, {"harvest {}"}},
      {"due but not listed", 180, 0, 1000, 100, 0, {"harvest"}, {"harvest {}"}},
      {"hp 29 of 100 renews", 1000, 0, 0, 29, 270, all, {"renew {}"}},
      {"hp 30 of 100 does not", 1000, 0, 0, 30, 270, all, {"harvest {}"}},
      {"269.99 is short", 1000, 0, 0, 29, 269.99, all, {"harvest {}"}},
      {"NaN is short", 1000, 0, 0, 29, nan, all, {"harvest {}"}},
      {"then move", 1000, 0, 0, 100, 0, {"move", "renew"}, kAnyMove},
      {"nothing listed", 1000, 0, 0, 100, 0, {}, {"none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::AgentSnapshot s = model::default_agent_snapshot("1");
    s.economy.heartbeat_timeout_blocks = c.timeout;
    s.economy.renew_cost_vorn = 180;
    s.last_heartbeat_block = c.last_heartbeat;
    s.current_block = c.current;
    s.hp = c.hp;
    s.hp_max = 100;
    s.native_balance = c.balance;
    s.allowed_actions = c.list;
    EXPECT_EQ(choices(5, s), c.expected);
  }
}

TEST(Autopilot, StatusValueHasAllSixKeys) {
  // Unset fields are written as null and not left out, so a reader finds the same keys before the
  // first start.
  EXPECT_EQ(json::to_compact(autopilot_status_to_value(AutopilotStatus{})),
            R"({"agent_id":null,"iterations":0,"last_error":null,"policy_id":null,"running":false,"stop_requested":false})");
}

TEST(Autopilot, StartCountsTicksAndStopEndsTheLoop) {
  Autopilot env;
  EXPECT_EQ(env.status(), AutopilotStatus{});
  // Taken before the start, so the measured time includes both pauses in full.
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(env.start("harvest", 0));
  ASSERT_TRUE(eventually([&] { return env.iterations() >= 3; }));
  // Three submissions have two 50 ms pauses between them.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(100));
  const AutopilotStatus live = env.status();
  EXPECT_TRUE(live.running);
  EXPECT_EQ(live.policy_id, "harvest");
  EXPECT_FALSE(live.stop_requested);
  EXPECT_EQ(live.last_error, std::nullopt);
  EXPECT_EQ(live.agent_id, "1");

  // The handle is fetched while the loop is live, then used to wait for its end after the stop.
  auto run = env.run_handle();
  env.stop();
  ASSERT_TRUE(eventually([&] { return run->finished(); }));
  // Ending clears running and policy_id, but the stop flag and the counter stay readable.
  const AutopilotStatus stopped = env.status();
  EXPECT_FALSE(stopped.running);
  EXPECT_EQ(stopped.policy_id, std::nullopt);
  EXPECT_TRUE(stopped.stop_requested);
  EXPECT_GE(stopped.iterations, 3u);

  const auto turns = env.turns();
  // The two counts can be compared only after the run has finished, because the counter moves
  // shortly before the turn is appended.
  EXPECT_EQ(turns.size(), stopped.iterations);
  for (const auto& t : turns) {
    EXPECT_EQ(t.op, "autopilot_submit");
    EXPECT_EQ(json::to_compact(t.detail), R"({"policy":"harvest"})");
    EXPECT_EQ(t.mode_epoch, 0u);
  }
  // 120 ms covers two ticks of 50 ms, so a loop that was still alive would have raised the
  // counter.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_EQ(env.iterations(), stopped.iterations);
}

TEST(Autopilot, OnlyOneLoopAtATimeAndAStartResetsFlagAndCounter) {
  Autopilot env;
  ASSERT_TRUE(env.start("harvest", 0));
  ASSERT_TRUE(eventually([&] { return env.iterations() >= 1; }));
  // The refusal must leave the running loop alone, which the policy check below confirms.
  auto refused = env.start("move", 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), model::ApiError(409, ErrorCode::InvalidPayload, "autopilot already running"));
  EXPECT_EQ(env.status().policy_id, "harvest");

  auto first = env.run_handle();
  env.stop();
  ASSERT_TRUE(eventually([&] { return first->finished(); }));
  ASSERT_GE(env.status().iterations, 1u);

  // Set between the two loops, when no task is reading this plain bool. Without the gate the new
  // loop could finish a submission before the status is read, and the check for 0 iterations would
  // fail now and then.
  env.backend->gated = true;  // the new loop's first submission waits
  ASSERT_TRUE(env.start("move", 0));
  const AutopilotStatus at_once = env.status();
  EXPECT_FALSE(at_once.stop_requested);
  EXPECT_EQ(at_once.iterations, 0u);
  // Polled because the test does not rely on the new loop having published its policy by the time
  // start() returns.
  ASSERT_TRUE(eventually([&] { return env.status().policy_id == "move"; }));
  EXPECT_TRUE(env.status().running);
}

TEST(Autopilot, AStopDuringThePauseEndsTheLoopAtOnce) {
  Autopilot env;
  // A pause of this length cannot run out during the test, so the loop can finish only if the stop
  // interrupts it. It would also overflow if it were simply added to a clock reading.
  ASSERT_TRUE(env.start("harvest", UINT64_MAX));
  ASSERT_TRUE(eventually([&] { return env.turns().size() == 1; }));
  auto run = env.run_handle();
  env.stop();
  ASSERT_TRUE(eventually([&] { return run->finished(); }));
  // The values are running, policy_id, stop_requested, last_error, iterations and agent_id. The
  // single submission and the agent are still shown after the end.
  EXPECT_EQ(env.status(), (AutopilotStatus{false, std::nullopt, true, std::nullopt, 1, "1"}));
}

TEST(Autopilot, StopWithoutALoopSetsTheFlag) {
  Autopilot env;
  env.stop();
  // No loop has been started, so there is no agent to show, yet the request itself is recorded.
  EXPECT_EQ(env.status(), (AutopilotStatus{false, std::nullopt, true, std::nullopt, 0, std::nullopt}));
}

TEST(Autopilot, ClientModeAndFailedReadsEndTheLoop) {
  struct Case {
    const char* name;
    model::Mode mode;
    std::string agent;
    std::string error;
    std::string reason;       // of the stop line
    std::string error_field;  // its error, when it has one
  };
  const Case cases[] = {
      {"client mode", model::Mode::Client, "1", "client mode", "client_mode", ""},
      {"unknown agent", model::Mode::Gateway, "9", "agent not found: 9", "read_failed",
       R"( error="agent not found: 9")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the inner block so that it outlives the environment; the text is read after
    // the tasks have ended and their last lines are written.
    CapturedLog log;
    {
      Autopilot env(c.mode);
      ASSERT_TRUE(env.start(env.values("harvest", 0, c.agent)));
      auto run = env.run_handle();
      ASSERT_TRUE(eventually([&] { return run->finished(); }));
      // stop_requested stays false because the loop ended by itself; last_error tells why.
      EXPECT_EQ(env.status(), (AutopilotStatus{false, std::nullopt, false, c.error, 0, c.agent}));
      for (const auto& call : env.backend->calls()) EXPECT_NE(call, "submit_action");
    }
    // No submission error: only the loop's start and its end with the reason.
    std::vector<std::string> lines;
    // Cutting after the first space removes the timestamp and keeps the padding space before the
    // level. The search covers every target that begins with this name, so an unexpected extra
    // line fails the comparison.
    for (const std::string& l : log.lines_with(" vorn_standalone_api")) lines.push_back(l.substr(l.find(' ') + 1));
    const std::string at = " vorn_standalone_api::control::autopilot: ";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         " INFO" + at + "autopilot started event=autopilot.started agent=" + c.agent +
                             " policy=harvest tick_ms=50",
                         " WARN" + at + "autopilot stopped event=autopilot.stopped agent=" + c.agent + " reason=" +
                             c.reason + " submitted=0" + c.error_field,
                     }))
        << log.text();
  }
}

TEST(Autopilot, RefusedSubmissionsAreReportedAndTheLoopGoesOn) {
  CapturedLog log;
  {
    Autopilot env;
    env.agent().fsm_allowed_actions = {"move"};  // fsm_heuristic sends move with {}: no direction
    ASSERT_TRUE(env.start("fsm_heuristic", 0));
    // The loop validates one action at a time, so a second validation means that the first refusal
    // has been fully handled and last_error is set.
    ASSERT_TRUE(eventually([&] {
      int n = 0;
      for (const auto& c : env.backend->calls()) n += c == "validate_action" ? 1 : 0;
      return n >= 2;
    }));
    const AutopilotStatus live = env.status();
    EXPECT_TRUE(live.running);
    EXPECT_EQ(live.iterations, 0u);
    EXPECT_EQ(live.last_error, "invalid input: move.direction missing");
    EXPECT_TRUE(env.turns().empty());
    auto run = env.run_handle();
    env.stop();
    ASSERT_TRUE(eventually([&] { return run->finished(); }));
    // The last error outlives the loop.
    EXPECT_EQ(env.status().last_error, "invalid input: move.direction missing");
  }
  const std::string text = log.text();
  // The message is empty, which leaves two spaces between the target and the first field.
  const std::string line =
      " WARN vorn_standalone_api::control::autopilot:  event=autopilot.submit_err err=\"invalid input: "
      "move.direction missing\"\n";
  std::size_t count = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  EXPECT_GE(count, 2u) << text;
}

TEST(Autopilot, APolicyThatChoosesNothingKeepsTicking) {
  Autopilot env;
  env.agent().allowed_actions = {"move"};
  ASSERT_TRUE(env.start("harvest", 0));
  // Each tick reads one snapshot, so three calls show that the loop went on after choosing
  // nothing.
  ASSERT_TRUE(eventually([&] { return env.backend->calls().size() >= 3; }));
  for (const auto& c : env.backend->calls()) EXPECT_EQ(c, "agent_snapshot");
  const AutopilotStatus live = env.status();
  EXPECT_TRUE(live.running);
  EXPECT_EQ(live.iterations, 0u);
  EXPECT_EQ(live.last_error, std::nullopt);
}

TEST(Autopilot, PolicyNamesAreCaseSensitiveButShownAsSent) {
  Autopilot env;
  env.agent().allowed_actions = {"move"};  // the harvest policy would choose nothing here
  // With the capital H the name maps to 0, the NPC policy, which can use move. A turn therefore
  // appears, though the lower-case policy would have produced none.
  ASSERT_TRUE(env.start("Harvest", 0));
  // The counter moves just before the turn is appended.
  ASSERT_TRUE(eventually([&] { return !env.turns().empty(); }));
  EXPECT_GE(env.iterations(), 1u);
  EXPECT_EQ(env.status().policy_id, "Harvest");
  const auto turns = env.turns();
  EXPECT_EQ(json::to_compact(turns[0].detail), R"({"policy":"Harvest"})");
}

TEST(Autopilot, AStoppedLoopNeverWritesTheStatusOfANewerLoop) {
  Autopilot env;
  env.backend->gated = true;
  ASSERT_TRUE(env.start("harvest", 0));
  // Once this counter is 1, the old loop is inside submit_action and waits at the gate.
  ASSERT_TRUE(eventually([&] { return env.backend->submits_started == 1; }));
  // Must be read before the second start, which puts a new run in the slot.
  auto old_run = env.run_handle();
  env.stop();

  // The old loop still holds the submit lock with its transaction out.
  ASSERT_TRUE(env.start("standard_npc", 0));
  ASSERT_TRUE(eventually([&] { return env.status().policy_id == "standard_npc"; }));

  env.backend->release();  // the old transaction completes and is recorded
  ASSERT_TRUE(eventually([&] { return old_run->finished(); }));
  // The second submission can begin only after the old loop has given up the submit lock, so
  // reaching 2 shows the handover took place.
  ASSERT_TRUE(eventually([&] { return env.backend->submits_started == 2; }));
  // The completed transaction is still recorded under the policy that sent it, even though that
  // loop had been stopped.
  ASSERT_EQ(env.turns().size(), 1u);
  EXPECT_EQ(json::to_compact(env.turns()[0].detail), R"({"policy":"harvest"})");
  // ...but counts nothing for the new loop.
  EXPECT_EQ(env.status(), (AutopilotStatus{true, "standard_npc", false, std::nullopt, 0, "1"}));

  // Refusing the new loop's own submission shows that its errors do reach the status, so the
  // unchanged status above was not simply frozen.
  env.backend->release(/*refuse=*/true);
  ASSERT_TRUE(eventually([&] { return env.status().last_error.has_value(); }));
  EXPECT_EQ(env.status().last_error, "chain submit failed: gate refused");
  EXPECT_TRUE(env.status().running);
}

// A loop's log: its start, every step it submitted, and its stop with how
// many steps this loop submitted.
TEST(Autopilot, ALoopLogsItsStartEachSubmittedStepAndItsStop) {
  CapturedLog log;
  {
    Autopilot env;
    ASSERT_TRUE(env.start("harvest", 0));
    ASSERT_TRUE(eventually([&] { return env.iterations() >= 2; }));
    auto run = env.run_handle();
    env.stop();
    ASSERT_TRUE(eventually([&] { return run->finished(); }));
  }
  std::vector<std::string> lines;
  for (const std::string& l : log.lines_with("vorn_standalone_api::control::autopilot:")) {
    lines.push_back(l.substr(l.find(' ') + 1));
  }
  // One start line, at least two steps and one stop line.
  ASSERT_GE(lines.size(), 4u) << log.text();
  const std::string at = " INFO vorn_standalone_api::control::autopilot: ";
  EXPECT_EQ(lines.front(), at + "autopilot started event=autopilot.started agent=1 policy=harvest tick_ms=50");
  // Skips the first and last lines. The fresh in-memory world numbers its hashes from 1, so the
  // step at index i carries mem-i.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i], at + "autopilot step submitted event=autopilot.step action=harvest tx_hash=mem-" +
                            std::to_string(i) + " accepted=true");
  }
  // All lines but the start and the stop are steps: five lines mean submitted=3.
  EXPECT_EQ(lines.back(), at + "autopilot stopped event=autopilot.stopped agent=1 reason=stopped submitted=" +
                              std::to_string(lines.size() - 2));
}
