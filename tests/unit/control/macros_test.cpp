/*
 * Plays macros, lists of agent actions, against a scripted chain backend and compares what each
 * run leaves behind: its status, its memory turns and its log lines. A test calls start, which
 * hands the steps to start_macro_run, then waits on the run's handle before it reads the results,
 * because the run goes on after start has returned. The backend steers the timing: a gate holds a
 * submission open, and a snapshot hook or a planned failure acts at a chosen read. Tests that
 * cancel or start again first wait until the earlier step has reached a known point.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control/macros.hpp"
#include "control_test_support.hpp"
#include "platform/json/json.hpp"

using namespace vorn;
using namespace vorn::control;
using namespace vorn::control::testing;
using model::ErrorCode;

namespace {

MacroStep step(std::string action, json::Value payload = json::object()) {
  return MacroStep{std::move(action), std::move(payload)};
}

MacroStep move_north() {
  json::Value p = json::object();
  p.set("direction", "n");
  return step("move", std::move(p));
}

struct Macros : ControlEnv {
  using ControlEnv::ControlEnv;

  // Copies the env's shared parts as they are at the call, so a test that replaces memory must do
  // it before start. "1" is the agent id that comes back in status and log, and "ns" names the
  // memory namespace.
  MacroRunValues values(std::vector<MacroStep> steps, std::uint64_t tick_ms = 0) {
    return MacroRunValues{"1", std::move(steps), "ns", core, backend, memory, pool, tick_ms, false, true};
  }
  // The result tells whether the run was accepted. A step that fails later shows up in the status,
  // not here.
  std::expected<void, model::ApiError> start_with(MacroRunValues v) {
    return rt.run(start_macro_run(control->macros, std::move(v)));
  }
  std::expected<void, model::ApiError> start(std::vector<MacroStep> steps, std::uint64_t tick_ms = 0) {
    return start_with(values(std::move(steps), tick_ms));
  }
  void cancel() { rt.run(cancel_macro_run(control->macros)); }
  MacroStatus status() { return rt.run(read_macro_status(control->macros)); }
  // Hands out shared ownership, so a test can follow a run after it was cancelled or another took
  // its place. Such a test must fetch the handle before it cancels.
  std::shared_ptr<TaskRun> run_handle() { return rt.run(current_run(*control->macros.task)); }
  // Waits until the run in the slot has ended.
  void wait_done() {
    // The run may already be over at this point, so the slot must still hold a finished run. A
    // failed ASSERT leaves just this helper; the calling test goes on.
    auto r = run_handle();
    ASSERT_TRUE(r);
    ASSERT_TRUE(eventually([&] { return r->finished(); }));
  }
};

// The status of a run that is over: no current step, but the total and the agent stay. A completed
// and a cancelled run look the same here; the log's reason tells them apart.
MacroStatus ended(std::uint64_t total, std::optional<std::string> error = std::nullopt) {
  return MacroStatus{false, std::nullopt, total, std::move(error), "1"};
}

// A transaction handed to the chain whose fate its answer could not tell.
chain::ChainError fate_unknown_failure() {
  chain::ChainError e = chain::ChainError::submit_failed(
      "wait for finalized block; the fate of transaction cd34 is unknown: it may still be included up to block 40");
  // Hash and flag travel beside the text: the turn's detail takes the hash from here instead of
  // parsing the message.
  e.tx_hash = "cd34";
  e.fate_unknown = true;
  return e;
}

}  // namespace

// The comparison neither folds case nor trims blanks, and an empty kind is refused like any other
// wrong one.
TEST(Macros, KindMustBeSequenceExactly) {
  EXPECT_TRUE(check_macro_kind("sequence"));
  for (const char* kind : {"Sequence", " sequence", "sequence ", "", "parallel"}) {
    auto r = check_macro_kind(kind);
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error(), model::ApiError(400, ErrorCode::InvalidPayload, "only kind=sequence is supported"));
  }
}

// Unset fields are written as null instead of being left out, so a reader finds the same keys
// before, during and after a run.
TEST(Macros, StatusValueHasAllFiveKeys) {
  EXPECT_EQ(json::to_compact(macro_status_to_value(MacroStatus{})),
            R"({"agent_id":null,"current_step":null,"last_error":null,"running":false,"total_steps":null})");
  EXPECT_EQ(json::to_compact(macro_status_to_value(MacroStatus{true, 2, 3, "x", "1"})),
            R"({"agent_id":"1","current_step":2,"last_error":"x","running":true,"total_steps":3})");
}

TEST(Macros, StepsPlayInOrderWithTheTickAfterEachAndLeaveTurns) {
  Macros env;
  // mkdtemp overwrites the X characters in place, so the path has to sit in a writable string, and
  // dir is taken from it only afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-macro-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  env.memory = std::make_shared<memory::MemoryStore>(dir, 100);
  EXPECT_EQ(env.status(), MacroStatus{});

  // With two steps the run must last at least 2 * 40 = 80 ms. Only a lower bound is checked, since
  // a slow machine may stretch the run but cannot shorten the pauses.
  constexpr auto kTick = std::chrono::milliseconds(40);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(env.start({move_north(), step("harvest")}, kTick.count()));
  env.wait_done();
  // The pause follows every step, the last one included.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 2 * kTick);

  EXPECT_EQ(env.status(), ended(2));
  const auto turns = env.turns();
  ASSERT_EQ(turns.size(), 2u);
  const char* details[] = {R"({"action":"move","step":0})", R"({"action":"harvest","step":1})"};
  // The scripted backend numbers its submissions from 1 while steps count from 0, so step 0
  // carries mem-1.
  const char* hashes[] = {"mem-1", "mem-2"};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(turns[i].op, "macro_submit");
    EXPECT_EQ(json::to_compact(turns[i].detail), details[i]);
    EXPECT_EQ(turns[i].mode_epoch, 0u);
    EXPECT_FALSE(turns[i].http_error);
    ASSERT_TRUE(turns[i].submit_result);
    EXPECT_EQ(turns[i].submit_result->find("tx_hash")->as_string(), hashes[i]);
    EXPECT_TRUE(turns[i].snapshot_before && turns[i].snapshot_compact_after);
  }
  // Equal times are allowed, because two turns can fall on the same clock value.
  EXPECT_LE(turns[0].ts, turns[1].ts);

  // Both lines reached the namespace's file ("ns" is 6e73) before the run ended.
  std::ifstream file(dir / "6e73.jsonl");
  std::string line;
  int lines = 0;
  while (std::getline(file, line)) ++lines;
  EXPECT_EQ(lines, 2);
  std::filesystem::remove_all(dir);
}

// An empty list is accepted and gives a total of 0, not null. The backend sees no call, so not
// even a snapshot is read.
TEST(Macros, ARunWithoutStepsEndsAtOnce) {
  Macros env;
  ASSERT_TRUE(env.start({}));
  env.wait_done();
  EXPECT_EQ(env.status(), ended(0));
  EXPECT_TRUE(env.backend->calls().empty());
  EXPECT_TRUE(env.turns().empty());
}

// Step 1 is rejected before it reaches the backend: one submission was started and one turn
// written, both for step 0. The harvest after it is not tried, yet the total stays 3.
TEST(Macros, AFailingStepEndsTheRunWithItsMessage) {
  Macros env;
  json::Value bad = json::object();
  bad.set("direction", "NE");
  ASSERT_TRUE(env.start({move_north(), step("move", bad), step("harvest")}));
  env.wait_done();
  EXPECT_EQ(env.status(), ended(3, "invalid input: invalid move.direction: NE"));
  ASSERT_EQ(env.turns().size(), 1u);
  EXPECT_EQ(env.backend->submits_started.load(), 1);
}

// The mode is checked before each step, not just at the start, so a switch in mid-run stops the
// next step and leaves the finished one recorded.
TEST(Macros, ClientModeEndsTheRunAtTheNextStep) {
  struct Case {
    const char* name;
    model::Mode initial;
    bool switch_during_first_step;
    // Also the number of turns expected, as the steps before the denied one are done: denied at
    // step 1 means one turn, for step 0.
    std::uint64_t denied_step;
  };
  const Case cases[] = {
      {"client from the start", model::Mode::Client, false, 0},
      {"switched during step 0", model::Mode::Gateway, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    {
      // The inner block ends the env before the log is read.
      Macros env(c.initial);
      if (c.switch_during_first_step) {
        // The read after step 0's submission: step 0 is done, step 1 sees client mode.
        env.backend->on_snapshot = [&](int index) {
          if (index == 1) env.core->switch_mode(model::Mode::Client);
        };
      }
      ASSERT_TRUE(env.start({move_north(), move_north(), move_north()}));
      env.wait_done();
      EXPECT_EQ(env.status(), ended(3, "submit blocked in client mode"));
      EXPECT_EQ(env.turns().size(), c.denied_step);
    }
    // The closing newline pins the end of the line: nothing may follow the step number.
    EXPECT_NE(log.text().find(" WARN vorn_standalone_api::control::macros: client mode event=macro.denied step=" +
                              std::to_string(c.denied_step) + "\n"),
              std::string::npos)
        << log.text();
  }
}

// A step whose fate is unknown, or whose snapshot after it cannot be read,
// may have run: the run ends, the step counts among those done, the status
// keeps the answer's text, and the step's turn is written as the submit
// route writes one for the same answer, the hash in its detail. (Both ended
// as refused, the step not counted and not remembered.)
TEST(Macros, AStepThatMayHaveRunIsRememberedAndEndsTheRun) {
  // Kept outside the cases because its text is part of the expected error.
  const chain::ChainError unknown = fate_unknown_failure();
  struct Case {
    const char* name;
    // Called from the snapshot hook at read 2, so step 0 has already succeeded with the backend's
    // normal answer and just step 1 meets the trouble.
    void (*arrange)(ScriptedBackend&);  // before the second step's run
    const char* hash;
    std::string error;
    const char* reason;
  };
  const Case cases[] = {
      {"its fate unknown", [](ScriptedBackend& b) { b.submit_answer = std::unexpected(fate_unknown_failure()); },
       "cd34", "chain submit failed: " + unknown.text, "fate_unknown"},
      // Reads: 0 and 1 around the first step, 2 before the second, 3 after it.
      {"its snapshot after unreadable", [](ScriptedBackend& b) { b.fail_snapshot_at = 3; }, "mem-2",
       "chain read failed: chain read failed: snapshot down", "read_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    {
      Macros env;
      env.backend->on_snapshot = [&](int index) {
        if (index == 2) c.arrange(*env.backend);
      };
      ASSERT_TRUE(env.start({move_north(), move_north(), step("harvest")}));
      env.wait_done();
      EXPECT_EQ(env.status(), ended(3, c.error));
      // Step 1 was handed over and counts as started; the harvest behind it was not.
      EXPECT_EQ(env.backend->submits_started.load(), 2);
      const auto turns = env.turns();
      ASSERT_EQ(turns.size(), 2u);
      EXPECT_TRUE(turns[0].submit_result);
      const memory::TurnRecord& t = turns[1];
      EXPECT_EQ(t.op, "macro_submit");
      // An ordinary turn has its hash in submit_result. This one has no result, so the detail is
      // where the hash can be found: cd34 from the chain error, or mem-2 from the submission that
      // did succeed.
      EXPECT_EQ(json::to_compact(t.detail), std::string(R"({"action":"move","step":1,"tx_hash":")") + c.hash + "\"}");
      EXPECT_EQ(t.http_error, c.error);
      EXPECT_EQ(t.mode_epoch, 0u);
      // The turn carries no snapshot at all, although read 2, before the step, succeeded in both
      // cases.
      EXPECT_FALSE(t.snapshot_before || t.snapshot_after || t.snapshot_compact_before || t.snapshot_compact_after ||
                   t.diff || t.submit_result);
    }
    const auto lines = log.lines_with("event=macro.ended");
    ASSERT_EQ(lines.size(), 1u) << log.text();
    // Two of three steps count as done: step 0, and step 1 because it may have taken effect.
    EXPECT_NE(lines[0].find(std::string(" reason=") + c.reason + " steps_done=2 steps=3 "), std::string::npos)
        << lines[0];
    EXPECT_TRUE(log.lines_with("event=macro.step_refused").empty()) << log.text();
  }
}

TEST(Macros, OnlyOneRunAtATime) {
  Macros env;
  // The closed gate keeps step 0 inside its submission, so the first run is certain to be alive
  // when the second start comes.
  env.backend->gated = true;
  ASSERT_TRUE(env.start({move_north()}));
  ASSERT_TRUE(eventually([&] { return env.backend->submits_started == 1; }));
  const MacroStatus live = env.status();
  EXPECT_EQ(live, (MacroStatus{true, 0, 1, std::nullopt, "1"}));

  auto refused = env.start({move_north(), move_north()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), model::ApiError(409, ErrorCode::InvalidPayload, "macro already running"));
  // A refused start must leave the live run's status alone: the total is still 1, not the 2 steps
  // of the refused list.
  EXPECT_EQ(env.status(), live);

  env.backend->release(/*refuse=*/true);
  env.wait_done();
  EXPECT_EQ(env.status(), ended(1, "chain submit failed: gate refused"));

  // A finished run gives way; the new run clears the old error.
  env.backend->gated = false;
  ASSERT_TRUE(env.start({move_north(), move_north()}));
  env.wait_done();
  EXPECT_EQ(env.status(), ended(2));
  // Both turns belong to the second run; the step refused at the gate left none.
  EXPECT_EQ(env.turns().size(), 2u);
}

