/*
 * Fills an economy, an action list and an agent snapshot with fixed values. default_agent_snapshot
 * copies the id and hands over to the owning form, which takes its terrain labels and state
 * actions from the fsm functions and the rest from the other two builders.
 */
#include "model/defaults.hpp"

#include "model/fsm.hpp"

namespace vorn::model {

EconomySummary default_economy() {
  EconomySummary e;
  e.renew_cost_vorn = 180.0;
  e.scout_cost_per_unit_vorn = 2.0;
  e.beacon_min_amount_vorn = 20.0;
  e.shelter_cost_vorn = 2000.0;
  e.move_cost_plain_vorn = 2.0;
  e.move_cost_swamp_vorn = 10.0;
  e.move_cost_mountain_vorn = 16.0;
  e.move_cost_ruin_vorn = 4.0;
  e.build_wall_cost_vorn = 120.0;
  e.build_rampart_cost_vorn = 120.0;
  e.build_road_cost_vorn = 80.0;
  e.build_tower_cost_vorn = 200.0;
  e.build_container_cost_vorn = 60.0;
  e.maintenance_wall_vorn = 5.0;
  e.maintenance_rampart_vorn = 5.0;
  e.maintenance_road_vorn = 1.0;
  e.maintenance_tower_vorn = 8.0;
  e.maintenance_container_vorn = 2.0;
  e.decay_wall_blocks = 180;
  e.decay_rampart_blocks = 180;
  e.decay_road_blocks = 50;
  e.decay_tower_blocks = 240;
  e.decay_container_blocks = 120;
  e.epoch_length_blocks = 200;
  e.heartbeat_timeout_blocks = 100;
  return e;
}

std::vector<std::string> all_action_names() {
  return {
      "move",
      "harvest",
      "attack",
      "heal",
      "transfer",
      "renew",
      "broadcast",
      "scout",
      "submit_heartbeat",
      "build_wall",
      "build",
      "demolish",
      "fund_structure",
      "set_structure_maintenance",
      "siege_wall",
      "contribute_beacon",
      "register_shelter",
  };
}

AgentSnapshot default_agent_snapshot_owned(std::string agent_id) {
  AgentSnapshot s;
  s.agent_id = std::move(agent_id);
  s.hp = 100;
  s.hp_max = 100;
  s.agent_status = "Active";
  TerrainLabels labels = terrain_labels("Plain");
  s.terrain_cn = std::move(labels.cn);
  s.terrain_en = std::move(labels.en);
  s.fsm = FsmState::Explore;
  // Derived from s.fsm, so the enum has to be set first; the two must name the same state.
  s.fsm_state = fsm_state_text(s.fsm);
  s.fsm_allowed_actions = fsm_allowed_actions(FsmState::Explore);
  // fsm_allowed_actions lists no heartbeat for any state, so it is added here: Explore's five
  // actions become six.
  s.fsm_allowed_actions.emplace_back("submit_heartbeat");
  // The full table, not just the six actions of the state above.
  s.allowed_actions = all_action_names();
  s.economy = default_economy();
  return s;
}

AgentSnapshot default_agent_snapshot(std::string_view agent_id) {
  return default_agent_snapshot_owned(std::string(agent_id));
}

}  // namespace vorn::model
