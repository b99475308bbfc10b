// The agent views, the world views and the validation route over the
// in-memory backend.
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gateway_fixture.hpp"
#include "model/snapshot.hpp"
#include "model/world.hpp"

namespace vorn::gateway::testing {
namespace {

// Checks the read-only agent and world views and the validation route by changing the in-memory
// world directly and then asking for it over HTTP. The tests pin key order as well as values: the
// snapshot routes and the snapshot inside the state answer hold the same record in two different
// orders. A recurring theme is which check answers first, with an unbound gateway giving 409, a
// foreign id 400 and an agent absent from the world 404. Where no agent is involved, as with
// unfiltered messages, an unbound gateway still answers.
const char* const kUnboundMessage =
    R"({"code":"AGENT_UNBOUND","message":"no bound agent_id yet; complete POST /v1/register or set VORN_AGENT_ID before using /v1/agents/:id/*"})";

// The JSON expected for a cell the world does not hold. It has no structure key at all, where a
// cell with a structure has one.
std::string placeholder(int x, int y) {
  return R"({"x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) +
         R"(,"terrain":"Unknown","occupants":[],"debris_vorn":0.0,"last_harvest_block":0})";
}

// A broadcast from agent 2 with no recipient; a test that needs a directed message changes the
// kind and recipient afterwards.
model::WorldMessage message(std::uint64_t block, std::string content) {
  model::WorldMessage m;
  m.kind = model::MessageKind::Broadcast;
  m.block = block;
  m.from_agent_id = "2";
  m.position = {1, -1};
  m.content = std::move(content);
  return m;
}

// ---- agent views -------------------------------------------------------

TEST(AgentViews, SnapshotRoutesAnswerTheRecordInDeclarationOrder) {
  Gateway gw;
  gw.world().agents.at("1").owner = "0xabc";
  std::string expected;
  // The model's own writer supplies the full text, so the test follows the record when fields are
  // added; the prefix check below pins the order independently.
  model::write_agent_snapshot(expected, gw.world().agents.at("1"));
  for (const char* target : {"/v1/agents/1", "/v1/snapshots/1"}) {
    auto res = gw.get(target);
    EXPECT_JSON_ANSWER(res, 200, expected);
    EXPECT_EQ(res.body.rfind(R"({"agent_id":"1","owner":"0xabc","epoch":0,)", 0), 0u) << res.body;
    // The opening quote is part of the search, since allowed_actions alone would also match inside
    // fsm_allowed_actions. Sorted keys would put these two the other way round.
    EXPECT_LT(res.body.find("\"fsm_allowed_actions\""), res.body.find("\"allowed_actions\""));
  }
}

TEST(AgentViews, StateOfFreshStart) {
  // An interval chosen here must come back as tick_interval_ms, which shows the answer takes it
  // from the options.
  Gateway gw(Options().with_tick_interval(900));
  auto res = gw.get("/v1/agents/1/state");
  ASSERT_EQ(res.status, 200) << res.body;
  // Keys are sorted at all levels here, unlike in the snapshot routes, and the head stops right
  // where the snapshot's value begins.
  const std::string head =
      R"({"control":{"autopilot":{"agent_id":null,"iterations":0,"last_error":null,"policy_id":null,"running":false,"stop_requested":false},)"
      R"("macro":{"agent_id":null,"current_step":null,"last_error":null,"running":false,"total_steps":null},"mode_epoch":0},)"
      R"("mode_epoch":0,"runtime_info":{"agent_id":"1","degraded":false,"guidance":null,"last_action":null,"last_error":null,)"
      R"("mode":"gateway","mode_epoch":0,"paused":false,"tick_count":0,"tick_interval_ms":900},"snapshot":)";
  EXPECT_EQ(res.body.substr(0, head.size()), head);
  std::string snapshot;
  // Going through a JSON value gives the sorted form of the snapshot, so agent_status follows
  // agent_id where the snapshot routes have owner.
  json::write_compact(snapshot, model::agent_snapshot_to_value(gw.world().agents.at("1")));
  // The extra brace closes the outer object, so nothing may follow the snapshot.
  EXPECT_EQ(res.body.substr(head.size()), snapshot + "}");
  EXPECT_EQ(snapshot.rfind(R"({"agent_id":"1","agent_status":"Active","allowed_actions":[)", 0), 0u);
}

TEST(AgentViews, StateShowsOneModeEpochInThreePlaces) {
  Gateway gw;
  // Two switches bring the mode back to gateway but leave the epoch at 2, a value that a field
  // left at its default could not show.
  gw.core().switch_mode(model::Mode::Client);
  gw.core().switch_mode(model::Mode::Gateway);
  auto value = json::parse(gw.get("/v1/agents/1/state").body);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->find("mode_epoch")->as_u64(), 2u);
  EXPECT_EQ(value->find("control")->find("mode_epoch")->as_u64(), 2u);
  EXPECT_EQ(value->find("runtime_info")->find("mode_epoch")->as_u64(), 2u);
  EXPECT_EQ(value->find("runtime_info")->find("mode")->as_string(), "gateway");
}

TEST(AgentViews, StateReportsTheStatusRecordsAsStored) {
  Gateway gw;
  // A stopped run with no current step, two steps in total, an error and agent 1; the answer must
  // repeat it even though no macro ever ran.
  gw.control().macros.status->value = control::MacroStatus{false, std::nullopt, 2, "submit blocked in client mode", "1"};
  gw.control().autopilot.status->value.iterations = 99;  // the counter, not the record, is reported
  gw.control().autopilot.iterations->store(3);
  gw.control().autopilot.stop_requested->store(true);
  auto value = json::parse(gw.get("/v1/agents/1/state").body);
  ASSERT_TRUE(value);
  EXPECT_EQ(json::to_compact(*value->find("control")->find("macro")),
            R"({"agent_id":"1","current_step":null,"last_error":"submit blocked in client mode","running":false,"total_steps":2})");
  EXPECT_EQ(json::to_compact(*value->find("control")->find("autopilot")),
            R"({"agent_id":null,"iterations":3,"last_error":null,"policy_id":null,"running":false,"stop_requested":true})");
}

TEST(AgentViews, GuardsAndBackendFailures) {
  Gateway unbound(Options().unbound());
  // The id __unbound__ is refused like any other and opens no way round the guard.
  for (const char* target : {"/v1/agents/1", "/v1/snapshots/1", "/v1/agents/1/state", "/v1/agents/__unbound__"}) {
    EXPECT_JSON_ANSWER(unbound.get(target), 409, kUnboundMessage);
  }
  Gateway gw;
  // Ids are compared as text, so 01 is not agent 1.
  for (const char* target : {"/v1/agents/01", "/v1/snapshots/01", "/v1/agents/01/state"}) {
    EXPECT_JSON_ANSWER(gw.get(target), 400,
                       R"({"code":"INVALID_PAYLOAD","message":"this gateway instance is bound to one agent (`1`); path id `01` does not match"})");
  }
  // Bound to an agent the world does not hold.
  gw.world().agents.clear();
  for (const char* target : {"/v1/agents/1", "/v1/snapshots/1", "/v1/agents/1/state"}) {
    EXPECT_JSON_ANSWER(gw.get(target), 404, R"({"code":"AGENT_NOT_FOUND","message":"agent not found: 1"})");
  }
}

// ---- world views -------------------------------------------------------

TEST(WorldViews, EpochIsANumber) {
  Gateway gw;
  gw.world().epoch = 12;
  EXPECT_JSON_ANSWER(gw.get("/v1/epoch"), 200, R"({"epoch":12})");
}

TEST(WorldViews, CellsHeldAndPlaceholder) {
  Gateway gw;
  model::CellInfo held;
  held.x = -3;
  held.y = 4;
  held.terrain = "Well";
  held.occupants = {"count:2"};
  held.debris_vorn = 1.5;
  held.last_harvest_block = 77;
  // The empty optional must come out as unpaid_since_block null, with the key still present.
  held.structure = model::StructureSummary{"StructureKind::Wall", "0xabc", true, std::nullopt, 70};
  gw.world().cells[{-3, 4}] = held;
  EXPECT_JSON_ANSWER(gw.get("/v1/cells/-3/4"), 200,
                     R"({"x":-3,"y":4,"terrain":"Well","occupants":["count:2"],"debris_vorn":1.5,"last_harvest_block":77,)"
                     R"("structure":{"kind":"StructureKind::Wall","owner":"0xabc","maintenance_active":true,)"
                     R"("unpaid_since_block":null,"last_maintenance_settled_block":70}})");
  // A leading plus is accepted, and the smallest 32-bit coordinate is still a readable cell.
  // Absent cells get a placeholder with 200, not a 404.
  EXPECT_JSON_ANSWER(gw.get("/v1/cells/+5/-2147483648"), 200, placeholder(5, -2147483648));
}

TEST(WorldViews, WatchRowsFromLowestY) {
  Gateway gw;
  std::string expected = R"({"center":{"x":10,"y":-1},"radius":1,"cells":[)";
  bool first = true;
  // For centre (10, -1) and radius 1 the cells run from (9, -2) to (11, 0), with x changing
  // fastest.
  for (int y = -2; y <= 0; ++y) {
    for (int x = 9; x <= 11; ++x) {
      if (!first) expected += ",";
      first = false;
      expected += placeholder(x, y);
    }
  }
  expected += "]}";
  EXPECT_JSON_ANSWER(gw.get("/v1/world/watch?x=10&y=-1&radius=1"), 200, expected);
  // Parameters may come in any order, and radius 0 leaves just the centre cell.
  EXPECT_JSON_ANSWER(gw.get("/v1/world/watch?radius=0&y=0&x=0"), 200,
                     R"({"center":{"x":0,"y":0},"radius":0,"cells":[)" + placeholder(0, 0) + "]}");
}

TEST(WorldViews, WatchRadiusIsCapped) {
  Gateway gw;
  auto at_cap = gw.get("/v1/world/watch?x=0&y=0&radius=64");
  ASSERT_EQ(at_cap.status, 200);
  auto value = json::parse(at_cap.body);
  ASSERT_TRUE(value);
  // Each side has 2 * 64 + 1 = 129 cells, centre included.
  EXPECT_EQ(value->find("cells")->as_array().size(), 129u * 129u);
  // One above the cap and the largest 32-bit value: both can be read, so the answer is a coded
  // error and not a query string rejection. The radius is refused, where too large a memory limit
  // is cut down.
  for (const char* radius : {"65", "4294967295"}) {
    EXPECT_JSON_ANSWER(gw.get(std::string("/v1/world/watch?x=0&y=0&radius=") + radius), 400,
                       R"({"code":"INVALID_PAYLOAD","message":"radius must be at most 64"})");
  }
}

TEST(WorldViews, RecentMessagesByLimit) {
  Gateway gw;
  for (std::uint64_t b = 1; b <= 25; ++b) gw.world().messages.push_back(message(b, fmt::format("m{}", b)));
  // Returns the block numbers in answer order; this route answers with a bare array, not an object
  // around a list.
  auto blocks = [&](const std::string& target) {
    auto res = gw.get(target);
    EXPECT_EQ(res.status, 200) << res.body;
    std::vector<std::uint64_t> out;
    auto v = json::parse(res.body);
    if (!v) return out;
    for (const auto& m : v->as_array()) out.push_back(*m.find("block")->as_u64());
    return out;
  };
  // Without a limit the last 20 of 25 are given, blocks 6 to 25, oldest first.
  auto twenty = blocks("/v1/messages/recent");
  ASSERT_EQ(twenty.size(), 20u);
  EXPECT_EQ(twenty.front(), 6u);
  EXPECT_EQ(twenty.back(), 25u);
  // Zero means none here, while the memory routes serve it as one.
  EXPECT_TRUE(blocks("/v1/messages/recent?limit=0").empty());
  EXPECT_EQ(blocks("/v1/messages/recent?limit=1000").size(), 25u);
  EXPECT_JSON_ANSWER(gw.get("/v1/messages/recent?limit=1"), 200,
                     R"([{"kind":"broadcast","block":25,"from_agent_id":"2","to_agent_id":null,"position":{"x":1,"y":-1},"content":"m25"}])");
  gw.world().messages.clear();
  EXPECT_JSON_ANSWER(gw.get("/v1/messages/recent"), 200, "[]");
}

TEST(WorldViews, RecentMessagesOfTheBoundAgent) {
  Gateway gw;
  // Sits in the world's list only, so it must be missing from the filtered answer, which comes
  // from the agent's snapshot.
  gw.world().messages.push_back(message(1, "world"));
  auto& mine = gw.world().agents.at("1").recent_messages;
  mine.push_back(message(3, "a"));
  mine.push_back(message(4, "b"));
  mine.back().kind = model::MessageKind::Directed;
  mine.back().to_agent_id = "1";
  // All of the snapshot's messages, whatever the limit.
  EXPECT_JSON_ANSWER(gw.get("/v1/messages/recent?agent_id=1&limit=1"), 200,
                     R"([{"kind":"broadcast","block":3,"from_agent_id":"2","to_agent_id":null,"position":{"x":1,"y":-1},"content":"a"},)"
                     R"({"kind":"directed","block":4,"from_agent_id":"2","to_agent_id":"1","position":{"x":1,"y":-1},"content":"b"}])");
  EXPECT_JSON_ANSWER(gw.get("/v1/messages/recent?agent_id=7"), 400,
                     R"({"code":"INVALID_PAYLOAD","message":"query agent_id `7` does not match bound gateway agent `1`"})");
  // An empty agent_id still counts as a filter and fails to match; it is not treated as left out.
  EXPECT_JSON_ANSWER(gw.get("/v1/messages/recent?agent_id=&limit=5"), 400,
                     R"({"code":"INVALID_PAYLOAD","message":"query agent_id `` does not match bound gateway agent `1`"})");

  Gateway unbound(Options().unbound());
  EXPECT_JSON_ANSWER(unbound.get("/v1/messages/recent?agent_id=7&limit=3"), 409,
                     R"({"code":"AGENT_UNBOUND","message":"agent_id filter requires a bound gateway agent; register or set VORN_AGENT_ID"})");
  // Without the filter no bound agent is needed.
  EXPECT_EQ(unbound.get("/v1/messages/recent").status, 200);
}

// ---- validation --------------------------------------------------------

TEST(Validate, OutcomesAsRecords) {
  Gateway gw;
  struct Case {
    const char* body;
    const char* answer;
  };
  // A refused action is still a 200, with the verdict in the record. An action of only spaces
  // counts as empty, and the array form may leave out the trailing reason. A missing payload and a
  // null one get the same answer, unlike in a macro step, where the key is required.
  const Case cases[] = {
      {R"({"agent_id":"1","action":"move","payload":{"direction":"north"}})", R"({"valid":true,"code":null,"reason":null})"},
      {R"(["1","  ",{}])", R"({"valid":false,"code":"INVALID_ACTION","reason":"empty action"})"},
      {R"({"agent_id":"1","action":"move"})", R"({"valid":false,"code":"INVALID_PAYLOAD","reason":"payload cannot be null"})"},
      {R"({"agent_id":"1","action":"move","payload":null,"reason":null})",
       R"({"valid":false,"code":"INVALID_PAYLOAD","reason":"payload cannot be null"})"},
      {R"({"agent_id":"1","action":"move","payload":{}})",
       R"({"valid":false,"code":"INVALID_PAYLOAD","reason":"invalid input: move.direction missing"})"},
  };
  for (const Case& c : cases) EXPECT_JSON_ANSWER(gw.post_json("/v1/actions/validate", c.body), 200, c.answer);

  // Only the snapshot's allowed_actions count, not its fsm list; client mode changes nothing.
  auto& snapshot = gw.world().agents.at("1");
  snapshot.allowed_actions = {"harvest"};
  snapshot.fsm_allowed_actions = {"move"};
  gw.core().switch_mode(model::Mode::Client);
  // The x in the raw string's delimiter is needed because the expected text itself contains a
  // closing parenthesis followed by a quote, which would end a plain raw string early.
  EXPECT_JSON_ANSWER(gw.post_json("/v1/actions/validate", R"({"agent_id":"1","action":"move","payload":{"direction":"north"}})"),
                     200,
                     R"x({"valid":false,"code":"ACTION_NOT_ALLOWED","reason":"action `move` not allowed for this validation mode (allowed list has 1 entries)"})x");
}

TEST(Validate, BoundAgentRules) {
  Gateway gw;
  // The empty payload would fail validation with a 200 record, so this 400 shows the agent check
  // comes first.
  EXPECT_JSON_ANSWER(gw.post_json("/v1/actions/validate", R"({"agent_id":"8","action":"move","payload":{}})"), 400,
                     R"({"code":"INVALID_PAYLOAD","message":"request agent_id `8` does not match bound gateway agent `1`"})");
  // The id is compared as sent: the trailing space is neither trimmed nor dropped from the
  // message.
  EXPECT_JSON_ANSWER(gw.post_json("/v1/actions/validate", R"({"agent_id":"1 ","action":"move","payload":{}})"), 400,
                     R"({"code":"INVALID_PAYLOAD","message":"request agent_id `1 ` does not match bound gateway agent `1`"})");
  gw.world().agents.clear();
  // The agent must be found before the payload is judged, so the missing direction is not what
  // gets reported.
  EXPECT_JSON_ANSWER(gw.post_json("/v1/actions/validate", R"({"agent_id":"1","action":"move","payload":{}})"), 404,
                     R"({"code":"AGENT_NOT_FOUND","message":"agent not found: 1"})");

  Gateway unbound(Options().unbound());
  // Naming the __unbound__ id does not count as a match while no agent is bound.
  EXPECT_JSON_ANSWER(unbound.post_json("/v1/actions/validate", R"({"agent_id":"__unbound__","action":"move","payload":{}})"),
                     409,
                     R"({"code":"AGENT_UNBOUND","message":"validate requires a bound agent_id; register or set VORN_AGENT_ID"})");
}

}  // namespace
}  // namespace vorn::gateway::testing
