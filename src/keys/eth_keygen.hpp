#pragma once
// New Ethereum-style secp256k1 key pairs for the operator.

#include <expected>
#include <string>

#include "platform/error.hpp"

namespace vorn::keys {

struct FrontierEthKeyMaterial {
  std::string private_key_hex;              // "0x" + 64 lower-case digits
  std::string address_hex;                  // "0x" + 40 lower-case digits, no checksum case
  std::string public_key_uncompressed_hex;  // "0x04" + 128 lower-case digits

  bool operator==(const FrontierEthKeyMaterial&) const = default;
};

// Draws from the system random source until secp256k1 accepts the bytes as a
// secret key; fails only when the random source cannot be used.
std::expected<FrontierEthKeyMaterial, Error> generate_eth_key_material();

}  // namespace vorn::keys
