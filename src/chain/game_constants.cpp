/*
 * Walks a fixed table of pallet constants, reads each one from the metadata into a slot of a
 * 128-bit array, then converts the slots into the fields of the economy record. Token amounts
 * become doubles in whole tokens and block counts become 64-bit integers. The table and the
 * conversion are tied only by slot number, so a row that moves must move in both. No field is
 * filled before the loop has finished, so an early return cannot mix chain values with defaults.
 */
#include "chain/game_constants.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "chain/storage_access.hpp"
#include "model/defaults.hpp"

namespace vorn::chain {

namespace {

// Picks the reader for a row; the block reader also needs the runtime kind.
enum class Kind { U128, Block };

struct Read {
  std::string_view pallet;
  std::array<std::string_view, 2> names;  // the second may be empty
  Kind kind;
};

// Table order is read order; index i feeds the economy as mapped below.
constexpr std::array<Read, 26> kReads = {{
    {"Agent", {"RenewCost", ""}, Kind::U128},
    {"Action", {"ScoutCostPerUnit", "ActionScoutCostPerUnit"}, Kind::U128},
    {"Epoch", {"BeaconTarget", ""}, Kind::U128},
    {"Epoch", {"BeaconMinAmount", ""}, Kind::U128},
    {"Epoch", {"ShelterCost", ""}, Kind::U128},
    {"Epoch", {"EpochLength", ""}, Kind::Block},
    {"Action", {"HeartbeatTimeout", "ActionHeartbeatTimeout"}, Kind::Block},
    {"Action", {"ActionMoveCostBase", "MoveCostBase"}, Kind::U128},
    {"Action", {"SwampMultiplier", "ActionSwampMultiplier"}, Kind::U128},
    {"Action", {"MountainMultiplier", "ActionMountainMultiplier"}, Kind::U128},
    {"Action", {"RuinMultiplier", "ActionRuinMultiplier"}, Kind::U128},
    {"Action", {"BuildWallCost", "ActionBuildWallCost"}, Kind::U128},
    {"Action", {"BuildRampartCost", "ActionBuildRampartCost"}, Kind::U128},
    {"Action", {"BuildRoadCost", "ActionBuildRoadCost"}, Kind::U128},
    {"Action", {"BuildTowerCost", "ActionBuildTowerCost"}, Kind::U128},
    {"Action", {"BuildContainerCost", "ActionBuildContainerCost"}, Kind::U128},
    {"Action", {"WallMaintenanceCostPerBlock", "ActionWallMaintenanceCostPerBlock"}, Kind::U128},
    {"Action", {"RampartMaintenanceCostPerBlock", "ActionRampartMaintenanceCostPerBlock"}, Kind::U128},
    {"Action", {"RoadMaintenanceCostPerBlock", "ActionRoadMaintenanceCostPerBlock"}, Kind::U128},
    {"Action", {"TowerMaintenanceCostPerBlock", "ActionTowerMaintenanceCostPerBlock"}, Kind::U128},
    {"Action", {"ContainerMaintenanceCostPerBlock", "ActionContainerMaintenanceCostPerBlock"}, Kind::U128},
    {"Action", {"WallDecayGraceBlocks", "ActionWallDecayGraceBlocks"}, Kind::Block},
    {"Action", {"RampartDecayGraceBlocks", "ActionRampartDecayGraceBlocks"}, Kind::Block},
    {"Action", {"RoadDecayGraceBlocks", "ActionRoadDecayGraceBlocks"}, Kind::Block},
    {"Action", {"TowerDecayGraceBlocks", "ActionTowerDecayGraceBlocks"}, Kind::Block},
    {"Action", {"ContainerDecayGraceBlocks", "ActionContainerDecayGraceBlocks"}, Kind::Block},
}};

// One token is 1e18 base units, so 1500000000000000000 gives 1.5. A double keeps about 16 digits,
// so the result is rounded and does not suit exact accounting.
double whole_tokens(u128 base_units) { return static_cast<double>(base_units) / 1e18; }

}  // namespace

namespace {

// The builtin returns true on overflow, and the wrapped product left in out is then ignored in
// favour of the largest u128.
u128 saturating_mul(u128 a, u128 b) {
  u128 out = 0;
  return __builtin_mul_overflow(a, b, &out) ? ~u128{0} : out;
}

// Builds text such as "Action.ScoutCostPerUnit or Action.ActionScoutCostPerUnit: " followed by the
// error chain, so the reader sees each name that was accepted.
std::string describe(const Read& r, std::span<const std::string_view> names, const Error& e) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += " or ";
    out += r.pallet;
    out += '.';
    out += name;
  }
  out += ": ";
  out += e.chain();
  return out;
}

}  // namespace

