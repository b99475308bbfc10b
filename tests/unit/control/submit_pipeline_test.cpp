/*
 * Runs the submit pipeline against a scripted backend and an in-memory world, and checks what
 * comes back, which backend calls were made and in what order, and what was logged. A run reads
 * the mode, takes a snapshot, validates, reads the mode again, submits and takes a second
 * snapshot, and the tests stop it at one of these steps to see which error is answered. The
 * backend's call list and the captured log build up over an environment's life, so the table tests
 * build a new environment for each case. The last tests look at what an error keeps about a
 * transaction already handed over, and at the turn record written from either kind of ending.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/submit_pipeline.hpp"
#include "control_test_support.hpp"

using namespace vorn;
using namespace vorn::control;
using namespace vorn::control::testing;
using model::ErrorCode;

namespace {

using Calls = std::vector<std::string>;
// The calls of a run that validates against one of the snapshot's own lists: the pipeline judges
// the action itself, so validate_action is absent.
const Calls kFullRun = {"agent_snapshot", "submit_action", "agent_snapshot"};
// In Backend mode the validation call sits between the first snapshot and the submission.
const Calls kFullRunBackend = {"agent_snapshot", "validate_action", "submit_action", "agent_snapshot"};

// Agent "1" exists in the test environment. Ids are compared as text, so "01" names an agent that
// does not exist.
model::ActionRequest request(std::string action, json::Value payload, std::string agent = "1") {
  return model::ActionRequest{std::move(agent), std::move(action), std::move(payload), "test"};
}

// Payload of a move. "n" passes validation, while "NE" is refused as an invalid direction.
json::Value direction(const char* d) {
  json::Value v = json::object();
  v.set("direction", d);
  return v;
}

// Adds two ways to run the pipeline to completion on the environment's runtime. They differ in how
// much of the error they hand back.
struct Pipeline : ControlEnv {
  using ControlEnv::ControlEnv;
  // Answers with the plain ApiError, which is enough to compare status, code and message. The
  // transaction hash, the unknown-fate flag and the submitted result of a PipelineError are not
  // visible through it, so tests that need those call run instead.
  std::expected<SubmitOutcome, model::ApiError> submit(model::ActionRequest r, ValidationMode mode) {
    return rt.run(run_submit_pipeline(std::move(r), core, backend_handle(), mode));
  }
  // Hands the pipeline the same backend object the test holds, seen through its interface, so
  // calls made during the run show up in env.backend->calls().
  std::shared_ptr<backend::GameBackend> backend_handle() const { return backend; }
  // Keeps the whole PipelineError and is fixed to Backend validation.
  std::expected<SubmitOutcome, PipelineError> run(model::ActionRequest r) {
    return rt.run(run_submit_pipeline(std::move(r), core, backend_handle(), ValidationMode::Backend));
  }
};

// Compares the complete error, so a changed word in a message fails the test. The ASSERT guards
// the read of error() on a successful outcome, but it leaves only this helper: the calling test
// goes on after it.
void expect_error(const std::expected<SubmitOutcome, model::ApiError>& out, std::uint16_t status, ErrorCode code,
                  const std::string& message) {
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), model::ApiError(status, code, message));
}

}  // namespace

// Two runs share one environment, which shows that a finished run leaves nothing behind that
// blocks the next one.
TEST(SubmitPipeline, ValidMovesReachTheBackendWithSnapshotsAround) {
  Pipeline env;
  // The in-memory world numbers its transactions from 1, so the first run gets mem-1 and the
  // second mem-2.
  for (const char* tx : {"mem-1", "mem-2"}) {
    auto out = env.submit(request("move", direction("n")), ValidationMode::AllowedActions);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->submit_result.accepted);
    EXPECT_EQ(out->submit_result.tx_hash, tx);
    EXPECT_EQ(out->snapshot_before.agent_id, "1");
    // The agent is read here once the run is over, so a snapshot taken too early would differ if
    // the move had changed the agent.
    EXPECT_EQ(out->snapshot_after, env.agent());
  }
  // The call list is not cleared between the runs, hence two times three calls.
  EXPECT_EQ(env.backend->calls(), (Calls{"agent_snapshot", "submit_action", "agent_snapshot", "agent_snapshot",
                                         "submit_action", "agent_snapshot"}));
}

TEST(SubmitPipeline, BackendModeAsksTheBackendToValidate) {
  Pipeline env;
  auto out = env.submit(request("harvest", json::object()), ValidationMode::Backend);
  ASSERT_TRUE(out);
  EXPECT_EQ(env.backend->calls(), kFullRunBackend);
}

// The mode is checked before anything else. Without that order a refused request would still cost
// a chain read, and an unknown agent would be answered with 404 instead of the mode conflict.
TEST(SubmitPipeline, ClientModeIsRefusedBeforeAnyBackendCall) {
  // The capture starts before the environment exists and outlives it, so nothing the run logs is
  // missed.
  CapturedLog log;
  Pipeline env(model::Mode::Client);
  expect_error(env.submit(request("move", direction("n")), ValidationMode::AllowedActions), 409,
               ErrorCode::ModeConflict, "submit disabled in client mode; switch to gateway mode first");
  EXPECT_TRUE(env.backend->calls().empty());
  const std::string text = log.text();
  EXPECT_NE(text.find(" WARN vorn_standalone_api::submit: submit blocked in client mode event=gateway.submit.denied "
                      "actor=pipeline target=1 result_code=MODE_CONFLICT\n"),
            std::string::npos)
      << text;
}

// A refusal ends the run before submission, whoever made it: the pipeline's own check or the
// backend's verdict.
TEST(SubmitPipeline, RefusedValidationsAnswer400WithTheValidatorsCode) {
  struct Case {
    const char* name;
    ValidationMode mode;
    model::ActionRequest req;
    // Left empty, the scripted backend keeps its default validation answer.
    std::optional<model::ValidateResult> backend_verdict;
    ErrorCode code;
    std::string message;
    // The code as the log line spells it, or null where no event may be logged. Validation events
    // use the form ActionNotAllowed, unlike the MODE_CONFLICT of the mode events.
    const char* result_code;
  };
  // With no code and no reason to pass on, the pipeline has to fill in both: InvalidAction and the
  // text "invalid action".
  model::ValidateResult bare_refusal;  // not valid, no code, no reason
  const std::vector<Case> cases = {
      {"not on the list", ValidationMode::AllowedActions, request("dance", json::object()), std::nullopt,
       ErrorCode::ActionNotAllowed,
       "action `dance` not allowed for this validation mode (allowed list has 17 entries)", "ActionNotAllowed"},
      {"bad payload", ValidationMode::AllowedActions, request("move", direction("NE")), std::nullopt,
       ErrorCode::InvalidPayload, "invalid input: invalid move.direction: NE", "InvalidPayload"},
      {"unknown agent: a read failure, no event", ValidationMode::AllowedActions, request("move", direction("n"), "01"), std::nullopt,
       ErrorCode::AgentNotFound, "agent not found: 01", nullptr},
      {"bare refusal", ValidationMode::Backend, request("harvest", json::object()), bare_refusal,
       ErrorCode::InvalidAction, "invalid action", "InvalidAction"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    Pipeline env;
    if (c.backend_verdict) env.backend->validate_answer = *c.backend_verdict;
    // The case is const, so the request is copied here and c.req.agent_id is still intact for the
    // log check below.
    auto out = env.submit(c.req, c.mode);
    // An unknown agent is found out while reading the snapshot, so it keeps the 404 of a read
    // error. The other cases are real validation refusals and answer 400.
    const std::uint16_t status = c.code == ErrorCode::AgentNotFound ? 404 : 400;
    expect_error(out, status, c.code, c.message);
    // The calls before the refusal differ from case to case, so only the absence of a submission
    // is checked.
    for (const auto& call : env.backend->calls()) EXPECT_NE(call, "submit_action");
    const std::string text = log.text();
    // A failed read is not a validation failure: the log has to stay completely empty, not just
    // free of the validation event.
    if (c.result_code == nullptr) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_NE(text.find("submit validation failed event=gateway.submit.invalid actor=pipeline target=" +
                          c.req.agent_id + " result_code=" + c.result_code + "\n"),
                std::string::npos)
          << text;
    }
  }
}

// One action is judged against two different lists of the same agent, so only the mode can explain
// the different answers.
TEST(SubmitPipeline, TheValidationModeChoosesTheList) {
  Pipeline env;
  // The agent is changed in place, and the snapshots of the runs below show these lists. "harvest"
  // is on the first list and missing from the second.
  env.agent().allowed_actions = {"move", "harvest"};
  env.agent().fsm_allowed_actions = {"move"};
  // The message counts the list that was consulted. One entry means fsm_allowed_actions; reading
  // allowed_actions by mistake would have found two, and the action among them.
  expect_error(env.submit(request("harvest", json::object()), ValidationMode::FsmAllowedActions), 400,
               ErrorCode::ActionNotAllowed,
               "action `harvest` not allowed for this validation mode (allowed list has 1 entries)");
  EXPECT_TRUE(env.submit(request("harvest", json::object()), ValidationMode::AllowedActions));
  // The backend's own validation reads allowed_actions.
  EXPECT_TRUE(env.submit(request("harvest", json::object()), ValidationMode::Backend));
}

// The pipeline compares mode epochs, not just modes. A switch away and back leaves the mode as it
// was, but the first snapshot may then belong to an earlier period and must not be submitted on.
TEST(SubmitPipeline, AModeChangeBetweenTheReadsAsksForARetry) {
  struct Case {
    const char* name;
    std::vector<model::Mode> during;  // switches made while the snapshot is read
    // The epoch the log must report after the switches, counted on from 3.
    std::uint64_t after;
  };
  // Two switches from epoch 3 give 5, with the mode back at Gateway; one switch gives 4, with the
  // mode left at Client. Both get the retry message, even though the second ends in a mode where a
  // new submit would be refused outright.
  const std::vector<Case> cases = {
      {"to client and back", {model::Mode::Client, model::Mode::Gateway}, 5},
      {"to client", {model::Mode::Client}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    Pipeline env(model::Mode::Client);
    // Three switches from a new environment lead to Gateway at epoch 3, so an epoch wrongly
    // reported as zero would be noticed.
    for (auto m : {model::Mode::Gateway, model::Mode::Client, model::Mode::Gateway}) env.core->switch_mode(m);
    ASSERT_EQ(env.core->read_mode(), (model::ModeRead{model::Mode::Gateway, 3}));
    // The hook runs inside the snapshot read, after the pipeline's first look at the mode. Index 0
    // is the first snapshot, so a later one would not switch again. The references it captures
    // stay valid for the whole run.
    env.backend->on_snapshot = [&](int index) {
      if (index == 0) {
        for (auto m : c.during) env.core->switch_mode(m);
      }
    };
    expect_error(env.submit(request("move", direction("n")), ValidationMode::Backend), 409, ErrorCode::ModeConflict,
                 "mode changed during submit pipeline; retry with fresh snapshot");
    // The second look at the mode comes after validation and before submission: the backend was
    // still asked to validate, but no transaction was sent.
    EXPECT_EQ(env.backend->calls(), (Calls{"agent_snapshot", "validate_action"}));
    const std::string text = log.text();
    EXPECT_NE(text.find("mode changed during submit pipeline event=gateway.submit.retry_required "
                        "actor=pipeline target=1 result_code=MODE_CONFLICT mode_epoch_before=3 "
                        "mode_epoch_after=" +
                        std::to_string(c.after) + "\n"),
              std::string::npos)
        << text;
  }
}

// The status and code depend on the step that failed, not only on the kind of chain error.
TEST(SubmitPipeline, BackendFailuresMapByStep) {
  struct Case {
    const char* name;
    std::function<void(ScriptedBackend&)> setup;
    Calls calls;
    std::uint16_t status;
    ErrorCode code;
    std::string message;
  };
  // Read failures show their prefix twice because the mapping puts "chain read failed: " before a
  // message that already starts with it. An agent_not_found error answers 502 ChainSubmitFailed
  // when it comes from the submission, while the same error from a snapshot read is a 404.
  const std::vector<Case> cases = {
      {"snapshot before", [](ScriptedBackend& b) { b.fail_snapshot_at = 0; }, {"agent_snapshot"}, 502,
       ErrorCode::ChainReadFailed, "chain read failed: chain read failed: snapshot down"},
      {"backend validation",
       [](ScriptedBackend& b) { b.validate_answer = std::unexpected(chain::ChainError::read_failed("judge down")); },
       {"agent_snapshot", "validate_action"}, 502, ErrorCode::ChainReadFailed,
       "chain read failed: chain read failed: judge down"},
      {"submission",
       [](ScriptedBackend& b) { b.submit_answer = std::unexpected(chain::ChainError::submit_failed("no fee")); },
       {"agent_snapshot", "validate_action", "submit_action"}, 502, ErrorCode::ChainSubmitFailed,
       "chain submit failed: no fee"},
      {"submission, agent gone",
       [](ScriptedBackend& b) { b.submit_answer = std::unexpected(chain::ChainError::agent_not_found("1")); },
       {"agent_snapshot", "validate_action", "submit_action"}, 502, ErrorCode::ChainSubmitFailed,
       "chain submit failed: agent not found: 1"},
      // The transaction went out, but the answer is the failed read.
      {"snapshot after", [](ScriptedBackend& b) { b.fail_snapshot_at = 1; }, kFullRunBackend, 502,
       ErrorCode::ChainReadFailed, "chain read failed: chain read failed: snapshot down"},
  };
  // A new environment per case restarts the transaction numbers, which is why the log line below
  // can name mem-1 for any case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedLog log;
    Pipeline env;
    c.setup(*env.backend);
    expect_error(env.submit(request("harvest", json::object()), ValidationMode::Backend), c.status, c.code, c.message);
    // The calls stop at the failing step: nothing is retried and no later step runs.
    EXPECT_EQ(env.backend->calls(), c.calls);
    // The pipeline says nothing of these; a transaction the world took has
    // its own line, and nothing else is logged.
    const auto submissions = log.lines_with(" INFO vorn_standalone_api::submit: transaction accepted "
                                            "event=submission.done agent=1 action=harvest tx_hash=mem-1 "
                                            "outcome=accepted ");
    // The expected number of lines comes from the world's own counter, so an accepted transaction
    // must be logged even when the run ends in an error, as it does when the second snapshot
    // fails.
    EXPECT_EQ(submissions.size(), env.world->world.submitted_actions);
    // Takes every line this program logged and requires it to be one of the accepted lines, which
    // rules out an extra warning from the pipeline.
    EXPECT_EQ(log.lines_with(" vorn_standalone_api"), submissions) << log.text();
  }
}

// The backend answered, so a refusal arrives as a value and not as an error. Callers have to look
// at submit_result.accepted, because a successful run alone does not mean that the action took
// effect.
TEST(SubmitPipeline, ARefusedTransactionIsStillASuccessfulRun) {
  Pipeline env;
  model::SubmitResult refused;
  refused.code = ErrorCode::ChainSubmitFailed;
  refused.reason = "dispatch error";
  env.backend->submit_answer = refused;
  auto out = env.submit(request("harvest", json::object()), ValidationMode::AllowedActions);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->submit_result, refused);
  // The second snapshot is still read after a refused transaction.
  EXPECT_EQ(env.backend->calls(), kFullRun);
}

// Only an unknown agent becomes a 404, with its message unchanged. The other read errors tested
// become a 502 with "chain read failed: " put in front of their own text.
TEST(SubmitPipeline, ReadErrorsMapToTheirStatus) {
  EXPECT_EQ(api_error_from_read(chain::ChainError::agent_not_found("7")),
            model::ApiError(404, ErrorCode::AgentNotFound, "agent not found: 7"));
  EXPECT_EQ(api_error_from_read(chain::ChainError::read_failed("x")),
            model::ApiError(502, ErrorCode::ChainReadFailed, "chain read failed: chain read failed: x"));
  EXPECT_EQ(api_error_from_read(chain::ChainError::evm_rpc_unavailable("y")),
            model::ApiError(502, ErrorCode::ChainReadFailed, "chain read failed: EVM JSON-RPC unavailable: y"));
}

// What became of a transaction the run handed over stays with its error: a
// fate the answer could not tell, or the result of one whose snapshot after
// could not be read, each with its hash; a run that handed nothing over, or
// whose transaction the node refused, carries neither.
TEST(SubmitPipeline, AnErrorKeepsWhatBecameOfTheTransactionItHandedOver) {
  // The two submission errors differ in the flag: with fate_unknown the transaction may still take
  // effect, while a refusal is final. Both carry a hash, so a hash alone does not show that a
  // transaction ran.
  chain::ChainError unknown = chain::ChainError::submit_failed("wait for finalized block; its fate is unknown");
  unknown.tx_hash = "cd34";
  unknown.fate_unknown = true;
  chain::ChainError refused = chain::ChainError::submit_failed("The transaction is not valid: stale");
  refused.tx_hash = "ef56";
  struct Case {
    const char* name;
    std::function<void(ScriptedBackend&)> setup;
    bool fate_unknown;
    std::optional<std::string> tx_hash;
    // Whether the error must hold a submit result, which is so only when the submission succeeded
    // and a later step failed.
    bool submitted;
  };
  // In the third case the hash comes from the submission's own result, mem-1. In the fourth the
  // run stops before there is a transaction, so there is no hash at all.
  const std::vector<Case> cases = {
      {"its fate unknown", [&](ScriptedBackend& b) { b.submit_answer = std::unexpected(unknown); }, true, "cd34",
       false},
      {"refused by the node", [&](ScriptedBackend& b) { b.submit_answer = std::unexpected(refused); }, false, "ef56",
       false},
      {"the snapshot after unreadable", [](ScriptedBackend& b) { b.fail_snapshot_at = 1; }, false, "mem-1", true},
      {"the snapshot before unreadable", [](ScriptedBackend& b) { b.fail_snapshot_at = 0; }, false, std::nullopt,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipeline env;
    c.setup(*env.backend);
    // Uses run and not submit, since the fields checked below belong to PipelineError.
    auto out = env.run(request("harvest", json::object()));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().fate_unknown, c.fate_unknown);
    EXPECT_EQ(out.error().tx_hash, c.tx_hash);
    // Fatal on purpose: the checks below dereference submitted.
    ASSERT_EQ(out.error().submitted.has_value(), c.submitted);
    if (c.submitted) {
      EXPECT_TRUE(out.error().submitted->accepted);
      EXPECT_EQ(out.error().submitted->tx_hash, "mem-1");
    }
  }
}

// One form for every submitter's turn: a result with its snapshots, any
// other end with the message answered and the hash of a transaction that
// may have run, in the line's order.
TEST(SubmitPipeline, ATurnKeepsTheResultOrTheMessageAndTheHash) {
  Pipeline env;
  auto done = env.run(request("harvest", json::object()));
  ASSERT_TRUE(done);
  // An error with a hash and an unknown fate, set by hand so that the exact text of the record is
  // known.
  PipelineError lost(model::ApiError(502, ErrorCode::ChainSubmitFailed, "chain submit failed: unknown"));
  lost.tx_hash = "cd34";
  lost.fate_unknown = true;
  const PipelineError refused(model::ApiError(400, ErrorCode::InvalidAction, "invalid action"));
  // Writes the record for an outcome and returns it from the "op" field on, leaving the fields
  // before it unchecked. If "op" were missing, find would give npos and substr would throw,
  // failing the test.
  const auto line = [](const std::expected<SubmitOutcome, PipelineError>& outcome) {
    json::Value detail = json::object();
    detail.set("step", 4);
    std::string out;
    // The 3 passed here is the epoch that comes back as "mode_epoch":3 at the end of the record.
    memory::write_turn_record(submission_turn("macro_submit", std::move(detail), outcome, 3, true), out);
    return out.substr(out.find(R"(,"op")"));
  };
  const std::string ran = line(done);
  // A successful run leaves the detail as it was given: its hash already stands in submit_result.
  EXPECT_TRUE(ran.starts_with(R"(,"op":"macro_submit","detail":{"step":4},"snapshot_before":{)")) << ran;
  EXPECT_NE(ran.find(R"(,"submit_result":{"accepted":true,"code":null,"reason":null,"tx_hash":"mem-1"},)"
                     R"("mode_epoch":3})"),
            std::string::npos)
      << ran;
  EXPECT_EQ(ran.find("http_error"), std::string::npos) << ran;
  // Without a submit result the hash is added to the detail, after the fields already there, and
  // http_error takes the place of the snapshots and the result.
  EXPECT_EQ(line(std::unexpected(lost)),
            R"(,"op":"macro_submit","detail":{"step":4,"tx_hash":"cd34"},"http_error":"chain submit failed: unknown",)"
            R"("mode_epoch":3})");
  // No hash, so the detail keeps just its step.
  EXPECT_EQ(line(std::unexpected(refused)),
            R"(,"op":"macro_submit","detail":{"step":4},"http_error":"invalid action","mode_epoch":3})");
}
