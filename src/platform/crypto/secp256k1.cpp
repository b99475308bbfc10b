/*
 * Wraps libsecp256k1 for key creation, recoverable signing and hard derivation, and formats
 * Ethereum addresses. Library calls share one context that is built on first use. A secret goes
 * through secp256k1_keypair, which checks it and stores its public key; that key then feeds
 * eth_address, and the pair feeds signing. Derivation works on plain seeds, whose result must
 * still pass secp256k1_keypair before use.
 */
#include "platform/crypto/secp256k1.hpp"

#include <secp256k1.h>
#include <secp256k1_recovery.h>
#include <sodium/utils.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "platform/crypto/hash.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/keccak.hpp"
#include "platform/crypto/random.hpp"

namespace vorn::crypto {
namespace {

struct Context {
  secp256k1_context* ctx = nullptr;
  Context() {
    ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    // Blinding only hardens against side channels; without randomness the
    // context still signs correctly.
    if (auto seed = random_array<32>(); seed) {
      [[maybe_unused]] const int blinded = secp256k1_context_randomize(ctx, seed->data());
      sodium_memzero(seed->data(), seed->size());
    }
  }
  ~Context() { secp256k1_context_destroy(ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

// Created once; afterwards only read, which libsecp256k1 allows from any thread.
const secp256k1_context* context() {
  // Initialisation of a local static is thread-safe, so concurrent first callers get one finished
  // context.
  static const Context instance;
  return instance.ctx;
}

}  // namespace

Secp256k1Keypair::~Secp256k1Keypair() { sodium_memzero(secret.data(), secret.size()); }

std::expected<Secp256k1Keypair, Error> secp256k1_keypair(const std::array<std::uint8_t, 32>& secret) {
  const secp256k1_context* ctx = context();
  if (secp256k1_ec_seckey_verify(ctx, secret.data()) != 1) {
    return fail("secret key is not a valid secp256k1 scalar (zero or not below the group order)");
  }
  secp256k1_pubkey pub;
  if (secp256k1_ec_pubkey_create(ctx, &pub, secret.data()) != 1) return fail("derive secp256k1 public key");
  Secp256k1Keypair pair;
  pair.secret = secret;
  // The length is passed in as the buffer size and returned as the bytes written; an uncompressed
  // key takes all 65.
  std::size_t len = pair.public_key.size();
  secp256k1_ec_pubkey_serialize(ctx, pair.public_key.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  return pair;
}

EthAddress eth_address(const std::array<std::uint8_t, 65>& public_key) {
  // Skips the leading 0x04 format byte, which is not part of the hashed coordinates.
  const auto digest = keccak256(std::span(public_key).subspan(1));
  EthAddress out{};
  std::copy(digest.end() - 20, digest.end(), out.begin());
  return out;
}

std::expected<std::array<std::uint8_t, 65>, Error> secp256k1_sign_recoverable(const Secp256k1Keypair& pair,
                                                                              const std::array<std::uint8_t, 32>& digest) {
  const secp256k1_context* ctx = context();
  secp256k1_ecdsa_recoverable_signature sig;
  // With a null nonce function the library uses its default, deterministic RFC 6979 nonces, so the
  // same key and digest give the same signature and no random source is needed.
  if (secp256k1_ecdsa_sign_recoverable(ctx, &sig, digest.data(), pair.secret.data(), nullptr, nullptr) != 1) {
    return fail("sign with secp256k1");
  }
  std::array<std::uint8_t, 65> out{};
  int recid = 0;
  secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, out.data(), &recid, &sig);
  // The raw recovery id is stored, with no offset such as 27 added.
  out[64] = static_cast<std::uint8_t>(recid);
  return out;
}

std::array<std::uint8_t, 32> secp256k1_derive_hard(const std::array<std::uint8_t, 32>& seed,
                                                   const std::array<std::uint8_t, 32>& chain_code) {
  constexpr std::string_view kTag = "Secp256k1HDKD";
  // One length byte, 13 tag bytes and two 32-byte arrays make 78 bytes; the length byte is 13 <<
  // 2, or 0x34. The arrays have fixed size and so carry no length prefix.
  std::array<std::uint8_t, 1 + kTag.size() + 64> encoded{};
  encoded[0] = static_cast<std::uint8_t>(kTag.size() << 2);  // compact length, one-byte mode
  std::copy(kTag.begin(), kTag.end(), encoded.begin() + 1);
  std::copy(seed.begin(), seed.end(), encoded.begin() + 1 + kTag.size());
  std::copy(chain_code.begin(), chain_code.end(), encoded.begin() + 1 + kTag.size() + 32);
  auto out = blake2b_256(encoded);
  // The buffer holds a copy of the seed.
  sodium_memzero(encoded.data(), encoded.size());
  return out;
}

std::string eip55_checksum(const EthAddress& address) {
  std::string digits = to_hex(address);
  // The hash covers the hex characters, not the 20 raw bytes.
  const auto hash = keccak256({reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()});
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // Digit i is paired with hash nibble i, high half first: digit 5 looks at the low half of
    // hash[2]. Decimal digits pass through toupper unchanged.
    const std::uint8_t nibble = (i % 2 == 0) ? hash[i / 2] >> 4 : hash[i / 2] & 0x0f;
    if (nibble >= 8) digits[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(digits[i])));
  }
  return "0x" + digits;
}

}  // namespace vorn::crypto