TEST(Macros, CancelDuringThePauseEndsTheRunAtOnce) {
  Macros env;
  // The longest pause there is: it must neither overflow the timer nor outlast a cancel.
  ASSERT_TRUE(env.start({move_north(), move_north()}, UINT64_MAX));
  // The turn is written before the pause begins, so one turn means step 0 is over and the run is
  // in its pause or about to enter it. The status still names step 0 meanwhile.
  ASSERT_TRUE(eventually([&] { return env.turns().size() == 1; }));
  EXPECT_EQ(env.status(), (MacroStatus{true, 0, 2, std::nullopt, "1"}));
  auto r = env.run_handle();
  const auto begin = std::chrono::steady_clock::now();
  env.cancel();
  // Cancel writes the final status itself, without waiting for the run's task to finish. The same
  // check after the finish shows that the ending task does not change it.
  EXPECT_EQ(env.status(), ended(2));
  ASSERT_TRUE(eventually([&] { return r->finished(); }));
  // Far below the pause, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_EQ(env.status(), ended(2));
  EXPECT_EQ(env.backend->submits_started.load(), 1);
}

// A cancel with nothing to stop still raises the flag. The next start has to lower it again, or
// the new run would take the old request for its own.
TEST(Macros, CancelWithoutARunSucceeds) {
  Macros env;
  env.cancel();
  EXPECT_EQ(env.status(), MacroStatus{});
  EXPECT_TRUE(env.control->macros.cancel_requested->load());

  // A step that is refused leaves an error in the status, which shows that a cancel after the end
  // does not wipe the last result.
  ASSERT_TRUE(env.start({step("dance")}));
  env.wait_done();
  EXPECT_FALSE(env.control->macros.cancel_requested->load());
  const MacroStatus after_run = env.status();
  EXPECT_EQ(after_run.last_error, "action `dance` not allowed for this validation mode (allowed list has 17 entries)");
  env.cancel();
  EXPECT_EQ(env.status(), after_run);
}

