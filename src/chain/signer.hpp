#pragma once
// The transaction signer of the gateway, built once from configuration: an
// sr25519 key pair for the native runtime, a secp256k1 key pair with an
// Ethereum-style address for the frontier runtime. No secret ever enters an
// error text.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "chain/chain_error.hpp"
#include "chain/runtime_kind.hpp"
#include "platform/crypto/secp256k1.hpp"
#include "platform/crypto/sr25519.hpp"
#include "platform/error.hpp"

namespace vorn::chain {

class UpstreamSigner {
 public:
  enum class Kind : std::uint8_t { Sr25519, Eth };

  explicit UpstreamSigner(crypto::Sr25519Keypair pair) : key_(std::move(pair)) {}
  explicit UpstreamSigner(crypto::Secp256k1Keypair pair) : key_(std::move(pair)) {}

  Kind kind() const { return key_.index() == 0 ? Kind::Sr25519 : Kind::Eth; }
  // "sr25519" or "eth".
  std::string_view display_name() const;

  const crypto::Sr25519Keypair* sr25519() const { return std::get_if<crypto::Sr25519Keypair>(&key_); }
  const crypto::Secp256k1Keypair* eth() const { return std::get_if<crypto::Secp256k1Keypair>(&key_); }

  // The account bytes: the 32-byte sr25519 public key, or the 20-byte address.
  std::vector<std::uint8_t> account_id() const;

  // An sr25519 signature (64 bytes) in the "substrate" context, or a
  // recoverable ECDSA signature r, s, v (65 bytes) over Keccak-256 of the payload.
  std::expected<std::vector<std::uint8_t>, Error> sign(std::span<const std::uint8_t> payload) const;

 private:
  std::variant<crypto::Sr25519Keypair, crypto::Secp256k1Keypair> key_;
};

// The three development URIs of the frontier signer, each selecting a fixed,
// public test key pair. None of them is used unless named: there is no
// default signer.
inline constexpr std::array<std::string_view, 3> kDevSignerUris = {"//Morva", "//Ilo", "//Sorrell"};

std::expected<UpstreamSigner, Error> build_upstream_signer(RuntimeKind runtime, std::optional<std::string_view> signer_uri,
                                                           std::optional<std::string_view> eth_private_key);

std::expected<crypto::Sr25519Keypair, Error> build_sr25519_signer(std::string_view text);

std::expected<crypto::Secp256k1Keypair, Error> build_frontier_signer(std::optional<std::string_view> signer_uri,
                                                                     std::optional<std::string_view> eth_private_key);

bool is_hex_seed(std::string_view text);
std::expected<std::array<std::uint8_t, 32>, Error> decode_hex_seed(std::string_view text);

// The lower-case "0x" address of the frontier signer those inputs select,
// whatever the runtime flavour; no address when both are absent.
std::expected<std::optional<std::string>, ChainError> signer_evm_address(std::optional<std::string_view> signer_uri,
                                                                        std::optional<std::string_view> eth_private_key);
// "0x" and the 40 lower-case hex digits of a secp256k1 key's address.
std::string evm_address_of(const std::array<std::uint8_t, 65>& public_key);

// "0x" and 40 lower-case digits, from a trimmed text of "0x"/"0X" and 40 digits.
std::optional<std::string> normalize_evm_address(std::string_view text);

}  // namespace vorn::chain
