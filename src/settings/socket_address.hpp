#pragma once
// The listen address: strict socket-address syntax, shared by start-up and
// the settings save, so a save never stores a bind that start-up refuses.

#include <netinet/in.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vorn::settings {

struct SocketAddress {
  bool v6 = false;
  in_addr v4addr{};
  in6_addr v6addr{};
  std::uint32_t scope_id = 0;
  std::uint16_t port = 0;

  // "127.0.0.1:8790" or "[::1]:8790".
  std::string to_string() const;
  // An IPv4 address in 127.0.0.0/8 or exactly ::1.
  bool is_loopback() const;
};

// An IPv4 address with a port, or a bracketed IPv6 address with a port; no
// host names. Fails with "invalid socket address syntax".
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text);

}  // namespace vorn::settings
