// What the log of a running gateway shows of what it does: every submission
// on a line of its own, macro runs and the autopilot from start to end, and
// a saved setting that outweighs an option typed on the command line.

#include <gtest/gtest.h>

#include <regex>

#include "chain_flavours.hpp"
#include "chain_gateway.hpp"
#include "fake_node.hpp"
#include "harness.hpp"
#include "live_gateway.hpp"
#include "platform/log.hpp"

namespace vorn::e2e {
namespace {

constexpr const char* kMoveEast = R"({"agent_id":"7","action":"move","payload":{"direction":"e"}})";

// The node gives hashes with `0x`, the log and the route's answer without it. A string that lacks
// the prefix comes back unchanged.
std::string without_0x(std::string s) { return s.starts_with("0x") ? s.substr(2) : s; }

// `line` is `head`, a number of milliseconds, then `tail`.
void expect_timed_line(const std::string& line, const std::string& head, const std::string& tail) {
  // Stops on a mismatch, since the offset below makes sense only behind a matching head. ASSERT
  // leaves only this helper; the calling test runs on.
  ASSERT_TRUE(line.starts_with(head)) << line << "\n  expected to start with\n" << head;
  std::size_t at = head.size();
  const std::size_t digits_from = at;
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
  // At least one digit is required. For `elapsed_ms=12 reason="x"` the scan passes `12` and leaves
  // ` reason="x"` to compare with the tail. At the end of the line substr gives an empty string,
  // which matches an empty tail.
  EXPECT_GT(at, digits_from) << line;
  EXPECT_EQ(line.substr(at), tail) << line;
}

// One submission: the fault set on the node before it, and the parts from which its expected log
// line is built.
struct SubmissionCase {
  const char* name;
  const char* fault;  // none: the node applies and finalizes it
  bool handed_over;   // the node took the transaction, so the line names its hash
  std::string level_and_message;
  std::string outcome;
  std::string reason;  // empty: no reason field
};

// A submission's line names its agent, action, hash, outcome and time; only
// a finalized one is INFO, and it stands beside the route's own event.
void check_submissions(const Flavour& f, const std::vector<SubmissionCase>& cases) {
  // One gateway serves all the cases, so its log grows from case to case: the newest line belongs
  // to the case at hand, and the total at the end shows that no submission was logged twice or
  // left out.
  ChainGateway chain(f, world_of(f));
  ASSERT_TRUE(chain.ok());
  for (const SubmissionCase& c : cases) {
    SCOPED_TRACE(std::string(f.name) + ": " + c.name);
    // Counting before and after shows that this submission reached the node, so last_extrinsic()
    // below is this case's and not an earlier one's.
    const std::size_t sent_before = chain.extrinsics().size();
    if (c.fault != nullptr) chain.fault(c.fault);
    const HttpResponse r = chain.submit(kMoveEast);
    EXPECT_TRUE(r.status == 200 || r.status == 502) << r.body;
    // (The node lists a transaction it refused at the hand-over too.)
    ASSERT_EQ(chain.extrinsics().size(), sent_before + 1);

    const auto lines = chain.gw().log("event=submission.done ");
    ASSERT_FALSE(lines.empty());
    std::string head = c.level_and_message + " event=submission.done agent=7 action=move ";
    // Without a hand-over the field is left out altogether, not logged empty.
    if (c.handed_over) head += "tx_hash=" + without_0x(text_at(chain.last_extrinsic(), {"hash"})) + " ";
    head += "outcome=" + c.outcome + " elapsed_ms=";
    expect_timed_line(lines.back(), head, c.reason.empty() ? "" : " reason=\"" + c.reason + "\"");
    // The caller of a finalized submission gets the same hash that the log names.
    if (r.status == 200) {
      EXPECT_EQ(text_at(parse_or_fail(r.body), {"tx_hash"}), without_0x(text_at(chain.last_extrinsic(), {"hash"})));
    }
  }
  // One line per submission, each beside the route's own event.
  EXPECT_EQ(chain.gw().log("event=submission.done ").size(), cases.size());
}

// These begin with the blank before the level, because expect_timed_line compares from the first
// character of what log() returns.
constexpr const char* kFinalized = " INFO vorn_standalone_api::submit: transaction finalized";
constexpr const char* kFailed = " WARN vorn_standalone_api::submit: transaction failed in its block";
constexpr const char* kRefused = " WARN vorn_standalone_api::submit: transaction refused by the node";
// A std::string and not a char pointer, so that the tables can join literals to it with `+`.
const std::string kProgress = "Error during transaction progress: ";

// The refusals differ in their reasons: the outcomes reported after the node took the transaction
// carry the progress prefix, while a refusal at the hand-over names the RPC method and joins code,
// message and data, as in `JSON-RPC error 1010: Invalid Transaction (Transaction is temporarily
// banned)`.
TEST(E2eRunLog, EachSubmissionLogsItsAgentActionHashOutcomeAndTime) {
  check_submissions(
      kNative,
      {
          {"finalized", nullptr, true, kFinalized, "finalized", ""},
          {"refused in its block",
           R"({"dispatch_error":{"times":1,"error":{"Module":{"pallet":"Action","error":"InsufficientEnergy"}}}})", true,
           kFailed, "failed",
           "The transaction failed with the following dispatch error: Pallet error: Action::InsufficientEnergy"},
          {"found invalid", R"({"submit_outcome":{"outcome":"invalid","times":1}})", true, kRefused, "refused",
           kProgress + "The transaction is not valid: the node found the transaction invalid"},
          {"dropped", R"({"submit_outcome":{"outcome":"dropped","times":1}})", true, kRefused, "refused",
           kProgress + "The transaction was dropped: the node dropped the transaction from its pool"},
          {"refused at the hand-over",
           R"({"submit_error":{"code":1010,"message":"Invalid Transaction","data":"Transaction is temporarily banned","times":1}})",
           false, kRefused, "refused",
           "submit transaction: author_submitAndWatchExtrinsic: JSON-RPC error 1010: Invalid Transaction (Transaction "
           "is temporarily banned)"}
      });
}

// The expected messages and reasons are those of the native table, so the kind of signer must not
// show in the log.
TEST(E2eRunLog, AnEthereumStyleSignersSubmissionsAreLoggedAlike) {
  check_submissions(
      kFrontier,
      {
          {"finalized", nullptr, true, kFinalized, "finalized", ""},
          {"refused in its block",
           R"({"dispatch_error":{"times":1,"error":{"Module":{"pallet":"Action","error":"InsufficientEnergy"}}}})", true,
           kFailed, "failed",
           "The transaction failed with the following dispatch error: Pallet error: Action::InsufficientEnergy"},
          {"found invalid", R"({"submit_outcome":{"outcome":"invalid","times":1}})", true, kRefused, "refused",
           kProgress + "The transaction is not valid: the node found the transaction invalid"},
      });
}

// The line names agent 12, the number given to unregistered(), and the action `register_agent`, so
// a registration can be told from a move by its fields alone.
TEST(E2eRunLog, ARegistrationIsLoggedAsASubmissionOfItsOwn) {
  ChainGateway chain(kNative, unregistered(world_of(kNative), 12));
  ASSERT_TRUE(chain.ok());
  ASSERT_EQ(chain.gw().call(post_empty("/v1/register")).status, 200);
  const auto lines = chain.gw().log("event=submission.done ");
  ASSERT_EQ(lines.size(), 1u);
  expect_timed_line(lines[0],
                    std::string(kFinalized) + " event=submission.done agent=12 action=register_agent tx_hash=" +
                        without_0x(text_at(chain.last_extrinsic(), {"hash"})) + " outcome=finalized elapsed_ms=",
                    "");
}

// A macro run and the autopilot on the in-memory backend: their start, each
// step and their end.
TEST(E2eRunLog, MacroRunsAndTheAutopilotLogTheirStartStepsAndEnd) {
  LiveGateway gw;
  gw.start();
  const std::string steps =
      R"({"kind":"sequence","tick_interval_ms":0,"steps":[{"action":"move","payload":{"direction":"north"}},)"
      R"({"action":"move","payload":{"direction":"east"}}]})";
  ASSERT_EQ(gw.call(post("/v1/agents/1/macros/run", steps)).status, 200);
  const std::string macros = " INFO vorn_standalone_api::control::macros: ";
  // The run may outlast the answer above, so the test waits for its last line before comparing the
  // whole list; read earlier, the log could lack steps.
  ASSERT_TRUE(gw.process().wait_for_line("event=macro.ended ")) << gw.process().out();
  // A fresh in-memory backend numbers its transactions from 1, so the two steps, counted from 0,
  // get `mem-1` and `mem-2`.
  EXPECT_EQ(gw.log("vorn_standalone_api::control::macros:"),
            (std::vector<std::string>{
                macros + "macro run started event=macro.started agent=1 steps=2",
                macros + "macro step submitted event=macro.step step=0 action=move tx_hash=mem-1 accepted=true",
                macros + "macro step submitted event=macro.step step=1 action=move tx_hash=mem-2 accepted=true",
                macros + "macro run ended event=macro.ended agent=1 reason=completed steps_done=2 steps=2",
            }));
  // The submissions the steps made have their own lines; nothing was sent
  // anywhere, so none says it was finalized.
  const auto submissions = gw.log("event=submission.done agent=1 action=move tx_hash=mem-");
  // Counted before the autopilot starts, whose moves for the same agent could match the pattern
  // and raise the number.
  ASSERT_EQ(submissions.size(), 2u);
  for (const std::string& line : submissions) {
    EXPECT_TRUE(line.starts_with(" INFO vorn_standalone_api::submit: transaction accepted event=submission.done "))
        << line;
    EXPECT_NE(line.find(" outcome=accepted elapsed_ms="), std::string::npos) << line;
  }

  ASSERT_EQ(gw.call(post("/v1/agents/1/autopilot/start", R"({"policy":"move","tick_interval_ms":50})")).status, 200);
  // Waiting for a step before the stop ensures that the log holds at least three lines: start,
  // step and stop.
  ASSERT_TRUE(gw.process().wait_for_line("event=autopilot.step ")) << gw.process().out();
  ASSERT_EQ(gw.call(post_empty("/v1/agents/1/autopilot/stop")).status, 200);
  ASSERT_TRUE(gw.process().wait_for_line("event=autopilot.stopped ")) << gw.process().out();
  const auto lines = gw.log("vorn_standalone_api::control::autopilot:");
  ASSERT_GE(lines.size(), 3u);
  const std::string autopilot = " INFO vorn_standalone_api::control::autopilot: ";
  EXPECT_EQ(lines.front(), autopilot + "autopilot started event=autopilot.started agent=1 policy=move tick_ms=50");
  // How many steps run depends on timing, so the hash number is matched as a run of digits.
  const std::regex step(" INFO vorn_standalone_api::control::autopilot: autopilot step submitted "
                        "event=autopilot\\.step action=move tx_hash=mem-\\d+ accepted=true");
  // Skips the first and last lines, which are checked by themselves. `i + 1 < size` keeps clear of
  // an unsigned subtraction that could wrap.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_TRUE(std::regex_match(lines[i], step)) << lines[i];
  // Start and stop are the two lines that are not steps: with five lines the expected end is
  // `submitted=3`.
  EXPECT_EQ(lines.back(), autopilot + "autopilot stopped event=autopilot.stopped agent=1 reason=stopped submitted=" +
                              std::to_string(lines.size() - 2));
}

// Builds the part the warnings share; `fields` takes up after the setting's name and must match
// the log's field order.
std::string warning(std::string_view setting, std::string_view fields) {
  return " WARN vorn_standalone_api: saved setting outweighs the command-line option "
         "event=standalone.settings.cli_outweighed setting=" +
         std::string(setting) + " " + std::string(fields);
}

// The five connection settings saved, and other values for each typed on the
// command line: each saved value wins and says so, the secret by name only.
TEST(E2eRunLog, SavedConnectionSettingsThatOutweighTheCommandLineAreNamed) {
  LiveGateway gw;
  // Written before the start, because the saved settings are applied at start-up. The values are
  // raw JSON, so strings carry their own quotes and bootnodes is an array.
  write_file(gw.sandbox().settings_file(),
             pretty_settings({{"chain_backend", R"("Memory")"},
                              {"runtime_mode", R"("native")"},
                              {"bootnodes", R"(["/ip4/10.0.0.9/tcp/30333/p2p/12D3KooWSaved"])"},
                              {"ws_url", R"("ws://127.0.0.1:9")"},
                              {"signer_uri", R"("//SavedSecretWords")"}}));
  gw.start_with({"--chain-backend", "rpc", "--runtime-mode", "frontier", "--ws-url", "ws://127.0.0.1:1", "--bootnodes",
                 "/ip4/10.0.0.8/tcp/30333/p2p/12D3KooWTyped", "--signer-uri", "//TypedSecretWords"});
  // The path is rendered by the log's own code, so it is quoted here just as in the gateway's
  // line.
  const std::string at = "settings_file=" + log::FieldValue(gw.sandbox().settings_file().string()).render() + " ";
  // The order of the lines is part of the check. The saved `Memory` is logged as `memory`, and the
  // list of one bootnode as the bare address. The signer's line has neither `saved=` nor
  // `ignored=`, as either would show a secret.
  EXPECT_EQ(gw.log("event=standalone.settings.cli_outweighed"),
            (std::vector<std::string>{
                warning("chain_backend", "saved=memory " + at + "ignored=rpc option=--chain-backend "
                                         "env_wins=VORN_CHAIN_BACKEND"),
                warning("runtime_mode", "saved=native " + at + "ignored=frontier option=--runtime-mode "
                                        "env_wins=VORN_RUNTIME_MODE"),
                warning("ws_url", "saved=ws://127.0.0.1:9 " + at + "ignored=ws://127.0.0.1:1 option=--ws-url "
                                  "env_wins=SUBSTRATE_WS_URL"),
                warning("bootnodes", "saved=/ip4/10.0.0.9/tcp/30333/p2p/12D3KooWSaved " + at +
                                         "ignored=/ip4/10.0.0.8/tcp/30333/p2p/12D3KooWTyped option=--bootnodes "
                                         "env_wins=VORN_LIGHT_BOOTNODE"),
                warning("signer_uri", at + "option=--signer-uri env_wins=VORN_SIGNER_URI"),
            }));
  // The saved backend is the one in force.
  EXPECT_EQ(gw.log("event=standalone.listen ").size(), 1u);
  EXPECT_NE(gw.log("event=standalone.listen ").at(0).find("chain_backend=Memory"), std::string::npos);
  // Both signer URIs end in `SecretWords`, so one search over both streams covers the saved and
  // the typed one.
  const std::string all = gw.process().out() + gw.process().err();
  EXPECT_EQ(all.find("SecretWords"), std::string::npos) << all;
}

// With a variable set, the typed option wins and nothing is said about it.
TEST(E2eRunLog, ASetVariableLetsTheOptionWinWithoutAWord) {
  // The saved `rpc` disagrees with the typed `memory`, so without VORN_CHAIN_BACKEND the saved
  // value would win and a warning would be due.
  LiveGateway gw;
  write_file(gw.sandbox().settings_file(), pretty_settings({{"chain_backend", R"("rpc")"}}));
  gw.start_with({"--chain-backend", "memory"}, {{"VORN_CHAIN_BACKEND", "memory"}});
  EXPECT_TRUE(gw.log("event=standalone.settings.cli_outweighed").empty());
  EXPECT_NE(gw.log("event=standalone.listen ").at(0).find("chain_backend=Memory"), std::string::npos);
}

// Where the flavour matters: a saved runtime mode and signer outweigh the
// typed ones on the test node of either flavour, and the gateway plays the
// saved signer's agent.
TEST(E2eRunLog, ASavedFlavourAndSignerOutweighTheTypedOnesInBothFlavours) {
  // Pairs a flavour with the other one's mode, so that saved and typed values conflict in both
  // rounds.
  struct Case {
    const Flavour& f;
    const char* typed_mode;
  };
  for (const Case& c : {Case{kNative, "frontier"}, Case{kFrontier, "native"}}) {
    SCOPED_TRACE(c.f.name);
    // Declared before the gateway and so destroyed after it: the node object outlives the gateway
    // that connects to it.
    FakeNode node(world_of(c.f));
    ASSERT_TRUE(node.ok());
    LiveGateway gw;
    write_file(gw.sandbox().settings_file(),
               pretty_settings({{"runtime_mode", "\"" + std::string(c.f.name) + "\""},
                                {"signer_uri", "\"" + std::string(c.f.signer_uri) + "\""}}));
    gw.start_with({"--chain-backend", "rpc", "--runtime-mode", c.typed_mode, "--ws-url", node.ws_url(), "--signer-uri",
                   "//TypedSecretWords"},
                  {}, "127.0.0.1", std::string("vorn-local:") + c.f.evm_address + ":mirk-world-box");
    const std::string at =
        "settings_file=" + log::FieldValue(gw.sandbox().settings_file().string()).render() + " ";
    // Just two warnings: --chain-backend and --ws-url are typed too, but nothing is saved for
    // them, so they take effect in silence.
    EXPECT_EQ(gw.log("event=standalone.settings.cli_outweighed"),
              (std::vector<std::string>{
                  warning("runtime_mode", "saved=" + std::string(c.f.name) + " " + at + "ignored=" + c.typed_mode +
                                              " option=--runtime-mode env_wins=VORN_RUNTIME_MODE"),
                  warning("signer_uri", at + "option=--signer-uri env_wins=VORN_SIGNER_URI"),
              }));
    // The saved signer's agent, on the saved flavour.
    EXPECT_EQ(gw.log("event=standalone.agent_id.resolved agent_id=7").size(), 1u) << gw.process().out();
    // A move that succeeds shows that the saved flavour and signer are in use, not just named in
    // the log.
    const HttpResponse moved = gw.call(post("/v1/agents/7/submit", kMoveEast, false));
    EXPECT_EQ(moved.status, 200) << moved.body;
    const std::string all = gw.process().out() + gw.process().err();
    EXPECT_EQ(all.find("SecretWords"), std::string::npos) << all;
    // The saved URI comes from the flavour and is not one of the `SecretWords` strings, so it
    // needs a search of its own.
    EXPECT_EQ(all.find(c.f.signer_uri), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace vorn::e2e
