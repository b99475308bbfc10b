// The control room's rows of the table of node kinds: a macro step that ran,
// or may have, is remembered whatever the node made of what followed it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "node_kinds.hpp"

namespace vorn::e2e::kinds {
namespace {

constexpr const char* kMacroStatus = "/v1/agents/7/macros/status";
// The second step is never played: the first one ends the run.
constexpr const char* kTwoSteps =
    R"({"kind":"sequence","steps":[{"action":"submit_heartbeat","payload":{}},)"
    R"({"action":"move","payload":{"direction":"e"}}]})";

// Starts the two steps and, once the run has ended (a step of unknown fate
// waits out the submission's 30 s), its status.
json::Value play_two_steps(Rig& rig) {
  const HttpResponse started = rig.gw().call(post("/v1/agents/7/macros/run", kTwoSteps));
  EXPECT_EQ(started.status, 200) << started.body;
  const std::string status = rig.gw().poll(
      kMacroStatus, [](const std::string& s) { return s.find(R"("running":false,"total_steps":2)") != std::string::npos; },
      120s);
  return parse_or_fail(status);
}

// The memory file's lines as written (the gateway keeps one namespace).
std::vector<std::string> memory_lines(Rig& rig) {
  std::vector<std::string> out;
  for (const auto& f : std::filesystem::directory_iterator(rig.gw().sandbox().memory_dir())) {
    if (f.path().extension() != ".jsonl") continue;
    const std::string text = read_file(f.path());
    for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(text.substr(start, nl - start));
  }
  return out;
}

// The first step's turn, byte for byte after its time: the hash of its
// transaction in the detail, the run's error as `http_error`, no snapshot
// and no submit result, as the submit route writes a failed turn; its log
// never calls it refused, and the run counts it as done.
void expect_step_remembered(Rig& rig, const json::Value& status, const std::string& hash, const std::string& reason) {
  const std::string error = member_text(status, "last_error");
  const std::vector<std::string> lines = memory_lines(rig);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  const std::string& line = lines[0];
  EXPECT_TRUE(line.starts_with(R"({"ts":)")) << line;
  EXPECT_TRUE(line.ends_with(R"(,"op":"macro_submit","detail":{"action":"submit_heartbeat","step":0,"tx_hash":")" +
                             hash + R"("},"http_error":)" + json::to_compact(json::Value(error)) +
                             R"(,"mode_epoch":0})"))
      << line;
  EXPECT_TRUE(rig.gw().log("event=macro.step_refused").empty()) << rig.gw().process().out();
  const auto ended = rig.gw().log("event=macro.ended ");
  ASSERT_EQ(ended.size(), 1u) << rig.gw().process().out();
  EXPECT_NE(ended[0].find(" reason=" + reason + " steps_done=1 steps=2 error="), std::string::npos) << ended[0];
  EXPECT_EQ(rig.extrinsics().size(), 1u) << "the run went on past the step";
}

// The step's transaction, in a block of the node's.
std::string first_hash(Rig& rig) { return without_0x(text_at(tx_in_a_block(rig, 1), {"hash"})); }

// A macro step whose submission is answered "fate unknown" though the chain
// applied it (fault `fault`, `n` blocks made after it): its turn holds its
// hash and the answer, the run ends `fate_unknown`, and the follow-up logs
// its landing once the chain has finalized it and its era has passed.
void step_of_unknown_fate_run(const Kind& k, Rig& rig, std::string& hash) {
  rig.start_gateway();
  ASSERT_TRUE(rig.ok());
  rig.fault(k.fault);
  if (k.n > 0) rig.node().post("/control/blocks", blocks_body(json::Array(k.n, json::object())));
  const json::Value status = play_two_steps(rig);
  hash = first_hash(rig);
  EXPECT_NE(member_text(status, "last_error").find("the fate of transaction " + hash + " is unknown"),
            std::string::npos)
      << json::to_compact(status);
  expect_step_remembered(rig, status, hash, "fate_unknown");
  EXPECT_EQ(rig.gw().log("event=macro.step_fate_unknown step=0 action=submit_heartbeat tx_hash=" + hash + " ").size(),
            1u)
      << rig.gw().process().out();

  rig.node().post("/control/finalize", json::object());
  rig.node().control("POST", "/control/faults/clear");
  // Past its era (32 blocks from its birth), short of 32 more.
  rig.node().post("/control/blocks", blocks_body(json::Array(40, json::object())));
  EXPECT_TRUE(testing::eventually([&] { return outcome_lines(rig, hash, "landed_late") == 1; }, 60s, 50ms))
      << rig.gw().process().out();
  EXPECT_EQ(text_at(rig.extrinsics().at(0), {"verdict"}), "applied");
}

