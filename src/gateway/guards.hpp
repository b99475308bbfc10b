#pragma once
// Who may use which route, and how backend failures become ApiErrors.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "chain/chain_error.hpp"
#include "gateway/answer.hpp"
#include "gateway/gateway_state.hpp"
#include "platform/http/server.hpp"

namespace vorn::gateway {

using GuardResult = std::expected<void, ApiError>;

// An IPv4 peer in 127.0.0.0/8 or exactly ::1; an IPv4-mapped IPv6 peer fails.
GuardResult require_loopback_peer(const boost::asio::ip::tcp::endpoint& peer);

// The first `x-vorn-local-agent` value must be exactly "1"; a failure logs
// `gateway.auth.denied` (never the value sent).
GuardResult require_local_capability(const http::HeaderMap& headers);

// The bound agent must exist and equal `path_id` byte for byte, on every
// backend: "07" is not the bound "7", although a chain would read both as
// agent 7. The bound id lock is held only for the comparison.
boost::asio::awaitable<GuardResult> require_bound_agent(const GatewayState& state, std::string_view path_id);

// A copy of the bound agent id, taken under its lock.
boost::asio::awaitable<std::string> read_bound_agent_id(const GatewayState& state);

// Whether a Host header value names this machine's loopback: "localhost",
// an IPv4 address in 127.0.0.0/8 or "[::1]", each with or without a port.
bool is_loopback_host(std::string_view host);

ApiError api_error(std::uint16_t status, ErrorCode code, std::string_view text);
ApiError api_error_from_read(chain::ChainError error);
ApiError api_error_from_chain(chain::ChainError error);
ApiError api_error_from_submit(chain::ChainError error);

}  // namespace vorn::gateway
