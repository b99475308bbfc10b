#pragma once
// The behaviour state of an agent, derived from what its snapshot shows, the
// terrain labels of its cell, and the actions each state suggests. All of
// these are pure functions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/snapshot.hpp"
#include "model/world.hpp"

namespace vorn::model {

struct FsmThresholds {
  std::uint64_t critical_balance = 150;  // whole tokens
  std::uint64_t recover_balance = 200;
  std::uint64_t scout_balance = 80;
  std::uint32_t critical_hp = 30;
  std::uint32_t recover_hp = 72;
  std::uint32_t encounter_distance = 2;  // cells
};

struct TerrainLabels {
  std::string cn;
  std::string en;
  bool operator==(const TerrainLabels&) const = default;
};

// The Chinese label and English name of a terrain name, after trimming
// Unicode white space; anything but the five names is "未知"/"Unknown".
TerrainLabels terrain_labels(std::string_view terrain);

// `balance` is in whole tokens (rounded down); `own_cell_agents` counts the
// agent itself; `previous` is the state derived last time for this agent.
FsmState derive_fsm_state(std::string_view terrain, const WorldWatch& watch, std::uint32_t hp, std::uint32_t hp_max,
                          std::uint64_t balance, std::span<const WorldMessage> messages, std::uint64_t own_cell_agents,
                          std::optional<FsmState> previous, const FsmThresholds& limits);

// "[ALLY]", "[TRUCE]", "[NEGOTIATE]" in any ASCII case, or 结盟, 议和, 应和.
bool has_diplomacy_message(std::span<const WorldMessage> messages);

bool should_scout(std::span<const CellInfo> cells, std::uint64_t balance, std::uint32_t hp, std::uint32_t hp_max,
                  std::uint64_t min_balance, std::uint32_t min_hp);

// A fresh copy of the state's base action list.
std::vector<std::string> fsm_allowed_actions(FsmState state);

}  // namespace vorn::model
