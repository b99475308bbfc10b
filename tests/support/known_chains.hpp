#pragma once
// Real public chain specifications from the pinned known-chains package
// (tests/peers/known-chains), loopback boot nodes, and a port a test holds to
// see whether the light client dials it.

#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace vorn::testing {

// The specification's text, as the package holds it; empty when it cannot be read.
inline std::string known_chain_spec(std::string_view name) {
  const std::string cmd = std::string("node ") + VORN_SOURCE_DIR + "/tests/peers/known-chains/spec.mjs " +
                          std::string(name) + " 2>/dev/null";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    std::array<char, 65536> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
    if (::pclose(f) != 0) out.clear();
  }
  return out;
}

// A boot node on loopback; the peer id is a real one, which nobody here holds.
inline std::string loopback_boot_node(std::uint16_t port) {
  return "/ip4/127.0.0.1/tcp/" + std::to_string(port) + "/p2p/12D3KooWKer94o1REDPtAhjtYR4SdLehnSrN8PEhBnZm5NBoCrMC";
}

inline std::string lower_hex(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

inline std::string sha256_hex(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return lower_hex(d, sizeof d);
}

// The hash of the genesis header over `state_root` (32 bytes): no parent,
// number 0, the root of an empty extrinsics trie, no digest; BLAKE2b-256.
inline std::string genesis_hash_hex(const std::array<unsigned char, 32>& state_root) {
  const unsigned char empty_node = 0;
  std::array<unsigned char, 32> extrinsics_root{};
  crypto_generichash(extrinsics_root.data(), 32, &empty_node, 1, nullptr, 0);
  std::string header(32, '\0');
  header += '\0';  // compact 0
  header.append(reinterpret_cast<const char*>(state_root.data()), 32);
  header.append(reinterpret_cast<const char*>(extrinsics_root.data()), 32);
  header += '\0';  // empty digest
  std::array<unsigned char, 32> hash{};
  crypto_generichash(hash.data(), 32, reinterpret_cast<const unsigned char*>(header.data()), header.size(), nullptr,
                     0);
  return "0x" + lower_hex(hash.data(), hash.size());
}

// A listening loopback port that accepts nothing by itself.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  std::uint16_t port() const { return port_; }

  // Whether a connection came within `limit`; it is taken and closed.
  bool dialed_within(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vorn::testing
