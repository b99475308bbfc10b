/*
 * Derives an agent's state from terrain, health, balance, neighbours and messages, and maps each
 * state to its actions. derive_fsm_state returns at the first condition that holds, so the order
 * of its tests is the priority of the states. It keeps nothing between calls: the caller hands
 * back the previous state, which lets recovery last over several turns.
 */
#include "model/fsm.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/utf8.hpp"

namespace vorn::model {

namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Widened to 64 bits so the product cannot wrap: 3,000,000,000 * 2 gives the 32-bit maximum, where
// a wrapped 1,705,032,704 could pass for low health.
std::uint32_t saturating_mul(std::uint32_t a, std::uint32_t k) {
  const std::uint64_t p = static_cast<std::uint64_t>(a) * k;
  return p > kU32Max ? kU32Max : static_cast<std::uint32_t>(p);
}

std::uint32_t abs_diff(std::int32_t a, std::int32_t b) {
  const std::int64_t d = static_cast<std::int64_t>(a) - b;
  return static_cast<std::uint32_t>(d < 0 ? -d : d);
}

struct TerrainLabel {
  std::string_view en;
  std::string_view cn;
};

constexpr std::array<TerrainLabel, 5> kTerrainLabels = {{
    {"Plain", "信带"},
    {"Swamp", "泥域"},
    {"Mountain", "陡域"},
    {"Well", "脉井"},
    {"Ruin", "旧壳"},
}};

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

bool is_diplomacy(std::string_view content) {
  std::string upper(content);
  // Folds ASCII letters only, so "[ally]" matches; the bytes of multi-byte characters are 0x80 or
  // above and stay as they are.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return contains(upper, "[ALLY]") || contains(upper, "[TRUCE]") || contains(upper, "[NEGOTIATE]") ||
         contains(content, "结盟") || contains(content, "议和") || contains(content, "应和");
}

}  // namespace

TerrainLabels terrain_labels(std::string_view terrain) {
  const std::string_view name = utf8::trim_white_space(terrain);
  for (const auto& t : kTerrainLabels) {
    if (t.en == name) return TerrainLabels{std::string(t.cn), std::string(t.en)};
  }
  return TerrainLabels{"未知", "Unknown"};
}

bool has_diplomacy_message(std::span<const WorldMessage> messages) {
  return std::any_of(messages.begin(), messages.end(), [](const WorldMessage& m) { return is_diplomacy(m.content); });
}

bool should_scout(std::span<const CellInfo> cells, std::uint64_t balance, std::uint32_t hp, std::uint32_t hp_max,
                  std::uint64_t min_balance, std::uint32_t min_hp) {
  if (balance < min_balance) return false;
  if (hp < min_hp) return false;
  // Health must be at least half: 50 of 100 passes, 49 gives 98 < 100 and fails.
  if (saturating_mul(hp, 2) < hp_max) return false;
  return std::none_of(cells.begin(), cells.end(), [](const CellInfo& c) { return c.terrain == "Well"; });
}

FsmState derive_fsm_state(std::string_view terrain, const WorldWatch& watch, std::uint32_t hp, std::uint32_t hp_max,
                          std::uint64_t balance, std::span<const WorldMessage> messages, std::uint64_t own_cell_agents,
                          std::optional<FsmState> previous, const FsmThresholds& limits) {
  const std::uint32_t max_hp = std::max<std::uint32_t>(hp_max, 1);

  // Comes before the health test, so even an agent at 1 hp is InRuin here. The match is exact,
  // while terrain_labels trims first.
  if (terrain == "Ruin") return FsmState::InRuin;

  // With limits of 0, hp of 0 or 1 is still Critical, and so is a quarter or less: 25 of 100, but
  // not 26 (104 > 100).
  if (balance < limits.critical_balance || hp < 2 || hp <= std::max<std::uint32_t>(limits.critical_hp, 1) ||
      saturating_mul(hp, 4) <= max_hp) {
    return FsmState::Critical;
  }

  // Hysteresis: once Critical, an agent stays in Recover until it is clear
  // of every recovery limit.
  if (previous == FsmState::Critical || previous == FsmState::Recover) {
    // An agent that fell to 25 of 100 stays in Recover at 49 and can leave at 50, if balance and
    // recover_hp allow it.
    if (balance < limits.recover_balance || hp < std::max<std::uint32_t>(limits.recover_hp, 1) ||
        saturating_mul(hp, 2) < max_hp) {
      return FsmState::Recover;
    }
  }

  if (own_cell_agents > 1) return FsmState::Combat;

  std::uint32_t nearest = kU32Max;
  for (const auto& cell : watch.cells) {
    if (cell.occupants.empty()) continue;
    // Saturating, so coordinates far apart never wrap around to a near cell.
    const std::uint32_t dx = abs_diff(cell.x, watch.center.x);
    const std::uint32_t dy = abs_diff(cell.y, watch.center.y);
    const std::uint32_t d = dx > kU32Max - dy ? kU32Max : dx + dy;
    // Distance 0 is the centre cell itself, whose occupants are judged by own_cell_agents above.
    if (d == 0) continue;
    nearest = std::min(nearest, d);
  }
  // Only distance 1 gets here, a cell sharing an edge; a diagonal one has 1 + 1 = 2 and falls to
  // the Encounter test.
  if (nearest < 2) return FsmState::Combat;
  if (nearest <= limits.encounter_distance) return FsmState::Encounter;

  if (has_diplomacy_message(messages)) return FsmState::Negotiate;

  if (should_scout(watch.cells, balance, hp, max_hp, limits.scout_balance, limits.recover_hp)) return FsmState::Scout;

  return FsmState::Explore;
}

std::vector<std::string> fsm_allowed_actions(FsmState state) {
  switch (state) {
    case FsmState::Explore:
      return {"move", "harvest", "scout", "broadcast", "renew"};
    case FsmState::InRuin:
    case FsmState::Combat:
      return {"attack", "heal", "move", "broadcast", "transfer"};
    case FsmState::Encounter:
      return {"broadcast", "move", "heal", "attack", "transfer", "renew"};
    case FsmState::Critical:
    case FsmState::Recover:
      return {"harvest", "move", "heal", "broadcast", "renew"};
    case FsmState::Negotiate:
      return {"broadcast", "transfer", "heal", "move"};
    case FsmState::Scout:
      return {"scout", "move", "harvest", "broadcast"};
  }
  // Reached only by a value outside the enum, which then gets no actions.
  return {};
}

}  // namespace vorn::model