GameConstants derive_game_constants(const metadata::Metadata* anchored, RuntimeKind kind, std::string* failure) {
  if (anchored == nullptr) return model::default_economy();
  // Must be as long as kReads: the loop is bounded by the table and writes v[i].
  std::array<u128, 26> v{};
  for (std::size_t i = 0; i < kReads.size(); ++i) {
    const Read& r = kReads[i];
    // Drops an empty second name, so it is neither looked up nor printed by describe. The span
    // points into the static table.
    std::span<const std::string_view> names(r.names.data(), r.names[1].empty() ? 1 : 2);
    if (r.kind == Kind::U128) {
      auto got = read_u128_constant(*anchored, r.pallet, names);
      if (!got) {
        // The first failure ends the loop, so only the earliest bad row in table order is
        // reported.
        if (failure != nullptr) *failure = describe(r, names, got.error());
        return model::default_economy();
      }
      v[i] = *got;
    } else {
      auto got = read_block_constant(*anchored, kind, r.pallet, names);
      if (!got) {
        if (failure != nullptr) *failure = describe(r, names, got.error());
        return model::default_economy();
      }
      v[i] = *got;
    }
  }
  // Kept in base units because the terrain products are formed before scaling to tokens.
  const u128 move_base = v[7];
  GameConstants c;
  c.renew_cost_vorn = whole_tokens(v[0]);
  c.scout_cost_per_unit_vorn = whole_tokens(v[1]);
  // v[2], the beacon target, only has to be readable.
  c.beacon_min_amount_vorn = whole_tokens(v[3]);
  c.shelter_cost_vorn = whole_tokens(v[4]);
  c.epoch_length_blocks = static_cast<std::uint64_t>(v[5]);
  c.heartbeat_timeout_blocks = static_cast<std::uint64_t>(v[6]);
  c.move_cost_plain_vorn = whole_tokens(move_base);
  // A product beyond 128 bits is far beyond any real cost: it saturates
  // rather than wrapping to a small one.
  c.move_cost_swamp_vorn = whole_tokens(saturating_mul(move_base, v[8]));
  // The multiplier is a plain factor, not a token amount: a base of 2e17 and a multiplier of 3
  // give 6e17, or 0.6 tokens.
  c.move_cost_mountain_vorn = whole_tokens(saturating_mul(move_base, v[9]));
  c.move_cost_ruin_vorn = whole_tokens(saturating_mul(move_base, v[10]));
  // Slots 11 to 15 run wall, rampart, road, tower, container, and the maintenance and decay groups
  // repeat that order five slots apart: tower is 14, 19 and 24.
  c.build_wall_cost_vorn = whole_tokens(v[11]);
  c.build_rampart_cost_vorn = whole_tokens(v[12]);
  c.build_road_cost_vorn = whole_tokens(v[13]);
  c.build_tower_cost_vorn = whole_tokens(v[14]);
  c.build_container_cost_vorn = whole_tokens(v[15]);
  c.maintenance_wall_vorn = whole_tokens(v[16]);
  c.maintenance_rampart_vorn = whole_tokens(v[17]);
  c.maintenance_road_vorn = whole_tokens(v[18]);
  c.maintenance_tower_vorn = whole_tokens(v[19]);
  c.maintenance_container_vorn = whole_tokens(v[20]);
  c.decay_wall_blocks = static_cast<std::uint64_t>(v[21]);
  c.decay_rampart_blocks = static_cast<std::uint64_t>(v[22]);
  c.decay_road_blocks = static_cast<std::uint64_t>(v[23]);
  c.decay_tower_blocks = static_cast<std::uint64_t>(v[24]);
  c.decay_container_blocks = static_cast<std::uint64_t>(v[25]);
  return c;
}

}  // namespace vorn::chain
