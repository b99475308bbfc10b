/*
 * Turns one snapshot into at most one action by running through a fixed ladder of rules and
 * returning at the first that applies. The small builders at the top shape payloads, the filters
 * pick visible agents, and npc_policy_step puts them in order. Nearly every rule also requires its
 * action to be in the chosen list, so a missing action drops control to the next rule. No state is
 * kept between calls apart from the generator passed in, so the same snapshot, flag and generator
 * state give the same action.
 */
#include "control/autopilot_npc.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>

namespace vorn::control {

namespace {

constexpr std::array<std::string_view, 4> kDirections = {"north", "south", "east", "west"};

ChosenAction bare(std::string_view action) { return ChosenAction{std::string(action), json::object()}; }

ChosenAction move_toward(std::string_view direction) {
  ChosenAction a = bare("move");
  a.payload.set("direction", direction);
  return a;
}

ChosenAction scout_at(std::int32_t x, std::int32_t y) {
  ChosenAction a = bare("scout");
  a.payload.set("x", x);
  a.payload.set("y", y);
  return a;
}

ChosenAction targeting(std::string_view action, std::uint64_t target) {
  ChosenAction a = bare(action);
  a.payload.set("targetId", target);
  return a;
}

// Distances are exact in 64 bits, so coordinates near the ends of the 32-bit
// range never wrap into a false nearness.
std::int64_t distance(const model::CellInfo& cell, const model::Position& p) {
  return std::llabs(std::int64_t{cell.x} - p.x) + std::llabs(std::int64_t{cell.y} - p.y);
}

// A relation, when present, outranks the comparison of owners: an agent with a relation other than
// Allied is unfriendly even if the owner strings match. Owners are compared only when no relation
// is given.
bool friendly(const model::VisibleAgent& v, const model::AgentSnapshot& s) {
  if (v.same_owner) return true;
  if (v.relation) return *v.relation == model::Relation::Allied;
  return v.owner == s.owner;
}

// The first of the agents with the lowest hp.
const model::VisibleAgent* weakest(const std::vector<const model::VisibleAgent*>& agents) {
  const model::VisibleAgent* best = nullptr;
  for (const model::VisibleAgent* v : agents) {
    // The strict comparison keeps the earlier agent on equal hp, so the choice follows visible
    // order. An empty list gives null.
    if (best == nullptr || v->hp < best->hp) best = v;
  }
  return best;
}

// hp × a < hp_max × b, both products exact.
bool hp_below_fraction(const model::AgentSnapshot& s, std::uint64_t a, std::uint64_t b) {
  // Cross-multiplying avoids the rounding of a division. With a = 10 and b = 3 the limit is 30%:
  // of 100 hp, 29 passes (290 < 300) and 30 does not.
  return std::uint64_t{s.hp} * a < std::uint64_t{s.hp_max} * b;
}

}  // namespace

const std::vector<std::string>& policy_action_list(const model::AgentSnapshot& snapshot, bool use_fsm_allowed) {
  return use_fsm_allowed ? snapshot.fsm_allowed_actions : snapshot.allowed_actions;
}

bool is_listed(const std::vector<std::string>& list, std::string_view action) {
  return std::find(list.begin(), list.end(), action) != list.end();
}

// The pointers lead into snapshot.visible_agents, so they hold only while the snapshot lives and
// that vector is unchanged.
std::vector<const model::VisibleAgent*> heal_targets(const model::AgentSnapshot& snapshot) {
  std::vector<const model::VisibleAgent*> out;
  for (const model::VisibleAgent& v : snapshot.visible_agents) {
    if (v.agent_id != snapshot.agent_id && v.hp < v.hp_max && friendly(v, snapshot)) out.push_back(&v);
  }
  return out;
}

std::vector<const model::VisibleAgent*> hostile_agents(const model::AgentSnapshot& snapshot) {
  std::vector<const model::VisibleAgent*> out;
  for (const model::VisibleAgent& v : snapshot.visible_agents) {
    if (v.agent_id != snapshot.agent_id && !v.same_owner && !friendly(v, snapshot)) out.push_back(&v);
  }
  return out;
}

std::optional<std::uint64_t> parse_target_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Checked after the sign is removed, so a lone "+" is rejected as well as an empty text.
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. For v = 1844674407370955161 a last digit of 5
    // just fits, giving the 64-bit maximum, while 6 lowers the limit to 1844674407370955160 and is
    // rejected.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

int terrain_rank(std::string_view terrain) {
  constexpr std::array<std::string_view, 5> words = {"Well", "Plain", "Ruin", "Swamp", "Mountain"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    // The order of the words decides, not their place in the text: a terrain naming both Swamp and
    // Well ranks 0.
    if (terrain.find(words[i]) != std::string_view::npos) return static_cast<int>(i);
  }
  return 5;
}

bool heartbeat_due(const model::AgentSnapshot& s) {
  // The subtraction is unsigned, so a heartbeat block ahead of the current one must be caught
  // first or it would wrap to a huge elapsed time.
  const std::uint64_t elapsed =
      s.current_block > s.last_heartbeat_block ? s.current_block - s.last_heartbeat_block : 0;
  const unsigned __int128 timeout = std::max<std::uint64_t>(s.economy.heartbeat_timeout_blocks, 1);
  // The 128-bit product keeps a very large timeout from overflowing before the division. A timeout
  // of 100 gives 75; a timeout of 1 rounds down to 0, which makes the heartbeat due at once.
  const auto threshold = static_cast<std::uint64_t>(timeout * 3 / 4);
  return elapsed >= threshold;
}

ChosenAction random_move(ChaCha12Rng& rng) { return move_toward(kDirections[rng.uniform_below(4)]); }

// The order of the rules is the priority, so moving one changes behaviour. None means no action
// this time.
std::optional<ChosenAction> npc_policy_step(const model::AgentSnapshot& s, bool use_fsm_allowed, ChaCha12Rng& rng) {
  const std::vector<std::string>& list = policy_action_list(s, use_fsm_allowed);
  auto listed = [&](std::string_view a) { return is_listed(list, a); };

  // A sleeping agent does nothing, not even a heartbeat, until the current block reaches
  // sleep_until_block.
  if (s.current_block < s.sleep_until_block) return std::nullopt;
  if (heartbeat_due(s) && listed("submit_heartbeat")) return bare("submit_heartbeat");

  const double renew = s.economy.renew_cost_vorn;
  // Renewal needs hp under 30% and a balance of one and a half times the cost: a cost of 10 asks
  // for at least 15. A cost of zero or less turns the rule off.
  if (renew > 0 && s.native_balance >= 1.5 * renew && s.hp_max != 0 && hp_below_fraction(s, 10, 3) &&
      listed("renew")) {
    return bare("renew");
  }

  const auto hostile = hostile_agents(s);
  // The limit for fleeing is 40%, above that for renewal, so an agent under 30% that cannot renew
  // still flees here.
  if (!hostile.empty() && s.hp_max != 0 && hp_below_fraction(s, 10, 4) && listed("move")) return random_move(rng);

  if (listed("heal")) {
    if (const model::VisibleAgent* friend_agent = weakest(heal_targets(s))) {
      // An id that does not parse yields no heal, and the rules below get their turn.
      if (auto id = parse_target_id(friend_agent->agent_id)) return targeting("heal", *id);
    }
  }
  if (!hostile.empty() && listed("attack")) {
    if (auto id = parse_target_id(weakest(hostile)->agent_id)) return targeting("attack", *id);
  }

  if (s.terrain_en.find("Well") != std::string::npos && listed("harvest")) return bare("harvest");

  const model::CellInfo* best = nullptr;
  int best_rank = 0;
  std::int64_t best_distance = 0;
  for (const model::CellInfo& cell : s.watch.cells) {
    const std::int64_t d = distance(cell, s.position);
    // The agent's own cell is no destination. Skipping it also ensures that dx and dy below are
    // not both zero.
    if (d == 0) continue;
    const int rank = terrain_rank(cell.terrain);
    // Rank comes first and distance only breaks ties, so a far Plain beats a near Ruin. On a full
    // tie the earlier cell stays.
    if (best == nullptr || rank < best_rank || (rank == best_rank && d < best_distance)) {
      best = &cell;
      best_rank = rank;
      best_distance = d;
    }
  }

  // Ranks 0 to 2 are Well, Plain and Ruin; anything worse is not worth walking to.
  if (best != nullptr && best_rank < 3) {
    if (list.empty()) return std::nullopt;
    if (listed("move")) {
      const std::int64_t dy = std::int64_t{best->y} - s.position.y;
      const std::int64_t dx = std::int64_t{best->x} - s.position.x;
      std::vector<std::string_view> toward;
      if (dy > 0) toward.push_back("north");
      if (dy < 0) toward.push_back("south");
      if (dx > 0) toward.push_back("east");
      if (dx < 0) toward.push_back("west");
      if (toward.empty()) return random_move(rng);
      // A diagonal goal leaves two directions to draw from, so dx = 3, dy = -2 gives south or east
      // with equal chance. A single direction uses up no random word.
      return move_toward(toward[rng.uniform_below(static_cast<std::uint32_t>(toward.size()))]);
    }
    if (listed("scout")) return scout_at(best->x, best->y);
  }

  if (list.empty()) return std::nullopt;
  if (listed("harvest")) return bare("harvest");
  if (listed("move")) return random_move(rng);
  if (listed("scout")) {
    model::Position target = s.position;
    std::int64_t farthest = -1;
    for (const model::CellInfo& cell : s.watch.cells) {
      const std::int64_t d = distance(cell, s.position);
      // Accepting equality picks the last of the farthest cells. Starting from -1 lets the first
      // cell in, and with no cells the agent's own position is scouted.
      if (d >= farthest) {
        farthest = d;
        target = {cell.x, cell.y};
      }
    }
    return scout_at(target.x, target.y);
  }
  return std::nullopt;
}

}  // namespace vorn::control
