#pragma once
// Whether the far end of a TCP connection on this host has read what was
// sent to it, from the kernel's socket tables: a test can wait for a server
// to have taken bytes in instead of pausing for a guessed time.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vorn::testing {

// An address as the tables print it: the raw words of the address, then the port.
inline std::string socket_table_address(const sockaddr_storage& a) {
  char out[48];
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    std::snprintf(out, sizeof out, "%08X:%04X", v4.sin_addr.s_addr, ntohs(v4.sin_port));
  } else {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    const auto* w = reinterpret_cast<const std::uint32_t*>(v6.sin6_addr.s6_addr);
    std::snprintf(out, sizeof out, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(v6.sin6_port));
  }
  return out;
}

struct TcpQueues {
  std::uint64_t unacknowledged = 0;  // sent on our socket, not yet acknowledged by the peer's kernel
  std::uint64_t unread = 0;          // in the peer socket's receive queue, not yet read by its program
};

// The queues of `fd`'s connection; none when either end is not listed.
inline std::optional<TcpQueues> tcp_queues(int fd) {
  sockaddr_storage us{};
  sockaddr_storage them{};
  socklen_t us_length = sizeof us;
  socklen_t them_length = sizeof them;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&us), &us_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&them), &them_length) != 0) {
    return std::nullopt;
  }
  const std::string ours = socket_table_address(us);
  const std::string theirs = socket_table_address(them);
  std::optional<std::uint64_t> unacknowledged;
  std::optional<std::uint64_t> unread;
  std::ifstream table(us.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    // "sl local remote state tx_queue:rx_queue ..."
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const std::size_t colon = queues.find(':');
    if (colon == std::string::npos) continue;
    if (local == ours && remote == theirs) unacknowledged = std::stoull(queues.substr(0, colon), nullptr, 16);
    if (local == theirs && remote == ours) unread = std::stoull(queues.substr(colon + 1), nullptr, 16);
  }
  if (!unacknowledged || !unread) return std::nullopt;
  return TcpQueues{*unacknowledged, *unread};
}

// True once every byte written on `fd` has reached the peer's kernel and been
// read from it by the peer's program. Two looks in this order: bytes stay
// queued from their acknowledgement until read, whereas one look could see
// the peer's queue before they arrived and ours after.
inline bool peer_has_read_all(int fd) {
  const auto sent = tcp_queues(fd);
  if (!sent || sent->unacknowledged != 0) return false;
  const auto taken = tcp_queues(fd);
  return taken && taken->unread == 0;
}

}  // namespace vorn::testing
