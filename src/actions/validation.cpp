/*
 * Decides whether an action request is acceptable and reports the first reason it is not. A caller
 * takes the list for its mode from allowed_actions_for and hands it to validate_action_payload. A
 * refusal carries an error code and a text, an acceptance neither. Nothing in the request is
 * changed.
 */
#include "actions/validation.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "actions/names.hpp"
#include "actions/payload.hpp"
#include "actions/unicode.hpp"

namespace vorn::actions {

namespace {

model::ValidateResult refuse(model::ErrorCode code, std::string reason) {
  return {false, code, std::move(reason)};
}

}  // namespace

// The reference points into snapshot, so the snapshot must outlive its use.
const std::vector<std::string>& allowed_actions_for(const model::AgentSnapshot& snapshot, ValidationMode mode) {
  return mode == ValidationMode::FsmAllowedActions ? snapshot.fsm_allowed_actions : snapshot.allowed_actions;
}

model::ValidateResult validate_action_payload(std::string_view expected_agent_id,
                                              const model::ActionRequest& request,
                                              std::span<const std::string> allowed) {
  using model::ErrorCode;
  if (request.agent_id != expected_agent_id) return refuse(ErrorCode::InvalidPayload, "agent_id mismatch");
  if (trim_white_space(request.action).empty()) return refuse(ErrorCode::InvalidAction, "empty action");
  if (request.payload.is_null()) return refuse(ErrorCode::InvalidPayload, "payload cannot be null");

  // The list is compared with the canonical name exactly, so its entries must be in canonical
  // form; an empty list refuses every action.
  std::string canonical = canonical_action_name(request.action);
  if (std::find(allowed.begin(), allowed.end(), canonical) == allowed.end()) {
    return refuse(ErrorCode::ActionNotAllowed,
                  fmt::format("action `{}` not allowed for this validation mode (allowed list has {} entries)",
                              canonical, allowed.size()));
  }
  // The canonical argument object is rebuilt by whoever submits; only the
  // verdict matters here.
  if (auto args = normalize_action_payload(request.action, request.payload); !args) {
    return refuse(ErrorCode::InvalidPayload, args.error().display());
  }
  return {true, std::nullopt, std::nullopt};
}

}  // namespace vorn::actions
