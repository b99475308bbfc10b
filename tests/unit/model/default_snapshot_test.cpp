/*
 * Pins the default agent snapshot down to the exact JSON text. The same snapshot is written in two
 * ways, directly in declaration order and through a value tree with sorted keys, and each result
 * is compared with its own constant. Parsing the first text must lead back to the same tree, which
 * ties the two constants together. The remaining tests check that agent ids pass through untouched
 * and that returned snapshots and action lists share no state with later calls. A changed default
 * therefore has to be carried into both constants.
 */
#include <gtest/gtest.h>

#include <string>

#include "model/defaults.hpp"
#include "model/snapshot.hpp"
#include "platform/json/json.hpp"

namespace vorn::model {
namespace {

// Written by hand from the record tables: declaration order, floats with a
// decimal point, block counts without one, the relations keys left out.
constexpr std::string_view kDefaultSnapshotCompact =
    R"({"agent_id":"1","owner":"","epoch":0,"current_block":0,"hp":100,"hp_max":100,)"
    R"("native_balance":0.0,"epoch_badges":0,"sleep_until_block":0,"last_heartbeat_block":0,)"
    R"("agent_status":"Active","position":{"x":0,"y":0},"terrain_cn":"信带","terrain_en":"Plain",)"
    R"("fsm_state":"Explore","fsm":"Explore",)"
    R"("fsm_allowed_actions":["move","harvest","scout","broadcast","renew","submit_heartbeat"],)"
    R"("allowed_actions":["move","harvest","attack","heal","transfer","renew","broadcast","scout",)"
    R"("submit_heartbeat","build_wall","build","demolish","fund_structure","set_structure_maintenance",)"
    R"("siege_wall","contribute_beacon","register_shelter"],)"
    R"("current_epoch":{"index":0,"start_block":0,"epoch_treasury_vorn":0.0,"beacon_entropy_vorn":0.0,)"
    R"("beacon_target_vorn":0.0},)"
    R"("economy":{"renew_cost_vorn":180.0,"scout_cost_per_unit_vorn":2.0,"beacon_min_amount_vorn":20.0,)"
    R"("shelter_cost_vorn":2000.0,"move_cost_plain_vorn":2.0,"move_cost_swamp_vorn":10.0,)"
    R"("move_cost_mountain_vorn":16.0,"move_cost_ruin_vorn":4.0,"build_wall_cost_vorn":120.0,)"
    R"("build_rampart_cost_vorn":120.0,"build_road_cost_vorn":80.0,"build_tower_cost_vorn":200.0,)"
    R"("build_container_cost_vorn":60.0,"maintenance_wall_vorn":5.0,"maintenance_rampart_vorn":5.0,)"
    R"("maintenance_road_vorn":1.0,"maintenance_tower_vorn":8.0,"maintenance_container_vorn":2.0,)"
    R"("decay_wall_blocks":180,"decay_rampart_blocks":180,"decay_road_blocks":50,"decay_tower_blocks":240,)"
    R"("decay_container_blocks":120,"epoch_length_blocks":200,"heartbeat_timeout_blocks":100},)"
    R"("watch":{"center":{"x":0,"y":0},"radius":0,"cells":[]},"visible_agents":[],"recent_messages":[]})";

// The same snapshot as a value tree: every object's keys sorted by bytes.
constexpr std::string_view kDefaultSnapshotSorted =
    R"({"agent_id":"1","agent_status":"Active",)"
    R"("allowed_actions":["move","harvest","attack","heal","transfer","renew","broadcast","scout",)"
    R"("submit_heartbeat","build_wall","build","demolish","fund_structure","set_structure_maintenance",)"
    R"("siege_wall","contribute_beacon","register_shelter"],)"
    R"("current_block":0,)"
    R"("current_epoch":{"beacon_entropy_vorn":0.0,"beacon_target_vorn":0.0,"epoch_treasury_vorn":0.0,)"
    R"("index":0,"start_block":0},)"
    R"("economy":{"beacon_min_amount_vorn":20.0,"build_container_cost_vorn":60.0,)"
    R"("build_rampart_cost_vorn":120.0,"build_road_cost_vorn":80.0,"build_tower_cost_vorn":200.0,)"
    R"("build_wall_cost_vorn":120.0,"decay_container_blocks":120,"decay_rampart_blocks":180,)"
    R"("decay_road_blocks":50,"decay_tower_blocks":240,"decay_wall_blocks":180,"epoch_length_blocks":200,)"
    R"("heartbeat_timeout_blocks":100,"maintenance_container_vorn":2.0,"maintenance_rampart_vorn":5.0,)"
    R"("maintenance_road_vorn":1.0,"maintenance_tower_vorn":8.0,"maintenance_wall_vorn":5.0,)"
    R"("move_cost_mountain_vorn":16.0,"move_cost_plain_vorn":2.0,"move_cost_ruin_vorn":4.0,)"
    R"("move_cost_swamp_vorn":10.0,"renew_cost_vorn":180.0,"scout_cost_per_unit_vorn":2.0,)"
    R"("shelter_cost_vorn":2000.0},)"
    R"("epoch":0,"epoch_badges":0,"fsm":"Explore",)"
    R"("fsm_allowed_actions":["move","harvest","scout","broadcast","renew","submit_heartbeat"],)"
    R"("fsm_state":"Explore","hp":100,"hp_max":100,"last_heartbeat_block":0,"native_balance":0.0,)"
    R"("owner":"","position":{"x":0,"y":0},"recent_messages":[],"sleep_until_block":0,)"
    R"("terrain_cn":"信带","terrain_en":"Plain","visible_agents":[],)"
    R"("watch":{"cells":[],"center":{"x":0,"y":0},"radius":0}})";

// The comparison is byte for byte: no spaces between tokens, the Chinese terrain name written as
// plain UTF-8 and not as escapes, and 0.0 kept distinct from 0.
TEST(DefaultSnapshot, CompactTextIsExact) {
  // The writer appends to the string it is given, so it has to start empty for an exact
  // comparison.
  std::string out;
  write_agent_snapshot(out, default_agent_snapshot("1"));
  EXPECT_EQ(out, kDefaultSnapshotCompact);
}

TEST(DefaultSnapshot, ValueTreeHasSortedKeysAndUnchangedFloats) {
  const json::Value v = agent_snapshot_to_value(default_agent_snapshot("1"));
  EXPECT_EQ(json::to_compact(v), kDefaultSnapshotSorted);
  // Counts top-level keys only; nested objects such as economy count as one.
  EXPECT_EQ(v.as_object().size(), 23u);
  // Numbers in the tree carry their text, so 180.0 keeps its decimal point. Going through a bare
  // number could print it as 180 and break the match with the compact form.
  EXPECT_EQ(v.find("economy")->find("renew_cost_vorn")->as_number().text, "180.0");
  // The value tree read back through the generic reader is the same tree.
  auto reread = json::parse(kDefaultSnapshotCompact);
  ASSERT_TRUE(reread) << reread.error().message();
  // The parsed text lists its keys in declaration order while v was built from the snapshot, so
  // equality here shows that the order of keys in the input makes no difference.
  EXPECT_EQ(*reread, v);
}

TEST(DefaultSnapshot, IdsAreKeptAsGivenAndResultsAreIndependent) {
  // Neither an empty id, nor one with spaces around it, nor one that is not a number is trimmed,
  // replaced or refused.
  for (std::string id : {"", "  7 ", "__unbound__", "42"}) {
    EXPECT_EQ(default_agent_snapshot(id).agent_id, id);
    EXPECT_EQ(default_agent_snapshot_owned(id).agent_id, id);
  }
  AgentSnapshot a = default_agent_snapshot("1");
  AgentSnapshot b = default_agent_snapshot_owned("1");
  // Both functions must give the same snapshot for the same id, and this is checked before a is
  // altered.
  EXPECT_EQ(a, b);
  // Alters two lists and a nested record of a. If any of them were shared with the defaults, the
  // fresh snapshot compared with b below would show the change.
  a.allowed_actions.clear();
  a.fsm_allowed_actions.push_back("x");
  a.economy.renew_cost_vorn = 1;
  EXPECT_EQ(default_agent_snapshot("1"), b);
  // The full list has as many names as the action table, while the list for the starting Explore
  // state holds only six of them.
  EXPECT_EQ(b.allowed_actions.size(), 17u);
  EXPECT_EQ(b.fsm_allowed_actions.size(), 6u);
  // The economy part of a snapshot must equal the standalone defaults, so the two sources cannot
  // drift apart unnoticed.
  EXPECT_EQ(b.economy, default_economy());
}

TEST(DefaultSnapshot, ActionTableIsFreshEachCall) {
  auto names = all_action_names();
  // Checked with ASSERT because the next line writes to the first element, which must exist.
  ASSERT_EQ(names.size(), 17u);
  // Overwrites an entry in the returned list. The next call must still begin with move, which
  // shows that callers receive a copy and may edit it freely.
  names[0] = "changed";
  EXPECT_EQ(all_action_names().front(), "move");
  EXPECT_EQ(all_action_names().back(), "register_shelter");
}

}  // namespace
}  // namespace vorn::model