// A cancel cannot call back a submission already given to the backend. The step is played to its
// end and leaves its turn, while step 1 is not started.
TEST(Macros, ACancelledStepThatWasHandedOverStillRecordsItsTurn) {
  Macros env;
  env.backend->gated = true;
  ASSERT_TRUE(env.start({move_north(), move_north()}));
  ASSERT_TRUE(eventually([&] { return env.backend->submits_started == 1; }));
  auto old_run = env.run_handle();
  env.cancel();
  EXPECT_EQ(env.status(), ended(2));

  env.backend->release();
  ASSERT_TRUE(eventually([&] { return old_run->finished(); }));
  ASSERT_EQ(env.turns().size(), 1u);
  EXPECT_EQ(json::to_compact(env.turns()[0].detail), R"({"action":"move","step":0})");
  EXPECT_EQ(env.backend->submits_started.load(), 1);
  EXPECT_EQ(env.status(), ended(2));
}

// Two runs overlap here: the cancelled one still sits in its submission while the next has taken
// the slot. The late failure of the first must not appear as last_error of the second.
TEST(Macros, ACancelledRunNeverWritesTheStatusOfTheNextRun) {
  Macros env;
  env.backend->gated = true;
  ASSERT_TRUE(env.start({move_north(), move_north()}));
  ASSERT_TRUE(eventually([&] { return env.backend->submits_started == 1; }));
  auto old_run = env.run_handle();
  env.cancel();

  // The new run waits for the submit lock that the old step still holds.
  ASSERT_TRUE(env.start({move_north()}));
  // Running is true through the new run alone, as cancel had already set it to false for the old
  // one.
  ASSERT_TRUE(eventually([&] { return env.status().running; }));

  env.backend->release(/*refuse=*/true);  // the old step fails after its hand-over
  ASSERT_TRUE(eventually([&] { return old_run->finished(); }));
  // A second started submission proves that the old step gave up the lock. The gate is still
  // closed, so the new run stays at step 0 while its status is compared.
  ASSERT_TRUE(eventually([&] { return env.backend->submits_started == 2; }));
  EXPECT_EQ(env.status(), (MacroStatus{true, 0, 1, std::nullopt, "1"}));

  env.backend->release();
  env.wait_done();
  EXPECT_EQ(env.status(), ended(1));
  // The single turn is the new run's; the old step was refused and wrote none.
  EXPECT_EQ(env.turns().size(), 1u);
}

