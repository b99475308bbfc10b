#pragma once
// Judging an action request against an agent's snapshot, before it is
// submitted or when an agent only asks whether it would be accepted.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/outcome.hpp"
#include "model/snapshot.hpp"

namespace vorn::actions {

// How the submit pipeline validates an action; the values are the byte the
// caller passes.
enum class ValidationMode : std::uint8_t {
  AllowedActions = 0,     // against the snapshot's allowed_actions
  FsmAllowedActions = 1,  // against the actions of the agent's behaviour state
  Backend = 2,            // through the backend's own validate operation
};

// The list a mode validates against. The backends' own validation uses
// allowed_actions, so Backend gives that list too.
const std::vector<std::string>& allowed_actions_for(const model::AgentSnapshot& snapshot, ValidationMode mode);

// Checks, first failure deciding: agent id (byte for byte), non-empty action,
// non-null payload, canonical name on `allowed`, payload normalisable.
model::ValidateResult validate_action_payload(std::string_view expected_agent_id,
                                              const model::ActionRequest& request,
                                              std::span<const std::string> allowed);

}  // namespace vorn::actions
