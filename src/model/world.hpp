#pragma once
// The world as the gateway reports it: a cell and its structure, a square of
// cells around a centre, the current epoch and the game's costs. Each record
// has a compact writer (keys in declaration order) and a value builder (keys
// sorted once the tree is written).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace vorn::model {

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Position&) const = default;
};

struct StructureSummary {
  std::string kind;  // "StructureKind::Wall", with the type name in front
  std::string owner;
  bool maintenance_active = false;
  std::optional<std::uint64_t> unpaid_since_block;  // written null when absent
  std::uint64_t last_maintenance_settled_block = 0;
  bool operator==(const StructureSummary&) const = default;
};

struct CellInfo {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::string terrain;                 // bare name: "Plain", or "Unknown"
  std::vector<std::string> occupants;  // empty, or one "count:N"
  double debris_vorn = 0.0;
  std::uint64_t last_harvest_block = 0;
  std::optional<StructureSummary> structure;  // key left out when absent
  bool operator==(const CellInfo&) const = default;
};

struct WorldWatch {
  Position center;
  std::uint32_t radius = 0;
  std::vector<CellInfo> cells;
  bool operator==(const WorldWatch&) const = default;
};

struct EpochSummary {
  std::uint64_t index = 0;
  std::uint64_t start_block = 0;
  double epoch_treasury_vorn = 0.0;
  double beacon_entropy_vorn = 0.0;
  double beacon_target_vorn = 0.0;
  bool operator==(const EpochSummary&) const = default;
};

// Whole-token amounts first, then block counts; there is no move cost on a Well.
struct EconomySummary {
  double renew_cost_vorn = 0.0;
  double scout_cost_per_unit_vorn = 0.0;
  double beacon_min_amount_vorn = 0.0;
  double shelter_cost_vorn = 0.0;
  double move_cost_plain_vorn = 0.0;
  double move_cost_swamp_vorn = 0.0;
  double move_cost_mountain_vorn = 0.0;
  double move_cost_ruin_vorn = 0.0;
  double build_wall_cost_vorn = 0.0;
  double build_rampart_cost_vorn = 0.0;
  double build_road_cost_vorn = 0.0;
  double build_tower_cost_vorn = 0.0;
  double build_container_cost_vorn = 0.0;
  double maintenance_wall_vorn = 0.0;
  double maintenance_rampart_vorn = 0.0;
  double maintenance_road_vorn = 0.0;
  double maintenance_tower_vorn = 0.0;
  double maintenance_container_vorn = 0.0;
  std::uint64_t decay_wall_blocks = 0;
  std::uint64_t decay_rampart_blocks = 0;
  std::uint64_t decay_road_blocks = 0;
  std::uint64_t decay_tower_blocks = 0;
  std::uint64_t decay_container_blocks = 0;
  std::uint64_t epoch_length_blocks = 0;
  std::uint64_t heartbeat_timeout_blocks = 0;
  bool operator==(const EconomySummary&) const = default;
};

void write_position(std::string& out, const Position& p);
json::Value position_to_value(const Position& p);

void write_structure_summary(std::string& out, const StructureSummary& s);
json::Value structure_summary_to_value(const StructureSummary& s);

void write_cell_info(std::string& out, const CellInfo& c);
json::Value cell_info_to_value(const CellInfo& c);
json::Value cells_to_json_array(std::span<const CellInfo> cells);

void write_world_watch(std::string& out, const WorldWatch& w);
json::Value world_watch_to_value(const WorldWatch& w);

void write_epoch_summary(std::string& out, const EpochSummary& e);
json::Value epoch_summary_to_value(const EpochSummary& e);

void write_economy_summary(std::string& out, const EconomySummary& e);
json::Value economy_summary_to_value(const EconomySummary& e);

}  // namespace vorn::model
