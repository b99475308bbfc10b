#pragma once
// Secret URIs of the chain framework: an optional phrase (a mnemonic or a
// "0x" hex seed), junctions ("//hard", "/soft"), an optional "///password";
// and the keys they derive for sr25519 and secp256k1.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/secp256k1.hpp"
#include "platform/crypto/sr25519.hpp"
#include "platform/error.hpp"

namespace vorn::crypto {

// The framework's public development phrase, used when a URI has no phrase.
inline constexpr std::string_view kDevPhrase =
    "bottom drive obey lake curtain smoke basket hold race lonely fit walk";

struct DeriveJunction {
  bool hard = false;
  std::array<std::uint8_t, 32> chain_code{};
  bool operator==(const DeriveJunction&) const = default;
};

// A junction text as the framework reads it: digits (with an optional "+")
// that fit u64 are the number's 8 little-endian bytes, anything else the
// SCALE-encoded string; an encoding longer than 32 bytes is hashed with
// BLAKE2b-256, a shorter one padded with zeros.
DeriveJunction junction_from_text(std::string_view text, bool hard);

struct SecretUri {
  std::optional<std::string> phrase;
  std::vector<DeriveJunction> junctions;
  std::optional<std::string> password;

  SecretUri() = default;
  SecretUri(const SecretUri&) = default;
  SecretUri(SecretUri&&) = default;
  SecretUri& operator=(const SecretUri&) = default;
  SecretUri& operator=(SecretUri&&) = default;
  ~SecretUri();
};

// Nothing when the text is not of the URI syntax.
std::optional<SecretUri> parse_secret_uri(std::string_view text);

// The 32-byte root seed of the phrase (the development phrase when absent).
std::expected<std::array<std::uint8_t, 32>, Error> secret_uri_seed(const SecretUri& uri);

std::expected<Sr25519Keypair, Error> sr25519_from_uri(const SecretUri& uri);
// Hard junctions only: secp256k1 has no soft derivation.
std::expected<Secp256k1Keypair, Error> secp256k1_from_uri(const SecretUri& uri);

}  // namespace vorn::crypto
