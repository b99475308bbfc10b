// Submission, registration and the mode switch as a client of the running
// gateway sees them: answers, the turns in the memory file, log lines and the
// personality file.
#include <gtest/gtest.h>

#include <regex>

#include "live_gateway.hpp"

namespace vorn::e2e {
namespace {

// A valid move for agent 1, the id a gateway started without arguments is bound to.
constexpr const char* kMove = R"({"agent_id":"1","action":"move","payload":{"direction":"north"}})";
// 2^128 - 1, the largest unsigned 128-bit value. It is kept as text because it fits no standard
// integer type.
constexpr const char* kMaxWei = "340282366920938463463374607431768211455";

// The members of a turn line that a failed or a successful submission shows.
struct TurnView {
  std::string op;
  std::string detail;
  std::string submit_result;  // compact JSON, empty when absent
  std::string http_error;     // empty when absent
  std::string mode_epoch;
  bool has_snapshots = false;
};

// Flattens a turn line for comparison. Nested members become compact JSON text, so one string
// comparison covers all their fields and the order of these. A missing member leaves its field
// empty or false rather than failing, which lets a test assert absence.
TurnView view(const json::Value& line) {
  TurnView t;
  t.op = member_text(line, "op");
  if (const auto* d = line.find("detail")) t.detail = json::to_compact(*d);
  if (const auto* r = line.find("submit_result")) t.submit_result = json::to_compact(*r);
  t.http_error = member_text(line, "http_error");
  if (const auto* e = line.find("mode_epoch")) t.mode_epoch = json::to_compact(*e);
  // Both snapshots must be present; a line with only one of them counts as having none.
  t.has_snapshots = line.find("snapshot_compact_before") != nullptr && line.find("snapshot_compact_after") != nullptr;
  return t;
}

// gtest builds a new fixture for each test, so no gateway object is shared, and the tests count on
// turn lines and mode epochs starting from nothing. Construction alone does not start the gateway:
// each test calls start() first, with its own arguments where it needs them.
class E2eActions : public ::testing::Test {
 protected:
  LiveGateway gw_;
};

TEST_F(E2eActions, AcceptedSubmissionsAnswerTheirHashAndLeaveOneTurnLineEach) {
  gw_.start();
  for (const char* hash : {"mem-1", "mem-2"}) {
    // The last argument, false, leaves out the admin header. Submitting works without it, while a
    // mode switch or a registration sent that way is answered with 401.
    const auto res = gw_.call(post("/v1/agents/1/submit", kMove, false));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("content-type"), "application/json");
    EXPECT_EQ(res.body, std::string(R"({"accepted":true,"code":null,"reason":null,"tx_hash":")") + hash + R"("})");
  }
  const auto lines = gw_.turn_lines();
  // An ASSERT, because the loop below indexes both lines.
  ASSERT_EQ(lines.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const TurnView t = view(lines[i]);
    EXPECT_EQ(t.op, "submit");
    EXPECT_EQ(t.detail, R"({"path":"/v1/agents/1/submit"})");
    EXPECT_EQ(t.submit_result,
              R"({"accepted":true,"code":null,"reason":null,"tx_hash":"mem-)" + std::to_string(i + 1) + R"("})");
    EXPECT_EQ(t.http_error, "");
    EXPECT_EQ(t.mode_epoch, "0");
    EXPECT_TRUE(t.has_snapshots) << json::to_compact(lines[i]);
  }
  // The memory route reads the same turns back.
  const json::Value turns = parse_or_fail(gw_.call(get("/v1/agents/1/memory/turns")).body);
  ASSERT_TRUE(turns.find("turns") && turns.find("turns")->is_array()) << json::to_compact(turns);
  EXPECT_EQ(turns.find("turns")->as_array().size(), 2u);

  const auto done = gw_.log("gateway.submit.done");
  ASSERT_EQ(done.size(), 2u);
  // Compared as a whole line, so a change in the order or spelling of the log fields fails here
  // too.
  EXPECT_EQ(done[1],
            R"( INFO vorn_standalone_api::gateway: submit request finished event=gateway.submit.done )"
            R"(actor=local_http target=chain_submit result_code=OK accepted=true)");
}

// Covers two refusals that still count as turns: a payload that fails validation and a submission
// in client mode. Each leaves a line whose http_error repeats the message of the answer, so the
// memory file tells the same story as the client saw.
TEST_F(E2eActions, RefusedSubmissionsStillLeaveTheirTurn) {
  gw_.start();
  const auto invalid =
      gw_.call(post("/v1/agents/1/submit", R"({"agent_id":"1","action":"move","payload":{"direction":"up"}})", false));
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.body, error_body("INVALID_PAYLOAD", "invalid input: invalid move.direction: up"));
  // The log names the code InvalidPayload where the answer has INVALID_PAYLOAD. The client-mode
  // refusal below uses MODE_CONFLICT in both places.
  EXPECT_EQ(gw_.log("gateway.submit.invalid"),
            std::vector<std::string>{R"( WARN vorn_standalone_api::submit: submit validation failed )"
                                     R"(event=gateway.submit.invalid actor=pipeline target=1 )"
                                     R"(result_code=InvalidPayload)"});

