/*
 * Checks the JSON produced from the model's records. Many records have two routes to text: a
 * writer that appends keys in declaration order, and a value tree that prints them sorted. Forms
 * holds both results with their expected texts, and expect_forms compares them and then parses
 * both to confirm that they agree. The remaining tests cover lists, numbers that are not finite,
 * optional keys that are dropped or written as null, and the texts and bodies of error codes.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "model/defaults.hpp"
#include "model/error_code.hpp"
#include "model/outcome.hpp"
#include "model/snapshot.hpp"
#include "model/world.hpp"
#include "platform/json/json.hpp"
#include "platform/json/writer.hpp"

namespace vorn::model {
namespace {

// T is deduced from the writer and the record together, so a writer paired with a record of
// another type does not compile. Writers append to the string, hence the empty one here.
template <class T>
std::string compact(void (*write)(std::string&, const T&), const T& record) {
  std::string out;
  write(out, record);
  return out;
}

// One record in both forms: compact text in declaration order, and the value
// tree written out with sorted keys.
struct Forms {
  const char* name;
  std::string compact;
  std::string sorted;
  const char* want_compact;
  const char* want_sorted;
};

// Exact text is compared first; then both texts are parsed and the trees compared, which ignores
// key order. That last check catches a field present in one expected text and forgotten in the
// other.
void expect_forms(const Forms& f) {
  EXPECT_EQ(f.compact, f.want_compact) << f.name;
  EXPECT_EQ(f.sorted, f.want_sorted) << f.name;
  // Both forms carry the same keys and values.
  auto a = json::parse(f.compact);
  auto b = json::parse(f.sorted);
  // ASSERT leaves this function before a failed parse is dereferenced; the caller's loop still
  // goes on to the next row.
  ASSERT_TRUE(a && b) << f.name;
  EXPECT_EQ(*a, *b) << f.name;
}

StructureSummary wall() {
  return StructureSummary{"StructureKind::Wall", "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", true, std::nullopt, 40};
}

// Two kinds of absence are pinned: a cell without a structure drops the structure key, while a
// structure without an unpaid block writes unpaid_since_block as null. Floating-point amounts keep
// a fraction or an exponent, so 250 is written 250.0 and 1e16 becomes 1e+16, while block numbers
// stay whole.
TEST(WorldRecords, BothForms) {
  CellInfo bare{-3, 7, "Plain", {}, 0.0, 12, std::nullopt};
  CellInfo built{1, 2, "Swamp", {"count:3"}, 2.5, 99, wall()};
  // The owner is text even when it is a number, so this one, the largest unsigned 64-bit value, is
  // quoted and loses no digits in a client that holds numbers as doubles.
  StructureSummary unpaid{"StructureKind::Tower", "18446744073709551615", false, 77, 5};
  WorldWatch empty{{4, -4}, 0, {}};
  // Nests built, so the cell and its structure must come out inside the watch just as they do
  // alone.
  WorldWatch one{{1, 2}, 1, {built}};
  const Forms cases[] = {
      {"position", compact(write_position, Position{-3, 7}), json::to_compact(position_to_value({-3, 7})),
       R"({"x":-3,"y":7})", R"({"x":-3,"y":7})"},
      {"cell without structure", compact(write_cell_info, bare), json::to_compact(cell_info_to_value(bare)),
       R"({"x":-3,"y":7,"terrain":"Plain","occupants":[],"debris_vorn":0.0,"last_harvest_block":12})",
       R"({"debris_vorn":0.0,"last_harvest_block":12,"occupants":[],"terrain":"Plain","x":-3,"y":7})"},
      {"cell with a wall", compact(write_cell_info, built), json::to_compact(cell_info_to_value(built)),
       R"({"x":1,"y":2,"terrain":"Swamp","occupants":["count:3"],"debris_vorn":2.5,"last_harvest_block":99,)"
       R"("structure":{"kind":"StructureKind::Wall","owner":"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",)"
       R"("maintenance_active":true,"unpaid_since_block":null,"last_maintenance_settled_block":40}})",
       R"({"debris_vorn":2.5,"last_harvest_block":99,"occupants":["count:3"],)"
       R"("structure":{"kind":"StructureKind::Wall","last_maintenance_settled_block":40,"maintenance_active":true,)"
       R"("owner":"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed","unpaid_since_block":null},"terrain":"Swamp","x":1,"y":2})"},
      {"structure with unpaid block, native owner", compact(write_structure_summary, unpaid),
       json::to_compact(structure_summary_to_value(unpaid)),
       R"({"kind":"StructureKind::Tower","owner":"18446744073709551615","maintenance_active":false,)"
       R"("unpaid_since_block":77,"last_maintenance_settled_block":5})",
       R"({"kind":"StructureKind::Tower","last_maintenance_settled_block":5,"maintenance_active":false,)"
       R"("owner":"18446744073709551615","unpaid_since_block":77})"},
      {"watch of radius 0", compact(write_world_watch, empty), json::to_compact(world_watch_to_value(empty)),
       R"({"center":{"x":4,"y":-4},"radius":0,"cells":[]})", R"({"cells":[],"center":{"x":4,"y":-4},"radius":0})"},
      {"watch with a cell", compact(write_world_watch, one), json::to_compact(world_watch_to_value(one)),
       R"({"center":{"x":1,"y":2},"radius":1,"cells":[{"x":1,"y":2,"terrain":"Swamp","occupants":["count:3"],)"
       R"("debris_vorn":2.5,"last_harvest_block":99,"structure":{"kind":"StructureKind::Wall",)"
       R"("owner":"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed","maintenance_active":true,)"
       R"("unpaid_since_block":null,"last_maintenance_settled_block":40}}]})",
       R"({"cells":[{"debris_vorn":2.5,"last_harvest_block":99,"occupants":["count:3"],)"
       R"("structure":{"kind":"StructureKind::Wall","last_maintenance_settled_block":40,"maintenance_active":true,)"
       R"("owner":"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed","unpaid_since_block":null},"terrain":"Swamp",)"
       R"("x":1,"y":2}],"center":{"x":1,"y":2},"radius":1})"},
      {"epoch with small and large amounts", compact(write_epoch_summary, EpochSummary{7, 1400, 1e-6, 1e16, 250}),
       json::to_compact(epoch_summary_to_value(EpochSummary{7, 1400, 1e-6, 1e16, 250})),
       R"({"index":7,"start_block":1400,"epoch_treasury_vorn":1e-6,"beacon_entropy_vorn":1e+16,)"
       R"("beacon_target_vorn":250.0})",
       R"({"beacon_entropy_vorn":1e+16,"beacon_target_vorn":250.0,"epoch_treasury_vorn":1e-6,"index":7,)"
       R"("start_block":1400})"},
  };
  for (const auto& f : cases) expect_forms(f);
}

// JSON has no way to write NaN. Both forms keep the key and give null, so the field does not
// vanish from the record.
TEST(WorldRecords, NonFiniteAmountsAreNull) {
  CellInfo c{0, 0, "Plain", {}, std::numeric_limits<double>::quiet_NaN(), 0, std::nullopt};
  EXPECT_EQ(compact(write_cell_info, c),
            R"({"x":0,"y":0,"terrain":"Plain","occupants":[],"debris_vorn":null,"last_harvest_block":0})");
  EXPECT_TRUE(cell_info_to_value(c).find("debris_vorn")->is_null());
}

// The text is spelled out at its two ends. The middle is covered by comparing the parsed text with
// the value tree and by the count of 25 keys, so a new field has to be added to both forms and to
// that count.
TEST(WorldRecords, EconomyPlaceholdersEndsAndForms) {
  const std::string text = compact(write_economy_summary, default_economy());
  EXPECT_TRUE(text.starts_with(R"({"renew_cost_vorn":180.0,"scout_cost_per_unit_vorn":2.0,)")) << text;
  EXPECT_TRUE(text.ends_with(R"("epoch_length_blocks":200,"heartbeat_timeout_blocks":100})")) << text;
  const json::Value v = economy_summary_to_value(default_economy());
  EXPECT_EQ(v.as_object().size(), 25u);
  EXPECT_EQ(*json::parse(text), v);
}

// relation and standing are left out when the agent has neither, while a broadcast keeps
// to_agent_id and writes null. Quotes in the content are escaped, and Chinese text passes through
// as it is.
TEST(SnapshotRecords, BothForms) {
  VisibleAgent same{"2", "0xabc", 50, 100, 250, 0, true, std::nullopt, std::nullopt};
  VisibleAgent foe{"3", "17", 90, 100, 0.5, 2, false, Relation::Hostile, -5};
  WorldMessage broadcast{MessageKind::Broadcast, 10, "2", std::nullopt, {1, -1}, "hi \"all\""};
  WorldMessage directed{MessageKind::Directed, 11, "3", "1", {0, 0}, "结盟?"};
  const Forms cases[] = {
      {"visible agent of the same owner", compact(write_visible_agent, same),
       json::to_compact(visible_agent_to_value(same)),
       R"({"agent_id":"2","owner":"0xabc","hp":50,"hp_max":100,"native_balance":250.0,"distance":0,"same_owner":true})",
       R"({"agent_id":"2","distance":0,"hp":50,"hp_max":100,"native_balance":250.0,"owner":"0xabc","same_owner":true})"},
      {"visible agent with a standing", compact(write_visible_agent, foe),
       json::to_compact(visible_agent_to_value(foe)),
       R"({"agent_id":"3","owner":"17","hp":90,"hp_max":100,"native_balance":0.5,"distance":2,"same_owner":false,)"
       R"("relation":"hostile","standing":-5})",
       R"({"agent_id":"3","distance":2,"hp":90,"hp_max":100,"native_balance":0.5,"owner":"17","relation":"hostile",)"
       R"("same_owner":false,"standing":-5})"},
      {"broadcast message", compact(write_world_message, broadcast),
       json::to_compact(world_message_to_value(broadcast)),
       R"({"kind":"broadcast","block":10,"from_agent_id":"2","to_agent_id":null,"position":{"x":1,"y":-1},)"
       R"("content":"hi \"all\""})",
       R"({"block":10,"content":"hi \"all\"","from_agent_id":"2","kind":"broadcast","position":{"x":1,"y":-1},)"
       R"("to_agent_id":null})"},
      {"directed message", compact(write_world_message, directed), json::to_compact(world_message_to_value(directed)),
       R"({"kind":"directed","block":11,"from_agent_id":"3","to_agent_id":"1","position":{"x":0,"y":0},"content":"结盟?"})",
       R"({"block":11,"content":"结盟?","from_agent_id":"3","kind":"directed","position":{"x":0,"y":0},"to_agent_id":"1"})"},
  };
  for (const auto& f : cases) expect_forms(f);

  std::string list;
  // The expected text is built with the single-record writer, so the check is about what the list
  // adds: the brackets and a comma between entries.
  write_world_messages(list, std::vector{broadcast, directed});
  EXPECT_EQ(list, "[" + compact(write_world_message, broadcast) + "," + compact(write_world_message, directed) + "]");
  // The writer appends, so without clearing, the next result would follow the first.
  list.clear();
  write_world_messages(list, {});
  EXPECT_EQ(list, "[]");
  EXPECT_EQ(json::to_compact(world_messages_to_json_array(std::vector{directed})),
            "[" + json::to_compact(world_message_to_value(directed)) + "]");
  EXPECT_EQ(json::to_compact(relation_to_value(Relation::Allied)), R"("allied")");
  EXPECT_EQ(relation_text(Relation::Neutral), "neutral");
}

// The inputs run downwards, x 2 before 1 and id 9 before 3, so a collector that sorted them would
// fail.
TEST(ListCollectors, KeepListOrder) {
  const std::vector<CellInfo> cells{CellInfo{2, 0, "Well", {}, 0, 0, std::nullopt},
                                    CellInfo{1, 0, "Ruin", {}, 0, 0, std::nullopt}};
  const json::Value a = cells_to_json_array(cells);
  ASSERT_EQ(a.as_array().size(), 2u);
  EXPECT_EQ(a.as_array()[0].find("terrain")->as_string(), "Well");
  EXPECT_EQ(a.as_array()[1], cell_info_to_value(cells[1]));
  const std::vector<VisibleAgent> agents{VisibleAgent{"9", "", 0, 0, 0, 0, false, std::nullopt, std::nullopt},
                                         VisibleAgent{"3", "", 0, 0, 0, 0, false, std::nullopt, std::nullopt}};
  EXPECT_TRUE(json::to_compact(visible_agents_to_json_array(agents)).starts_with(R"([{"agent_id":"9")"));
  EXPECT_EQ(json::to_compact(json::values_to_json_array(std::vector<json::Value>{json::Value(2), "b", nullptr})),
            R"([2,"b",null])");
  EXPECT_EQ(json::to_compact(cells_to_json_array({})), "[]");
}

// The two keys are optional. While both are empty they are absent, even though a visible agent
// carries a relation and standing of its own; once set they close the text, after recent_messages.
TEST(SnapshotRecords, RelationsKeysComeLastOrNotAtAll) {
  AgentSnapshot s = default_agent_snapshot("5");
  s.fsm = FsmState::Critical;
  // fsm and fsm_state are separate fields and both are written, so they are set together to agree.
  s.fsm_state = "Critical";
  s.native_balance = 250;
  s.visible_agents.push_back(VisibleAgent{"6", "o", 1, 2, 0, 1, false, Relation::Allied, 3});
  std::string plain;
  write_agent_snapshot(plain, s);
  EXPECT_EQ(plain.find("global_reputation"), std::string::npos);
  EXPECT_EQ(plain.find("relations_schema_version"), std::string::npos);
  EXPECT_NE(plain.find(R"("native_balance":250.0,)"), std::string::npos);
  EXPECT_NE(plain.find(R"("fsm_state":"Critical","fsm":"Critical",)"), std::string::npos);
  EXPECT_NE(plain.find(R"("visible_agents":[{"agent_id":"6","owner":"o","hp":1,"hp_max":2,"native_balance":0.0,)"
                       R"("distance":1,"same_owner":false,"relation":"allied","standing":3}],)"),
            std::string::npos);

  s.global_reputation = -12;
  s.relations_schema_version = 2;
  // A second string, since appending to plain would leave two objects in a row for the parse
  // below.
  std::string with;
  write_agent_snapshot(with, s);
  EXPECT_TRUE(with.ends_with(R"("recent_messages":[],"global_reputation":-12,"relations_schema_version":2})")) << with;
  const json::Value v = agent_snapshot_to_value(s);
  EXPECT_EQ(v.as_object().size(), 25u);
  EXPECT_EQ(*json::parse(with), v);
  EXPECT_TRUE(json::to_compact(v).starts_with(R"({"agent_id":"5","agent_status":"Active","allowed_actions":[)"));

  s.global_reputation.reset();
  // One key fewer, not two: clearing the reputation leaves the schema version in place.
  EXPECT_EQ(agent_snapshot_to_value(s).as_object().size(), 24u);
}

// An absent reason drops its key, while an empty payload is written as null; guidance writes null
// for both of its optional fields. Numbers in a payload keep their text, so 1.50 keeps its
// trailing zero and the 30-digit integer is not rounded.
TEST(SnapshotRecords, ActionRequestAndGuidanceValues) {
  struct Case {
    const char* name;
    json::Value value;
    const char* want;
  } cases[] = {
      {"request without reason or payload", action_request_to_value(ActionRequest{"1", "move", {}, std::nullopt}),
       R"({"action":"move","agent_id":"1","payload":null})"},
      {"request with reason and exact numbers",
       action_request_to_value(ActionRequest{
           "1", "transfer", *json::parse(R"({"amount":1.50,"big":123456789012345678901234567890})"), "why"}),
       R"({"action":"transfer","agent_id":"1","payload":{"amount":1.50,"big":123456789012345678901234567890},"reason":"why"})"},
      {"guidance without ticks or expiry", guidance_state_to_value(GuidanceState{"hold", std::nullopt, std::nullopt}),
       R"({"expires_at_unix_ms":null,"remaining_ticks":null,"text":"hold"})"},
      {"guidance with both", guidance_state_to_value(GuidanceState{"go", 4, 1700000000000}),
       R"({"expires_at_unix_ms":1700000000000,"remaining_ticks":4,"text":"go"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_compact(c.value), c.want) << c.name;
}

// code and reason stay in the text as null when empty, so success and failure have the same keys,
// unlike the optional reason of an action request.
TEST(OutcomeRecords, NullsAreWrittenNeverLeftOut) {
  const SubmitResult finalized{true, std::nullopt, "finalized", std::string(64, 'a')};
  // A refused result can carry a hash as well: the failure is told by accepted and code, not by a
  // missing tx_hash.
  const SubmitResult failed{false, ErrorCode::ChainSubmitFailed, "Module error", std::string(64, 'b')};
  const SubmitResult in_memory{true, std::nullopt, std::nullopt, "mem-1"};
  struct Case {
    const char* name;
    std::string compact;
    // The last row uses the delimiter x for its raw string because the text holds a closing
    // parenthesis followed by a quote, which would end a plain one.
    std::string want;
  } cases[] = {
      {"finalized", compact(write_submit_result, finalized),
       R"({"accepted":true,"code":null,"reason":"finalized","tx_hash":")" + std::string(64, 'a') + R"("})"},
      {"failed in block", compact(write_submit_result, failed),
       R"({"accepted":false,"code":"CHAIN_SUBMIT_FAILED","reason":"Module error","tx_hash":")" + std::string(64, 'b') +
           R"("})"},
      {"in memory", compact(write_submit_result, in_memory),
       R"({"accepted":true,"code":null,"reason":null,"tx_hash":"mem-1"})"},
      {"valid", compact(write_validate_result, ValidateResult{true, std::nullopt, std::nullopt}),
       R"({"valid":true,"code":null,"reason":null})"},
      {"not allowed",
       compact(write_validate_result,
               ValidateResult{false, ErrorCode::ActionNotAllowed,
                              "action `siege_wall` not allowed for this validation mode (allowed list has 6 entries)"}),
       R"x({"valid":false,"code":"ACTION_NOT_ALLOWED","reason":"action `siege_wall` not allowed for this validation mode (allowed list has 6 entries)"})x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.compact, c.want) << c.name;
  // In a value tree the sorted order is the declaration order.
  for (const auto& r : {finalized, failed, in_memory}) {
    // accepted, code, reason and tx_hash happen to be alphabetical. Validate results are not part
    // of this loop, since valid comes before code in their text.
    EXPECT_EQ(json::to_compact(submit_result_to_value(r)), compact(write_submit_result, r));
  }
}

TEST(ErrorBody, Answers) {
  struct Case {
    ApiError error;
    const char* body;
  } cases[] = {
      {ApiError(409, ErrorCode::AgentUnbound, "no agent is bound"),
       R"({"code":"AGENT_UNBOUND","message":"no agent is bound"})"},
      {ApiError(400, ErrorCode::InvalidPayload, "a \"q\" \\ b\nc"),
       R"({"code":"INVALID_PAYLOAD","message":"a \"q\" \\ b\nc"})"},
      {ApiError(404, ErrorCode::WikiDocNotFound, "文档不存在 /x"),
       R"({"code":"WIKI_DOC_NOT_FOUND","message":"文档不存在 /x"})"},
      {ApiError(500, ErrorCode::SettingsSaveFailed, ""), R"({"code":"SETTINGS_SAVE_FAILED","message":""})"},
      {ApiError(418, ErrorCode::ModeConflict, "\x1b"), R"({"code":"MODE_CONFLICT","message":"\u001b"})"},
  };
  for (const auto& c : cases) {
    const HttpAnswer a = error_response(c.error);
    EXPECT_EQ(a.status, c.error.status);
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_EQ(a.body, c.body);
  }
}

// Both arrays are indexed by the numeric value of the code, so they follow the enum order and need
// kErrorCodeCount entries each. A new code needs an entry in both; a moved one fails on its text
// and its name.
TEST(ErrorBody, EveryCodeHasItsTextAndName) {
  const char* texts[] = {"INVALID_ACTION",       "INVALID_PAYLOAD",   "ACTION_NOT_ALLOWED",  "AGENT_NOT_FOUND",
                         "SETTINGS_SAVE_FAILED", "CHAIN_READ_FAILED", "CHAIN_SUBMIT_FAILED", "UNAUTHORIZED_SENDER",
                         "ADMIN_REQUIRED",       "MODE_CONFLICT",     "UNAUTHORIZED",        "MODEL_UNAVAILABLE",
                         "INSUFFICIENT_GAS",     "SIGNER_MISSING",    "WIKI_DOC_NOT_FOUND",  "AGENT_UNBOUND"};
  const char* names[] = {"InvalidAction",      "InvalidPayload",  "ActionNotAllowed",  "AgentNotFound",
                         "SettingsSaveFailed", "ChainReadFailed", "ChainSubmitFailed", "UnauthorizedSender",
                         "AdminRequired",      "ModeConflict",    "Unauthorized",      "ModelUnavailable",
                         "InsufficientGas",    "SignerMissing",   "WikiDocNotFound",   "AgentUnbound"};
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    const auto code = static_cast<ErrorCode>(i);
    EXPECT_EQ(error_code_text(code), texts[i]);
    EXPECT_EQ(error_code_name(code), names[i]);
    std::string out;
    write_error_code(out, code);
    EXPECT_EQ(out, fmt::format("\"{}\"", texts[i]));
    // out has just been checked against the table, so it serves as the expected text for the tree
    // form, quotes included.
    EXPECT_EQ(json::to_compact(error_code_to_value(code)), out);
  }
  // With an optional that holds no code the result is null, not a quoted text.
  EXPECT_TRUE(error_code_to_value(std::optional<ErrorCode>{}).is_null());
}

}  // namespace
}  // namespace vorn::model
