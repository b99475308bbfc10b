#pragma once
// The loopback administration routes: Ethereum key generation and listing,
// EVM JSON-RPC forwarding and the faucet proxy.

#include "gateway/routes.hpp"
#include "platform/http/router.hpp"

namespace vorn::gateway {

Answer handle_eth_keygen(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_eth_keys(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_evm_jsonrpc(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_faucet_claim(StateRef s, const http::Request& req, const http::PathParams& params);

// The key of the one member of the body sent to the faucet.
inline constexpr std::string_view faucet_address_key = "address";

void register_key_routes(http::Router& router, StateRef state);

}  // namespace vorn::gateway
