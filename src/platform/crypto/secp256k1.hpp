#pragma once
// secp256k1 keys, Ethereum addresses and recoverable ECDSA, over libsecp256k1.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/error.hpp"

namespace vorn::crypto {

using EthAddress = std::array<std::uint8_t, 20>;

struct Secp256k1Keypair {
  std::array<std::uint8_t, 32> secret{};
  std::array<std::uint8_t, 65> public_key{};  // uncompressed: 0x04, X, Y

  Secp256k1Keypair() = default;
  Secp256k1Keypair(const Secp256k1Keypair&) = default;
  Secp256k1Keypair(Secp256k1Keypair&&) = default;
  Secp256k1Keypair& operator=(const Secp256k1Keypair&) = default;
  Secp256k1Keypair& operator=(Secp256k1Keypair&&) = default;
  ~Secp256k1Keypair();
};

// Fails when the bytes are zero or not below the group order.
std::expected<Secp256k1Keypair, Error> secp256k1_keypair(const std::array<std::uint8_t, 32>& secret);

// The last 20 bytes of Keccak-256 over the 64 coordinate bytes.
EthAddress eth_address(const std::array<std::uint8_t, 65>& public_key);

// r, s and the recovery id (0 or 1) over a 32-byte digest; s is low.
std::expected<std::array<std::uint8_t, 65>, Error> secp256k1_sign_recoverable(const Secp256k1Keypair& pair,
                                                                              const std::array<std::uint8_t, 32>& digest);

// The framework's hard junction for secp256k1 seeds: BLAKE2b-256 of the SCALE
// encoding of ("Secp256k1HDKD", seed, chain code).
std::array<std::uint8_t, 32> secp256k1_derive_hard(const std::array<std::uint8_t, 32>& seed,
                                                   const std::array<std::uint8_t, 32>& chain_code);

// "0x" and the EIP-55 mixed-case checksum form of the address.
std::string eip55_checksum(const EthAddress& address);

}  // namespace vorn::crypto