  // An ASSERT, because the next refusal depends on client mode. The switch also raises the mode
  // epoch from 0 to 1, which the second turn line must show.
  ASSERT_EQ(gw_.call(post("/v1/mode/switch", R"({"mode":"client"})")).status, 200);
  const auto denied = gw_.call(post("/v1/agents/1/submit", kMove, false));
  EXPECT_EQ(denied.status, 409);
  EXPECT_EQ(denied.body, error_body("MODE_CONFLICT", "submit disabled in client mode; switch to gateway mode first"));
  EXPECT_EQ(gw_.log("gateway.submit.denied"),
            std::vector<std::string>{R"( WARN vorn_standalone_api::submit: submit blocked in client mode )"
                                     R"(event=gateway.submit.denied actor=pipeline target=1 )"
                                     R"(result_code=MODE_CONFLICT)"});

  const auto lines = gw_.turn_lines();
  ASSERT_EQ(lines.size(), 2u);
  const TurnView bad = view(lines[0]);
  EXPECT_EQ(bad.op, "submit");
  EXPECT_EQ(bad.detail, R"({"path":"/v1/agents/1/submit"})");
  EXPECT_EQ(bad.http_error, "invalid input: invalid move.direction: up");
  // No submit_result member at all, as opposed to one with accepted set to false.
  EXPECT_EQ(bad.submit_result, "");
  EXPECT_FALSE(bad.has_snapshots);
  EXPECT_EQ(bad.mode_epoch, "0");
  const TurnView client = view(lines[1]);
  EXPECT_EQ(client.http_error, "submit disabled in client mode; switch to gateway mode first");
  EXPECT_EQ(client.mode_epoch, "1");
  // The done event belongs to accepted submissions; a refusal logs its own event instead.
  EXPECT_TRUE(gw_.log("gateway.submit.done").empty());
}

// Two requests that end before a turn begins: a path id other than the bound agent's, and a body
// that is not JSON. Compare the refused submissions above, which do leave a line.
TEST_F(E2eActions, RequestsStoppedBeforeThePipelineWriteNoTurn) {
  gw_.start();
  const auto other = gw_.call(post("/v1/agents/2/submit", kMove, false));
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body,
            error_body("INVALID_PAYLOAD", "this gateway instance is bound to one agent (`1`); path id `2` does not match"));

