/*
 * Creates, derives and uses sr25519 keys: Schnorr signatures on ristretto255 with challenges taken
 * from Merlin transcripts. A mini secret is expanded into a scalar, a nonce seed and a public key;
 * signing and both derivations start from such a pair. Signing and verification build the same
 * transcript through signing_transcript, so a label or step changed on one side alone makes
 * signatures fail. The functions ending in _with take their random bytes from the caller, and
 * their shorter namesakes draw them from the system.
 */
#include "platform/crypto/sr25519.hpp"

#include <sodium/crypto_core_ristretto255.h>
#include <sodium/crypto_hash_sha512.h>
#include <sodium/crypto_scalarmult_ristretto255.h>
#include <sodium/utils.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/crypto/merlin.hpp"
#include "platform/crypto/random.hpp"

namespace vorn::crypto {
namespace {

using Scalar = std::array<std::uint8_t, 32>;
using Point = std::array<std::uint8_t, 32>;

// The order of the ristretto255 group, little-endian.
constexpr Scalar kGroupOrder = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// Part of what is signed: a signature made under another context does not verify here.
constexpr std::string_view kSigningContext = "substrate";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Compares from the most significant byte down and lets the first difference decide. A value equal
// to the order is refused, so the accepted range is 0 to order - 1.
bool is_canonical(const Scalar& s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] != kGroupOrder[i]) return s[i] < kGroupOrder[i];
  }
  return false;
}

Point base_mul(const Scalar& s) {
  Point p{};
  // A zero product is the identity, whose encoding is the all-zero output
  // libsodium writes before it reports it.
  [[maybe_unused]] const int identity = crypto_scalarmult_ristretto255_base(p.data(), s.data());
  return p;
}

// Reducing 64 bytes instead of 32 keeps the bias of the result negligible for an order of about
// 2^252. The draw also advances t, so a second call gives a different scalar.
Scalar challenge_scalar(Transcript& t, std::string_view label) {
  std::array<std::uint8_t, 64> wide{};
  t.challenge_bytes(label, wide);
  Scalar s{};
  crypto_core_ristretto255_scalar_reduce(s.data(), wide.data());
  return s;
}

Transcript signing_transcript(std::span<const std::uint8_t> message, const Point& public_key) {
  Transcript t("SigningContext");
  t.append_message("", bytes_of(kSigningContext));
  t.append_message("sign-bytes", message);
  t.append_message("proto-name", bytes_of("Schnorr-sig"));
  t.append_message("sign:pk", public_key);
  return t;
}

// The empty message still adds its label and a zero length to the state, so leaving it out would
// change every derived key.
Transcript hdkd_transcript() {
  Transcript t("SchnorrRistrettoHDKD");
  t.append_message("sign-bytes", {});
  return t;
}

// The transcript frames lengths in 32 bits; a message of 2^32 + 5 bytes would be framed as 5.
bool fits_transcript(std::span<const std::uint8_t> message) {
  return message.size() <= std::numeric_limits<std::uint32_t>::max();
}

}  // namespace

Sr25519Keypair::~Sr25519Keypair() {
  sodium_memzero(secret.data(), secret.size());
  sodium_memzero(nonce.data(), nonce.size());
}

Sr25519Keypair sr25519_from_mini_secret(const std::array<std::uint8_t, 32>& mini_secret) {
  std::array<std::uint8_t, 64> h{};
  crypto_hash_sha512(h.data(), mini_secret.data(), mini_secret.size());
  // Clears the three lowest bits, clears the top bit and sets bit 254. The division below then
  // loses nothing and gives a value from 2^251 up to but not including 2^252, which is below the
  // group order.
  h[0] &= 248;
  h[31] &= 63;
  h[31] |= 64;
  Sr25519Keypair pair;
  // Ed25519 clamping leaves a multiple of the cofactor; ristretto has none, so
  // the scalar is divided by 8 (a right shift across the little-endian bytes).
  std::uint8_t carry = 0;
  for (int i = 31; i >= 0; --i) {
    // The three bits shifted out of a byte become the top bits of the next lower one: 0x41 in byte
    // 31 leaves 0x08 there and carries 0x20 into byte 30.
    pair.secret[i] = static_cast<std::uint8_t>((h[i] >> 3) | carry);
    carry = static_cast<std::uint8_t>(h[i] << 5);
  }
  std::copy_n(h.begin() + 32, 32, pair.nonce.begin());
  sodium_memzero(h.data(), h.size());
  pair.public_key = base_mul(pair.secret);
  return pair;
}

std::expected<Sr25519Signature, Error> sr25519_sign_with(const Sr25519Keypair& pair,
                                                         std::span<const std::uint8_t> message,
                                                         const std::array<std::uint8_t, 32>& random) {
  if (!fits_transcript(message)) return fail("message too long to sign");
  Transcript t = signing_transcript(message, pair.public_key);

  std::array<std::uint8_t, 64> wide{};
  // The one-time scalar r depends on the message, the public key, the nonce seed and the random
  // bytes together, so repeated random bytes still give a different r for a different message.
  t.witness_bytes("signing", wide, {pair.nonce}, random);
  Scalar r{};
  crypto_core_ristretto255_scalar_reduce(r.data(), wide.data());
  // Anyone who knows r can solve the published s for the secret key, so both wide and r are wiped.
  sodium_memzero(wide.data(), wide.size());

  const Point big_r = base_mul(r);
  // R must enter the transcript before the challenge is drawn, which ties k to it.
  t.append_message("sign:R", big_r);
  const Scalar k = challenge_scalar(t, "sign:c");

  Scalar s{};
  // Computes s = k * secret + r modulo the group order.
  crypto_core_ristretto255_scalar_mul(s.data(), k.data(), pair.secret.data());
  crypto_core_ristretto255_scalar_add(s.data(), s.data(), r.data());
  sodium_memzero(r.data(), r.size());

  Sr25519Signature sig{};
  std::copy(big_r.begin(), big_r.end(), sig.begin());
  // A reduced s has a last byte of at most 0x10, which leaves the top bit of byte 63 free for the
  // marker.
  std::copy(s.begin(), s.end(), sig.begin() + 32);
  // Marks the signature as schnorrkel's, apart from older Ed25519-style ones.
  sig[63] |= 0x80;
  return sig;
}

