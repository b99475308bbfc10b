/*
 * Resolves an action name as a caller typed it to its canonical spelling, by lowering it and then
 * looking it up once in a fixed alias table.
 */
#include "actions/names.hpp"

#include <array>
#include <utility>

#include "actions/unicode.hpp"

namespace vorn::actions {

namespace {

// Keys must be in lower case, since they are compared with the lowered name, and values must be
// canonical already, since the lookup is not repeated.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kAliases{{
    {"probe", "scout"},
    {"probetarget", "scout"},
    {"probe_target", "scout"},
    {"logicshock", "attack"},
    {"logic_shock", "attack"},
    {"atomicswap", "transfer"},
    {"atomic_swap", "transfer"},
    {"transfer-msg", "transfer"},
    {"transferwithmsg", "transfer"},
    {"transfer_with_msg", "transfer"},
    {"buildwall", "build_wall"},
    {"siegewall", "siege_wall"},
    {"siegerwall", "siege_wall"},
    {"fundstructure", "fund_structure"},
    {"submitheartbeat", "submit_heartbeat"},
    {"set_maintenance", "set_structure_maintenance"},
    {"setstructuremaintenance", "set_structure_maintenance"},
    {"registershelter", "register_shelter"},
    {"contributebeacon", "contribute_beacon"},
}};

}  // namespace

std::string canonical_action_name(std::string_view name) {
  std::string lowered = trim_and_lower(name);
  // " ProbeTarget " is "probetarget" by now and returns "scout".
  for (const auto& [alias, canonical] : kAliases) {
    if (lowered == alias) return std::string(canonical);
  }
  return lowered;
}

}  // namespace vorn::actions