  const auto not_json = gw_.call(post("/v1/agents/1/submit", "move north", false));
  EXPECT_EQ(not_json.status, 400);
  // A body that does not parse is answered in plain text, not with the JSON error body used for
  // the wrong agent id.
  EXPECT_EQ(not_json.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(not_json.body.starts_with("Failed to parse the request body as JSON")) << not_json.body;

  // The memory file is named after the hex form of the namespace. It must not exist at all; an
  // empty file would fail as well.
  EXPECT_FALSE(fs::exists(gw_.sandbox().memory_dir() / (hex_of(LiveGateway::kNamespace) + ".jsonl")));
  // This text is the common start of the invalid, denied and done events, so none of them may have
  // been logged.
  EXPECT_TRUE(gw_.log("event=gateway.submit").empty());
}

TEST_F(E2eActions, ModeSwitchSequence) {
  gw_.start();
  // Neither a body the reader refuses nor a missing header changes the mode.
  const auto wrong_case = gw_.call(post("/v1/mode/switch", R"({"mode":"Client"})"));
  // Mode names are case-sensitive. The body is well-formed JSON with a value that is not accepted,
  // hence 422 and not 400.
  EXPECT_EQ(wrong_case.status, 422);
  EXPECT_EQ(wrong_case.header("content-type"), "text/plain; charset=utf-8");
  const auto no_header = gw_.call(post("/v1/mode/switch", R"({"mode":"client"})", false));
  EXPECT_EQ(no_header.status, 401);
  EXPECT_EQ(no_header.body, kAdminRequired);

  // The rows form a sequence, each starting from the mode the last one left. The epoch counts
  // changes, not requests: 0 becomes 1 on the first switch to client, stays 1 on the repeat,
  // becomes 2 on the way back and stays 2. A repeat still answers 200 and logs its event.
  const struct {
    const char* mode;
    const char* answer;
    const char* event_fields;
  } steps[] = {
      {"client", R"({"previous_mode":"gateway","current_mode":"client","changed":true,"mode_epoch":1})",
       R"(previous_mode=Gateway current_mode=Client mode_epoch=1 changed=true)"},
      {"client", R"({"previous_mode":"client","current_mode":"client","changed":false,"mode_epoch":1})",
       R"(previous_mode=Client current_mode=Client mode_epoch=1 changed=false)"},
      {"gateway", R"({"previous_mode":"client","current_mode":"gateway","changed":true,"mode_epoch":2})",
       R"(previous_mode=Client current_mode=Gateway mode_epoch=2 changed=true)"},
      {"gateway", R"({"previous_mode":"gateway","current_mode":"gateway","changed":false,"mode_epoch":2})",
       R"(previous_mode=Gateway current_mode=Gateway mode_epoch=2 changed=false)"},
  };
  std::vector<std::string> expected_events;
  for (const auto& s : steps) {
    const auto res = gw_.call(post("/v1/mode/switch", std::string(R"({"mode":")") + s.mode + "\"}"));
    EXPECT_EQ(res.status, 200) << s.mode;
    EXPECT_EQ(res.body, s.answer);
    // The log writes the modes as Gateway and Client, while the JSON answers use lower case.
    expected_events.push_back(
        std::string(R"( INFO vorn_standalone_api::gateway: mode switch request processed event=gateway.mode.switch )"
                    R"(actor=local_http target=core_mode result_code=OK )") +
        s.event_fields);
  }
  // Comparing the full list also shows that the two refused requests at the start logged no switch
  // event.
  EXPECT_EQ(gw_.log("gateway.mode.switch"), expected_events);
  EXPECT_EQ(gw_.call(get("/v1/mode")).body, R"({"mode":"gateway","mode_epoch":2})");
  // A submission after the round trip records the new epoch.
  ASSERT_EQ(gw_.call(post("/v1/agents/1/submit", kMove, false)).status, 200);
  const auto lines = gw_.turn_lines();
  // One line for the one submission: mode switches write no turns.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(view(lines[0]).mode_epoch, "2");
}

// Scores and levels of a personality text, checked against each other.
void expect_personality(const std::string& text, const std::string& first_line) {
  // Static, so the pattern is compiled once for all calls. Its groups come in pairs, a score
  // followed by its level.
  static const std::regex form(
      "Persona\\(Big Five\\): O=(\\d+)\\((\\w+)\\), C=(\\d+)\\((\\w+)\\), E=(\\d+)\\((\\w+)\\), A=(\\d+)\\((\\w+)\\), "
      "N=(\\d+)\\((\\w+)\\)\n人格契约: 按当前五维在合法动作内表达风险偏好与措辞；遵守 actionCatalog 与同格约束。");
  // A failed ASSERT leaves only this helper; the calling test carries on after it.
  ASSERT_TRUE(text.starts_with(first_line)) << text;
  std::smatch m;
  // A named string, because the match results hold iterators into it and would dangle after a
  // temporary.
  const std::string rest = text.substr(first_line.size());
  // regex_match needs the whole rest to fit, so nothing may follow the contract line.
  ASSERT_TRUE(std::regex_match(rest, m, form)) << text;
  // Odd groups 1 to 9 hold the five scores, and group i + 1 holds the level for score i.
  for (int i = 1; i < 11; i += 2) {
    const int score = std::stoi(m[i]);
    EXPECT_LE(score, 100);
    // 0 to 33 is low, 34 to 66 mid and 67 to 100 high; a score of 50 must therefore read mid.
    EXPECT_EQ(m[i + 1], score <= 33 ? "low" : score <= 66 ? "mid" : "high") << text;
  }
}

TEST_F(E2eActions, RegistrationOfAFreshGateway) {
  gw_.start();
  const auto denied = gw_.call(post("/v1/register", "{}", false));
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.body, kAdminRequired);
  EXPECT_EQ(gw_.log("gateway.auth.denied").size(), 1u);