// A run's log: its start, each step it submitted or had refused, and how it
// ended.
TEST(Macros, ARunLogsItsStartItsStepsAndHowItEnded) {
  json::Value bad = json::object();
  bad.set("direction", "NE");
  // This is an answer, not an error: the transaction was refused by the runtime but the step was
  // carried out. Its log line is a warning, yet the run goes on and ends as completed with
  // steps_done=1.
  model::SubmitResult refused_in_block;
  refused_in_block.accepted = false;
  refused_in_block.code = ErrorCode::ChainSubmitFailed;
  refused_in_block.reason = "The transaction failed with the following dispatch error: x";
  refused_in_block.tx_hash = "ab12";
  const chain::ChainError unknown = fate_unknown_failure();
  // Both prefixes begin with a blank because the comparison cuts off a line's first word and a
  // single space, and a second space remains before the level.
  const std::string info = " INFO vorn_standalone_api::control::macros: ";
  const std::string warn = " WARN vorn_standalone_api::control::macros: ";
  struct Case {
    const char* name;
    model::Mode mode;
    std::vector<MacroStep> steps;
    // Empty means the backend's own answers, mem-1, mem-2 and so on. Otherwise it is one fixed
    // answer, either a result or a chain error.
    std::optional<std::expected<model::SubmitResult, chain::ChainError>> answer;
    std::vector<std::string> lines;
    // Index of the snapshot read that fails, counted from 0. Read 1 is the one after step 0, so
    // that submission is still logged as accepted before the run ends.
    std::optional<int> failed_read = std::nullopt;
  };
  // Whole lists are compared, so a missing, extra or misplaced line fails a case. The closing line
  // carries an error text for refused, fate_unknown and read_failed, but not for completed or
  // client_mode.
  const std::vector<Case> cases = {
      {"completed",
       model::Mode::Gateway,
       {move_north(), step("harvest")},
       std::nullopt,
       {info + "macro run started event=macro.started agent=1 steps=2",
        info + "macro step submitted event=macro.step step=0 action=move tx_hash=mem-1 accepted=true",
        info + "macro step submitted event=macro.step step=1 action=harvest tx_hash=mem-2 accepted=true",
        info + "macro run ended event=macro.ended agent=1 reason=completed steps_done=2 steps=2"}},
      {"a step refused",
       model::Mode::Gateway,
       {move_north(), step("move", bad), step("harvest")},
       std::nullopt,
       {info + "macro run started event=macro.started agent=1 steps=3",
        info + "macro step submitted event=macro.step step=0 action=move tx_hash=mem-1 accepted=true",
        warn + R"(macro step refused event=macro.step_refused step=1 action=move error="invalid input: invalid )"
               R"(move.direction: NE")",
        warn + R"(macro run ended event=macro.ended agent=1 reason=refused steps_done=1 steps=3 )"
               R"(error="invalid input: invalid move.direction: NE")"}},
      {"a transaction the runtime refused",
       model::Mode::Gateway,
       {move_north()},
       refused_in_block,
       {info + "macro run started event=macro.started agent=1 steps=1",
        warn + "macro step submitted event=macro.step step=0 action=move tx_hash=ab12 accepted=false",
        info + "macro run ended event=macro.ended agent=1 reason=completed steps_done=1 steps=1"}},
      {"a step of unknown fate",
       model::Mode::Gateway,
       {move_north(), step("harvest")},
       std::unexpected(unknown),
       {info + "macro run started event=macro.started agent=1 steps=2",
        warn + R"(macro step of unknown fate event=macro.step_fate_unknown step=0 action=move tx_hash=cd34 )"
               R"(error="chain submit failed: )" + unknown.text + R"(")",
        warn + R"(macro run ended event=macro.ended agent=1 reason=fate_unknown steps_done=1 steps=2 )"
               R"(error="chain submit failed: )" + unknown.text + R"(")"}},
      {"the snapshot after a step unreadable",
       model::Mode::Gateway,
       {move_north(), step("harvest")},
       std::nullopt,
       {info + "macro run started event=macro.started agent=1 steps=2",
        info + "macro step submitted event=macro.step step=0 action=move tx_hash=mem-1 accepted=true",
        warn + R"(macro run ended event=macro.ended agent=1 reason=read_failed steps_done=1 steps=2 )"
               R"(error="chain read failed: chain read failed: snapshot down")"},
       1},
      {"client mode",
       model::Mode::Client,
       {move_north()},
       std::nullopt,
       {info + "macro run started event=macro.started agent=1 steps=1", warn + "client mode event=macro.denied step=0",
        warn + "macro run ended event=macro.ended agent=1 reason=client_mode steps_done=0 steps=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    {
      Macros env(c.mode);
      if (c.answer) env.backend->submit_answer = *c.answer;
      // The scripted answer and failure must be in place before start, since the run may reach the
      // backend at once.
      env.backend->fail_snapshot_at = c.failed_read;
      ASSERT_TRUE(env.start(c.steps));
      env.wait_done();
    }
    std::vector<std::string> lines;
    for (const std::string& l : log.lines_with("vorn_standalone_api::control::macros:")) {
      lines.push_back(l.substr(l.find(' ') + 1));
    }
    EXPECT_EQ(lines, c.lines) << log.text();
  }
}

TEST(Macros, ACancelledRunSaysSo) {
  CapturedLog log;
  {
    Macros env;
    ASSERT_TRUE(env.start({move_north(), move_north()}, 60'000));
    // Waiting for the turn makes steps_done=1 certain; an earlier cancel could catch the run
    // before step 0 was done. The pause of 60 seconds keeps step 1 from starting meanwhile.
    ASSERT_TRUE(eventually([&] { return env.turns().size() == 1; }));
    auto run = env.run_handle();
    env.cancel();
    ASSERT_TRUE(eventually([&] { return run->finished(); }));
  }
  const auto ended = log.lines_with("event=macro.ended");
  ASSERT_EQ(ended.size(), 1u) << log.text();
  // Matching the end of the line also shows that a cancelled run logs no error field, and that it
  // is reported at INFO level.
  EXPECT_TRUE(ended[0].ends_with(
      " INFO vorn_standalone_api::control::macros: macro run ended event=macro.ended agent=1 reason=cancelled "
      "steps_done=1 steps=2"))
      << ended[0];
}
