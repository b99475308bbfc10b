#pragma once
// BLAKE2b digests of the sizes the chain uses, over libsodium.

#include <array>
#include <cstdint>
#include <span>

namespace vorn::crypto {

std::array<std::uint8_t, 64> blake2b_512(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> blake2b_256(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 16> blake2b_128(std::span<const std::uint8_t> data);

}  // namespace vorn::crypto