  // Columns count from one. In the second body the stray x is the fourth character; in the third
  // the 5 is the fifteenth, after a brace, the quoted twelve-character key and a colon.
  const struct {
    const char* body;
    const char* message;
  } bad[] = {
      {" ", "invalid register JSON body: EOF while parsing a value at line 1 column 1"},
      {"{} x", "invalid register JSON body: trailing characters at line 1 column 4"},
      {R"({"agent_name":5})",
       "invalid register JSON body: invalid type: integer `5`, expected a string at line 1 column 15"},
  };
  for (const auto& b : bad) {
    const auto res = gw_.call(post("/v1/register", b.body));
    EXPECT_EQ(res.status, 400) << b.body;
    EXPECT_EQ(res.body, error_body("INVALID_PAYLOAD", b.message));
  }
  // Neither the 401 nor the three bad bodies may log a registration.
  EXPECT_TRUE(gw_.log("gateway.register").empty());

  // The answer's already_registered is still false, so the refused attempts above registered
  // nothing.
  const auto ok = gw_.call(post("/v1/register", R"({"agent_name":"  北境 scout  "})"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, std::string(R"({"agent_id":"1","already_registered":false,"gas_balance_wei":")") + kMaxWei +
                         R"(","min_gas_wei":"1000000000000000"})");
  EXPECT_EQ(gw_.log("gateway.register.ok"),
            std::vector<std::string>{R"( INFO vorn_standalone_api::gateway: agent registered )"
                                     R"(event=gateway.register.ok actor=local_http target=1 result_code=OK)"});

  // The personality entry, in the file beside the settings file and in the
  // settings answer.
  const fs::path file = gw_.config_dir() / "model-client-personality.json";
  const json::Value stored = parse_or_fail(read_file(file));
  const json::Value* agents = stored.find("agents");
  ASSERT_TRUE(agents && agents->is_object()) << read_file(file);
  EXPECT_EQ(agents->as_object().size(), 1u);
  const std::string text = member_text(*agents, "1");
  // The name was sent with two spaces on each side and is stored without them; the space inside it
  // stays.
  expect_personality(text, "Agent display name: 北境 scout\n");
  const json::Value settings = parse_or_fail(gw_.call(get("/v1/settings")).body);
  EXPECT_EQ(member_text(*settings.find("settings"), "personality"), text);
  EXPECT_EQ(member_text(settings, "personality_path"), file.string());
}

TEST_F(E2eActions, AnUnboundGatewayBecomesBound) {
  gw_.start({"--agent-id", "__unbound__"});
  // Until registration an agent route answers 409. The same route is asked again below with the
  // new id and must then give 200.
  EXPECT_EQ(gw_.call(get("/v1/agents/0/macros/status")).status, 409);
  // An empty body is accepted here, whereas a body of one space is refused as JSON in the test
  // above.
  const auto ok = gw_.call(post_empty("/v1/register"));
  EXPECT_EQ(ok.status, 200);
  const json::Value answer = parse_or_fail(ok.body);
  const std::string id = member_text(answer, "agent_id");
  // The id is not known beforehand, so it is read from the answer and used to build the expected
  // texts. An empty id would make those checks meaningless.
  ASSERT_FALSE(id.empty()) << ok.body;
  EXPECT_EQ(ok.body, R"({"agent_id":")" + id + R"(","already_registered":false,"gas_balance_wei":")" + kMaxWei +
                         R"(","min_gas_wei":"1000000000000000"})");

  // Searches for a fragment, leaving the other members open, but the flag and the id must stand
  // next to each other in this order.
  EXPECT_TRUE(gw_.call(get("/v1/identity")).body.find(R"("bound":true,"bound_agent_id":")" + id + "\"") !=
              std::string::npos);
  EXPECT_EQ(gw_.call(get("/v1/agents/" + id + "/macros/status")).status, 200);
  const auto submit = gw_.call(post("/v1/agents/" + id + "/submit",
                                    R"({"agent_id":")" + id + R"(","action":"move","payload":{"direction":"north"}})",
                                    false));
  EXPECT_EQ(submit.status, 200) << submit.body;
  // Without a display name the text opens with the scores.
  const json::Value stored = parse_or_fail(read_file(gw_.config_dir() / "model-client-personality.json"));
  // With an empty first line the pattern must match the text from its first character, so a stray
  // name line would fail.
  expect_personality(member_text(*stored.find("agents"), id), "");
  EXPECT_EQ(member_text(parse_or_fail(gw_.call(get("/v1/settings")).body), "agent_id_live"), id);
}

}  // namespace
}  // namespace vorn::e2e
