/*
 * Converts between SocketAddress and its "address:port" text with inet_pton and inet_ntop, so only
 * numeric addresses are accepted and no host name is looked up. A leading "[" selects IPv6, which
 * may carry a numeric scope after "%"; anything else must be IPv4.
 */
#include "settings/socket_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace vorn::settings {

namespace {

constexpr const char* kInvalid = "invalid socket address syntax";

bool parse_port(std::string_view s, std::uint16_t& port) {
  // Five digits at most keep v at 99999 or below, so it cannot overflow before the range test;
  // "65536" gets that far and is refused.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  // Appended piece by piece: g++ 12 takes a sum of temporaries for an
  // unbounded copy (-Wstringop-overflow).
  std::string s;
  if (!v6) {
    inet_ntop(AF_INET, &v4addr, buf, sizeof buf);
    s = buf;
  } else {
    inet_ntop(AF_INET6, &v6addr, buf, sizeof buf);
    s.append("[").append(buf);
    if (scope_id != 0) s.append("%").append(std::to_string(scope_id));
    s.append("]");
  }
  s.append(":").append(std::to_string(port));
  return s;
}

bool SocketAddress::is_loopback() const {
  if (!v6) return (ntohl(v4addr.s_addr) >> 24) == 127;
  return IN6_IS_ADDR_LOOPBACK(&v6addr);
}

std::expected<SocketAddress, std::string> parse_socket_address(std::string_view text) {
  SocketAddress a;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(kInvalid);
    }
    std::string host(text.substr(1, close - 1));
    if (auto pct = host.find('%'); pct != std::string::npos) {
      std::string_view scope = std::string_view(host).substr(pct + 1);
      std::uint32_t id = 0;
      auto r = std::from_chars(scope.data(), scope.data() + scope.size(), id);
      // The scope must be digits to its end: "1x" stops the parse at x and is refused.
      if (scope.empty() || r.ec != std::errc() || r.ptr != scope.data() + scope.size()) {
        return std::unexpected(kInvalid);
      }
      a.scope_id = id;
      host.resize(pct);
    }
    if (inet_pton(AF_INET6, host.c_str(), &a.v6addr) != 1) return std::unexpected(kInvalid);
    if (!parse_port(text.substr(close + 2), a.port)) return std::unexpected(kInvalid);
    a.v6 = true;
    return a;
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(kInvalid);
  std::string host(text.substr(0, colon));
  // An IPv6 address without brackets ends here: "::1:80" splits into "::1" and "80".
  if (host.find(':') != std::string::npos) return std::unexpected(kInvalid);
  if (inet_pton(AF_INET, host.c_str(), &a.v4addr) != 1) return std::unexpected(kInvalid);
  if (!parse_port(text.substr(colon + 1), a.port)) return std::unexpected(kInvalid);
  return a;
}

}  // namespace vorn::settings
