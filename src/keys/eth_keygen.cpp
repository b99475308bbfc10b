#include "keys/eth_keygen.hpp"

#include <sodium/utils.h>

#include "platform/crypto/hex.hpp"
#include "platform/crypto/random.hpp"
#include "platform/crypto/secp256k1.hpp"

namespace vorn::keys {

std::expected<FrontierEthKeyMaterial, Error> generate_eth_key_material() {
  for (;;) {
    auto secret = crypto::random_array<32>();
    if (!secret) return std::unexpected(std::move(secret.error()));
    auto pair = crypto::secp256k1_keypair(*secret);
    sodium_memzero(secret->data(), secret->size());
    // A rejected draw (zero, or not below the group order) happens with
    // probability about 2^-128; it is simply drawn again.
    if (!pair) continue;
    return FrontierEthKeyMaterial{
        .private_key_hex = "0x" + crypto::to_hex(pair->secret),
        .address_hex = "0x" + crypto::to_hex(crypto::eth_address(pair->public_key)),
        .public_key_uncompressed_hex = "0x" + crypto::to_hex(pair->public_key),
    };
  }
}

}  // namespace vorn::keys