void step_of_unknown_fate(const Kind& k) {
  Rig rig;
  std::string hash;
  step_of_unknown_fate_run(k, rig, hash);
}

// As above, the step's block holding an event that cannot be decoded: its
// submission's line names that block and that event, never "status lost".
void step_in_an_undecodable_block(const Kind& k) {
  Rig rig;
  std::string hash;
  step_of_unknown_fate_run(k, rig, hash);
  ASSERT_FALSE(hash.empty());
  const std::string block = without_0x(text_at(rig.extrinsics().at(0), {"block", "hash"}));
  EXPECT_EQ(outcome_lines(rig, hash, "lost"), 0u);
  const auto unjudged = rig.gw().log(" tx_hash=" + hash + " outcome=unjudged block=" + block + " undecodable_event=1 ");
  EXPECT_EQ(unjudged.size(), 1u) << rig.gw().process().out();
}

// A step the chain applied whose snapshot after it cannot be read (the
// agent's storage failing from its finalization on): logged as submitted,
// its turn holding that read's failure, the run ending `read_failed`.
void step_whose_snapshot_after_fails(const Kind&) {
  Rig rig;
  rig.start_gateway();
  ASSERT_TRUE(rig.ok());
  // Its block is finalized when the test says.
  rig.fault(R"({"finality_lag":1})");
  const HttpResponse started = rig.gw().call(post("/v1/agents/7/macros/run", kTwoSteps));
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string hash = first_hash(rig);
  rig.fault(R"({"storage":["Agent.Agents"]})");
  rig.node().post("/control/finalize", json::object());
  const json::Value status = parse_or_fail(rig.gw().poll(
      kMacroStatus, [](const std::string& s) { return s.find(R"("running":false,"total_steps":2)") != std::string::npos; },
      120s));
  rig.node().control("POST", "/control/faults/clear");

  EXPECT_EQ(text_at(rig.extrinsics().at(0), {"verdict"}), "applied");
  EXPECT_TRUE(member_text(status, "last_error").starts_with("chain read failed: ")) << json::to_compact(status);
  expect_step_remembered(rig, status, hash, "read_failed");
  const auto submitted = rig.gw().log(" INFO vorn_standalone_api::control::macros: macro step submitted "
                                      "event=macro.step step=0 action=submit_heartbeat tx_hash=" +
                                      hash + " accepted=true");
  EXPECT_EQ(submitted.size(), 1u) << rig.gw().process().out();
}

INSTANTIATE_TEST_SUITE_P(
    Control, NodeKinds,
    ::testing::Values(Kind{.name = "MacroStepOfUnknownFateFinality200Behind",
                           .judge = step_of_unknown_fate,
                           .fault = R"({"finality_lag":200})",
                           .n = 200},
                      Kind{.name = "MacroStepInABlockWhoseEventsCannotBeDecoded",
                           .judge = step_in_an_undecodable_block,
                           .fault = R"({"undecodable_event":{"times":1}})"},
                      Kind{.name = "MacroStepWhoseSnapshotAfterCannotBeRead", .judge = step_whose_snapshot_after_fails}),
    kind_name);

}  // namespace
}  // namespace vorn::e2e::kinds
