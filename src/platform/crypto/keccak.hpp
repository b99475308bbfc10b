#pragma once
// Keccak-f[1600] and Keccak-256 as Ethereum uses it (the original Keccak
// padding, not the SHA3-256 one). The permutation is shared with the STROBE
// duplex under our Merlin transcripts.

#include <array>
#include <cstdint>
#include <span>

namespace vorn::crypto {

// Permutes a 200-byte state whose lanes are stored little-endian.
void keccak_f1600(std::array<std::uint8_t, 200>& state);

std::array<std::uint8_t, 32> keccak256(std::span<const std::uint8_t> data);

}  // namespace vorn::crypto
