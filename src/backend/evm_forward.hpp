#pragma once
// Forwards one allowed eth_* JSON-RPC call to the node's HTTP endpoint.
// Blocking: the chain backend runs it on the blocking pool.

#include <expected>
#include <optional>
#include <string>

#include "chain/chain_error.hpp"
#include "platform/json/json.hpp"

namespace vorn::backend {

std::expected<json::Value, chain::ChainError> forward_evm_json_rpc(const std::optional<std::string>& endpoint,
                                                                   const json::Value& body);

}  // namespace vorn::backend
