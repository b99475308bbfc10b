#pragma once
// Canonical action names: loosely spelled names and older names of the game
// resolve to one of the seventeen actions.

#include <string>
#include <string_view>

namespace vorn::actions {

// Trims White_Space, lowers with the full Unicode mapping and resolves the
// alias table. A name that is neither canonical nor an alias comes back
// trimmed and lowered; whether it is an action is the caller's decision.
std::string canonical_action_name(std::string_view name);

}  // namespace vorn::actions
