#pragma once
// The listen address: strict socket-address syntax and the loopback policy.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "settings/socket_address.hpp"

namespace vorn::app {

using settings::parse_socket_address;
using settings::SocketAddress;

enum class BindVerdict { Loopback, NonLocalAllowed };

// Fails with the refusal text for a non-loopback address that is not allowed.
std::expected<BindVerdict, std::string> check_bind_policy(const SocketAddress& addr, bool allow_non_local);

}  // namespace vorn::app
