/*
 * Computes unkeyed BLAKE2b digests through one template, instantiated for 64, 32 and 16 bytes.
 */
#include "platform/crypto/hash.hpp"

#include <sodium/crypto_generichash.h>

namespace vorn::crypto {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> blake2b(std::span<const std::uint8_t> data) {
  // A size outside libsodium's range fails to compile, which is why the call's result needs no
  // check.
  static_assert(N >= crypto_generichash_BYTES_MIN && N <= crypto_generichash_BYTES_MAX);
  std::array<std::uint8_t, N> out{};
  // Unkeyed BLAKE2b of a valid output size cannot fail.
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
  return out;
}

}  // namespace

// BLAKE2b mixes the output length into its state, so a shorter digest isn't a prefix of a longer
// one.
std::array<std::uint8_t, 64> blake2b_512(std::span<const std::uint8_t> data) { return blake2b<64>(data); }
std::array<std::uint8_t, 32> blake2b_256(std::span<const std::uint8_t> data) { return blake2b<32>(data); }
std::array<std::uint8_t, 16> blake2b_128(std::span<const std::uint8_t> data) { return blake2b<16>(data); }

}  // namespace vorn::crypto
