#pragma once
// SS58 address text of a 32-byte account, the form in which Substrate nodes
// take an account in their JSON-RPC methods.

#include <array>
#include <cstdint>
#include <string>

namespace vorn::crypto {

// The generic Substrate network prefix, which every node accepts.
inline constexpr std::uint8_t kGenericSs58Prefix = 42;

// Base58 of prefix ‖ account ‖ the first two bytes of
// BLAKE2b-512("SS58PRE" ‖ prefix ‖ account); prefixes below 64 only.
std::string ss58_address(const std::array<std::uint8_t, 32>& account, std::uint8_t prefix = kGenericSs58Prefix);

}  // namespace vorn::crypto
