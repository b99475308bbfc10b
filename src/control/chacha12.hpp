#pragma once
// A seedable ChaCha stream generator with 12 rounds: the autopilot's source
// of uniform choices. The state is the original layout: four constant words,
// the 256-bit key (the seed), a 64-bit block counter and a 64-bit stream id.
// Output words are the keystream's little-endian words in order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/error.hpp"

namespace vorn::control {

// One 64-byte keystream block of ChaCha with `rounds` rounds (an even number).
std::array<std::uint8_t, 64> chacha_block(std::span<const std::uint8_t, 32> key, std::uint64_t counter,
                                          std::uint64_t stream, int rounds);

class ChaCha12Rng {
 public:
  using Seed = std::array<std::uint8_t, 32>;

  explicit ChaCha12Rng(const Seed& seed, std::uint64_t stream = 0);

  // A generator seeded with 32 bytes of the operating system's random source.
  static std::expected<ChaCha12Rng, Error> from_os_random();

  std::uint32_t next_u32();
  std::uint64_t next_u64();  // two words, the first one low

  // Uniform in [0, n) for n > 0; draws from the top partial range are
  // rejected so that every value has probability exactly 1/n.
  std::uint32_t uniform_below(std::uint32_t n);

 private:
  void refill();

  std::array<std::uint32_t, 16> input_{};
  std::array<std::uint32_t, 16> block_{};
  std::size_t used_ = 16;
};

}  // namespace vorn::control
