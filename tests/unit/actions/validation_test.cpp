/*
 * Checks that validate_action_payload stops at the first step that refuses a request, that each
 * validation mode picks its list out of the agent snapshot, and that the table of action names
 * agrees with the normaliser. The main test feeds each row of a table through the validator and
 * compares the whole result, not just the flag. Rows are grouped by the step that decides them,
 * and several carry a second defect that a later step would report, so a changed order of steps
 * shows as a wrong reason.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "actions/payload.hpp"
#include "actions/validation.hpp"
#include "model/defaults.hpp"
#include "platform/json/reader.hpp"

using namespace vorn::actions;
using vorn::model::ErrorCode;

namespace {

// Dereferences the parse result unchecked, so the text must be valid JSON. The text "null"
// qualifies: it yields a JSON null, not a failed parse.
vorn::json::Value payload(const char* text) { return *vorn::json::parse(text); }

// Swaps the entry in place and so keeps the length, which is why the expected message still counts
// 17 entries. The list then holds "SCOUT" but not "scout", which shows that entries are compared
// byte for byte and not folded to lower case.
std::vector<std::string> all_but_scout_in_upper_case() {
  std::vector<std::string> names = vorn::model::all_action_names();
  std::replace(names.begin(), names.end(), std::string("scout"), std::string("SCOUT"));
  return names;
}

}  // namespace

TEST(ValidateActionPayload, ChecksInOrder) {
  const std::vector<std::string> all = vorn::model::all_action_names();
  const std::vector<std::string> none;
  struct Case {
    const char* label;
    const char* agent_id;
    const char* action;
    const char* payload;
    // Passed to the validator exactly as written here. Its size appears in the refusal text, so
    // adding an entry to a row also changes the expected reason.
    std::vector<std::string> allowed;
    std::optional<ErrorCode> code;  // absent: valid
    // Compared only when code is set; a valid row leaves it empty.
    std::string reason;
  } cases[] = {
      // 1. agent id, byte for byte (never as a number), before everything else
      {"id differs", "8", " ", "null", none, ErrorCode::InvalidPayload, "agent_id mismatch"},
      {"same number, no leading zero", "7", " ", "null", none, ErrorCode::InvalidPayload, "agent_id mismatch"},
      {"same number, more zeros", "007", "harvest", "5", all, ErrorCode::InvalidPayload, "agent_id mismatch"},
      {"id untrimmed", " 07", "harvest", "{}", all, ErrorCode::InvalidPayload, "agent_id mismatch"},
      // 2. empty action, before the null payload
      {"spaces", "07", "   ", "null", all, ErrorCode::InvalidAction, "empty action"},
      {"unicode spaces", "07", "\u3000\u00A0\t", "{}", all, ErrorCode::InvalidAction, "empty action"},
      {"empty", "07", "", "{}", all, ErrorCode::InvalidAction, "empty action"},
      // 3. null payload, before the allowed list
      {"null payload", "07", "harvest", "null", all, ErrorCode::InvalidPayload, "payload cannot be null"},
      {"null payload, unknown action", "07", "dance", "null", none, ErrorCode::InvalidPayload,
       "payload cannot be null"},
      // 4. canonical name on the list, before the payload
      {"not listed", "07", "PROBE", R"({"x":1,"y":2})", all_but_scout_in_upper_case(), ErrorCode::ActionNotAllowed,
       "action `scout` not allowed for this validation mode (allowed list has 17 entries)"},
      {"empty list", "07", "dance", "{}", none, ErrorCode::ActionNotAllowed,
       "action `dance` not allowed for this validation mode (allowed list has 0 entries)"},
      {"entry with spaces", "07", "move", R"({"direction":"n"})", {" move", "Move"}, ErrorCode::ActionNotAllowed,
       "action `move` not allowed for this validation mode (allowed list has 2 entries)"},
      {"not listed, bad payload", "07", "attack", "{}", {"move"}, ErrorCode::ActionNotAllowed,
       "action `attack` not allowed for this validation mode (allowed list has 1 entries)"},
      // 5. the payload
      {"amount missing", "07", "transfer", R"({"targetId":1})", all, ErrorCode::InvalidPayload,
       "invalid input: transfer.amount missing"},
      {"bad direction", "07", "move", R"({"direction":"NE"})", all, ErrorCode::InvalidPayload,
       "invalid input: invalid move.direction: NE"},
      {"scout alias", "07", " probe ", R"({"x":"1","y":2})", all, ErrorCode::InvalidPayload,
       "invalid input: scout.x missing"},
      {"listed non-action", "07", "Dance", "{}", {"dance"}, ErrorCode::InvalidPayload, "unsupported action: dance"},
      // 6. valid
      {"number payload", "07", "harvest", "5", all, std::nullopt, ""},
      {"alias", "07", "PROBE", R"({"x":1,"y":2})", {"scout"}, std::nullopt, ""},
      {"move", "07", " Move ", R"({"direction":"n"})", all, std::nullopt, ""},
      {"empty object", "07", "renew", "{}", {"renew"}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // The last field is filled in every row although no expected result mentions it, so a
    // validator that let it affect the outcome would fail here.
    vorn::model::ActionRequest request{c.agent_id, c.action, payload(c.payload), "ignored"};
    vorn::model::ValidateResult r = validate_action_payload("07", request, c.allowed);
    if (c.code) {
      // Code and reason are compared together, so the right text under the wrong code still fails.
      // The label and the actual reason are printed because a loop failure does not tell which row
      // it was.
      EXPECT_EQ(r, (vorn::model::ValidateResult{false, c.code, c.reason})) << c.label << ": " << r.reason.value_or("");
    } else {
      // A valid result must have both optionals absent; a reason holding an empty string would not
      // be equal.
      EXPECT_EQ(r, (vorn::model::ValidateResult{true, std::nullopt, std::nullopt})) << c.label << ": "
                                                                                     << r.reason.value_or("");
    }
  }
}

TEST(ValidateActionPayload, ModesChooseTheSnapshotList) {
  vorn::model::AgentSnapshot snapshot = vorn::model::default_agent_snapshot("1");
  // Addresses are compared because two lists with equal contents would pass a comparison by value.
  // The function has to hand back the snapshot's own list, so the reference is usable only while
  // the snapshot lives.
  EXPECT_EQ(&allowed_actions_for(snapshot, ValidationMode::AllowedActions), &snapshot.allowed_actions);
  EXPECT_EQ(&allowed_actions_for(snapshot, ValidationMode::FsmAllowedActions), &snapshot.fsm_allowed_actions);
  // Backend shares the list of AllowedActions; only the FSM mode reads the other one.
  EXPECT_EQ(&allowed_actions_for(snapshot, ValidationMode::Backend), &snapshot.allowed_actions);

  // attack is among all actions but not among those of the Explore state.
  vorn::model::ActionRequest attack{"1", "attack", payload(R"({"targetId":2})"), std::nullopt};
  // The same request goes through twice and only the list differs, so the payload cannot be the
  // cause of the refusal below.
  EXPECT_TRUE(validate_action_payload(snapshot.agent_id, attack,
                                      allowed_actions_for(snapshot, ValidationMode::AllowedActions))
                  .valid);
  EXPECT_EQ(validate_action_payload(snapshot.agent_id, attack,
                                    allowed_actions_for(snapshot, ValidationMode::FsmAllowedActions))
                .reason,
            "action `attack` not allowed for this validation mode (allowed list has 6 entries)");
}

// Guards against a name being added to the table without a branch in the normaliser. An empty
// object lacks the fields that actions such as attack need, so a refusal is accepted as long as
// its kind is not UnsupportedAction.
TEST(ValidateActionPayload, EveryActionOfTheTableIsNormalised) {
  for (const std::string& name : vorn::model::all_action_names()) {
    auto r = normalize_action_payload(name, vorn::json::object());
    // The error is read only when r holds no value, thanks to the short circuit.
    EXPECT_TRUE(r || r.error().kind != PayloadError::Kind::UnsupportedAction) << name;
  }
}
