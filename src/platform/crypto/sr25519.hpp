#pragma once
// sr25519: Schnorr signatures on ristretto255 with Merlin transcripts, in the
// key format, signing context and derivations of the chain framework.

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/error.hpp"

namespace vorn::crypto {

struct Sr25519Keypair {
  std::array<std::uint8_t, 32> secret{};  // the secret scalar, canonical little-endian
  std::array<std::uint8_t, 32> nonce{};   // seeds the signing witness
  std::array<std::uint8_t, 32> public_key{};

  Sr25519Keypair() = default;
  Sr25519Keypair(const Sr25519Keypair&) = default;
  Sr25519Keypair(Sr25519Keypair&&) = default;
  Sr25519Keypair& operator=(const Sr25519Keypair&) = default;
  Sr25519Keypair& operator=(Sr25519Keypair&&) = default;
  ~Sr25519Keypair();
};

using Sr25519Signature = std::array<std::uint8_t, 64>;

// Expands a 32-byte mini secret key the way Ed25519 expands its seeds.
Sr25519Keypair sr25519_from_mini_secret(const std::array<std::uint8_t, 32>& mini_secret);

// Signs in the "substrate" signing context with a hedged witness.
std::expected<Sr25519Signature, Error> sr25519_sign(const Sr25519Keypair& pair, std::span<const std::uint8_t> message);
// The same with the transcript RNG's 32 random bytes given by the caller.
std::expected<Sr25519Signature, Error> sr25519_sign_with(const Sr25519Keypair& pair,
                                                         std::span<const std::uint8_t> message,
                                                         const std::array<std::uint8_t, 32>& random);

bool sr25519_verify(const std::array<std::uint8_t, 32>& public_key, std::span<const std::uint8_t> message,
                    const Sr25519Signature& signature);

// Hard junction: a new mini secret from the secret scalar and the chain code.
Sr25519Keypair sr25519_derive_hard(const Sr25519Keypair& pair, const std::array<std::uint8_t, 32>& chain_code);

// Soft junction: the public key moves by a scalar any holder of the public
// key can compute; only the new nonce takes randomness.
std::expected<Sr25519Keypair, Error> sr25519_derive_soft(const Sr25519Keypair& pair,
                                                         const std::array<std::uint8_t, 32>& chain_code);
Sr25519Keypair sr25519_derive_soft_with(const Sr25519Keypair& pair, const std::array<std::uint8_t, 32>& chain_code,
                                        const std::array<std::uint8_t, 32>& random);

}  // namespace vorn::crypto
