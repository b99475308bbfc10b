#pragma once
// The NPC policy: the autopilot's default way of playing. A pure decision on
// one snapshot: keep alive (heartbeat, renew), flee when hurt among
// unfriendly agents, heal a wounded friend, attack, harvest on a Well, walk
// toward the best terrain in sight, scout.

#include <optional>
#include <string>
#include <vector>

#include "control/chacha12.hpp"
#include "model/snapshot.hpp"
#include "platform/json/json.hpp"

namespace vorn::control {

struct ChosenAction {
  std::string action;
  json::Value payload;  // always an object
  bool operator==(const ChosenAction&) const = default;
};

// The list a policy chooses from: fsm_allowed_actions or allowed_actions.
const std::vector<std::string>& policy_action_list(const model::AgentSnapshot& snapshot, bool use_fsm_allowed);
// Exact, case-sensitive membership.
bool is_listed(const std::vector<std::string>& list, std::string_view action);

// Wounded friends other than the agent itself, in visible order.
std::vector<const model::VisibleAgent*> heal_targets(const model::AgentSnapshot& snapshot);
// Unfriendly agents of other owners, in visible order.
std::vector<const model::VisibleAgent*> hostile_agents(const model::AgentSnapshot& snapshot);

// "+7" and "7" give 7; anything but an optional "+" and ASCII digits within
// 64 bits gives none.
std::optional<std::uint64_t> parse_target_id(std::string_view text);

// 0 for a text containing "Well", then "Plain", "Ruin", "Swamp", "Mountain"
// (the first word found, case-sensitive); 5 for none.
int terrain_rank(std::string_view terrain);

// The heartbeat rule both policies share: blocks since the last heartbeat
// (0 when it lies ahead) reach three quarters of the timeout (at least 1).
bool heartbeat_due(const model::AgentSnapshot& snapshot);

std::optional<ChosenAction> npc_policy_step(const model::AgentSnapshot& snapshot, bool use_fsm_allowed,
                                            ChaCha12Rng& rng);

// A uniformly chosen move among "north", "south", "east", "west".
ChosenAction random_move(ChaCha12Rng& rng);

}  // namespace vorn::control