// Fresh random bytes make two signatures of one message differ, though both verify.
std::expected<Sr25519Signature, Error> sr25519_sign(const Sr25519Keypair& pair, std::span<const std::uint8_t> message) {
  auto random = random_array<32>();
  if (!random) return std::unexpected(Error("sign with sr25519", std::move(random.error())));
  return sr25519_sign_with(pair, message, *random);
}

bool sr25519_verify(const std::array<std::uint8_t, 32>& public_key, std::span<const std::uint8_t> message,
                    const Sr25519Signature& signature) {
  if (!fits_transcript(message)) return false;
  if ((signature[63] & 0x80) == 0) return false;
  Scalar s{};
  std::copy(signature.begin() + 32, signature.end(), s.begin());
  // Removes the marker bit to get s back. The range check that follows matters because s plus the
  // group order would otherwise pass as a second signature for the same message.
  s[31] &= 0x7f;
  if (!is_canonical(s)) return false;
  if (crypto_core_ristretto255_is_valid_point(public_key.data()) != 1) return false;

  Point big_r{};
  std::copy(signature.begin(), signature.begin() + 32, big_r.begin());
  Transcript t = signing_transcript(message, public_key);
  t.append_message("sign:R", big_r);
  const Scalar k = challenge_scalar(t, "sign:c");

  // R must equal s*B - k*A, compared in compressed form.
  // The public key is valid, so a failure here only means k*A is the
  // identity, written as zeros.
  Point k_a{};
  [[maybe_unused]] const int identity = crypto_scalarmult_ristretto255(k_a.data(), k.data(), public_key.data());
  const Point s_b = base_mul(s);
  Point expected{};
  // For a genuine signature s*B is r*B + k*A, so the subtraction gives back R. The R in the
  // signature is not decoded; an encoding that differs from the computed one simply fails the
  // comparison.
  if (crypto_core_ristretto255_sub(expected.data(), s_b.data(), k_a.data()) != 0) return false;
  return sodium_memcmp(expected.data(), big_r.data(), expected.size()) == 0;
}

// The secret key goes into the transcript, so a child cannot be computed from the public key. The
// parent's nonce is not used, which makes the result depend on the secret and chain code alone.
Sr25519Keypair sr25519_derive_hard(const Sr25519Keypair& pair, const std::array<std::uint8_t, 32>& chain_code) {
  Transcript t = hdkd_transcript();
  t.append_message("chain-code", chain_code);
  t.append_message("secret-key", pair.secret);
  std::array<std::uint8_t, 32> mini{};
  t.challenge_bytes("HDKD-hard", mini);
  Sr25519Keypair derived = sr25519_from_mini_secret(mini);
  sodium_memzero(mini.data(), mini.size());
  return derived;
}

Sr25519Keypair sr25519_derive_soft_with(const Sr25519Keypair& pair, const std::array<std::uint8_t, 32>& chain_code,
                                        const std::array<std::uint8_t, 32>& random) {
  Transcript t = hdkd_transcript();
  t.append_message("chain-code", chain_code);
  t.append_message("public-key", pair.public_key);
  // The offset comes from public data only, so a holder of the public key can compute the child's
  // public key as A + offset*B, matching the secret computed below.
  const Scalar offset = challenge_scalar(t, "HDKD-scalar");
  std::array<std::uint8_t, 32> next_chain_code{};
  // This draw advances the transcript from which the nonce is then taken, so its place in the
  // order affects that nonce.
  t.challenge_bytes("HDKD-chaincode", next_chain_code);

  std::array<std::uint8_t, 64> secret_bytes{};
  std::copy(pair.secret.begin(), pair.secret.end(), secret_bytes.begin());
  std::copy(pair.nonce.begin(), pair.nonce.end(), secret_bytes.begin() + 32);
  Sr25519Keypair derived;
  // The nonce seed is drawn afresh from the parent's secrets and the random bytes, so deriving
  // twice gives the same keys but, with new random bytes, another nonce.
  t.witness_bytes("HDKD-nonce", derived.nonce, {pair.nonce, secret_bytes}, random);
  sodium_memzero(secret_bytes.data(), secret_bytes.size());

  // The sum is reduced modulo the group order, which keeps the child secret a valid input for
  // further derivation.
  crypto_core_ristretto255_scalar_add(derived.secret.data(), pair.secret.data(), offset.data());
  derived.public_key = base_mul(derived.secret);
  return derived;
}

std::expected<Sr25519Keypair, Error> sr25519_derive_soft(const Sr25519Keypair& pair,
                                                         const std::array<std::uint8_t, 32>& chain_code) {
  auto random = random_array<32>();
  if (!random) return std::unexpected(Error("derive soft sr25519 key", std::move(random.error())));
  return sr25519_derive_soft_with(pair, chain_code, *random);
}

}  // namespace vorn::crypto
