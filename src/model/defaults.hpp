#pragma once
// The records used where no chain stands behind the gateway: the default
// agent snapshot, the economy placeholders and the full action table.

#include <string>
#include <string_view>
#include <vector>

#include "model/snapshot.hpp"
#include "model/world.hpp"

namespace vorn::model {

// Also the built-in game constants when they cannot be read from the chain.
EconomySummary default_economy();

// The seventeen game action names in their fixed order.
std::vector<std::string> all_action_names();

// The id is kept as given: not trimmed, not checked.
AgentSnapshot default_agent_snapshot(std::string_view agent_id);
AgentSnapshot default_agent_snapshot_owned(std::string agent_id);

}  // namespace vorn::model
