#pragma once
// The runtime call of each canonical action: pallet, call name and the field
// values in call order, the agent id first.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "chain/extrinsic.hpp"
#include "platform/error.hpp"
#include "platform/json/json.hpp"

namespace vorn::actions {

using u128 = json::u128;

// The canonical argument object, or the fallback of the actions that have
// one when normalisation refuses the payload; the normalisation error is the
// cause of "unsupported action: {}".
std::expected<json::Value, Error> prepare_action_args(std::string_view action, const json::Value& payload);

// Only the seventeen canonical names build a call.
std::expected<chain::RuntimeCall, std::string> build_action_call(std::string_view action, std::uint64_t agent_id,
                                                                 const json::Value& args);

// The whole road from a requested name: aliases resolved to the canonical
// name first, so that every action that validates can also be built.
std::expected<chain::RuntimeCall, std::string> action_chain_call(std::string_view action, std::uint64_t agent_id,
                                                                 const json::Value& payload);

std::expected<u128, std::string> read_arg_coord(const json::Value& args, std::string_view key);
std::expected<u128, std::string> read_arg_target_id(const json::Value& args);
std::expected<std::string, std::string> structure_kind_variant(std::string_view text);

}  // namespace vorn::actions
