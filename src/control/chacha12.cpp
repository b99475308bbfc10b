/*
 * Expands a seed into a stream of 32-bit words and draws unbiased integers from it. The input
 * state is mixed into a block of 16 words, which next_u32 hands out one by one and refill replaces
 * when they run out. The wider and bounded draws go through next_u32, so every kind of draw
 * advances the same stream, and changing the order of calls changes the results.
 */
#include "control/chacha12.hpp"

#include "platform/crypto/random.hpp"

namespace vorn::control {

namespace {

// n must lie between 1 and 31, since a shift by 32 is undefined; the callers use 16, 12, 8 and 7.
constexpr std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// Works in place, each line using the result of the one before, so the lines cannot be reordered.
void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = rotl(x[b] ^ x[c], 7);
}

void block_function(const std::array<std::uint32_t, 16>& in, std::array<std::uint32_t, 16>& out, int rounds) {
  out = in;
  // Each pass makes two rounds, four columns and then four diagonals, so 12 rounds take six
  // passes.
  for (int i = 0; i < rounds; i += 2) {
    quarter_round(out, 0, 4, 8, 12);
    quarter_round(out, 1, 5, 9, 13);
    quarter_round(out, 2, 6, 10, 14);
    quarter_round(out, 3, 7, 11, 15);
    quarter_round(out, 0, 5, 10, 15);
    quarter_round(out, 1, 6, 11, 12);
    quarter_round(out, 2, 7, 8, 13);
    quarter_round(out, 3, 4, 9, 14);
  }
  // Adding the input back keeps the mixing from simply being run backwards to recover the key.
  for (std::size_t i = 0; i < 16; ++i) out[i] += in[i];
}

// Assembling bytes by shifts gives the same word on any host: bytes 1, 2, 0, 0 make 513.
std::uint32_t load_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::array<std::uint32_t, 16> initial_state(std::span<const std::uint8_t, 32> key, std::uint64_t counter,
                                            std::uint64_t stream) {
  // "expand 32-byte k"
  std::array<std::uint32_t, 16> s{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (std::size_t i = 0; i < 8; ++i) s[4 + i] = load_le(key.data() + 4 * i);
  s[12] = static_cast<std::uint32_t>(counter);
  s[13] = static_cast<std::uint32_t>(counter >> 32);
  s[14] = static_cast<std::uint32_t>(stream);
  s[15] = static_cast<std::uint32_t>(stream >> 32);
  return s;
}

constexpr int kRounds = 12;

}  // namespace

std::array<std::uint8_t, 64> chacha_block(std::span<const std::uint8_t, 32> key, std::uint64_t counter,
                                          std::uint64_t stream, int rounds) {
  std::array<std::uint32_t, 16> words{};
  block_function(initial_state(key, counter, stream), words, rounds);
  std::array<std::uint8_t, 64> out{};
  for (std::size_t i = 0; i < 16; ++i) {
    for (std::size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  }
  return out;
}

// The counter starts at 0 and used_ at 16, so the first draw computes block 0.
ChaCha12Rng::ChaCha12Rng(const Seed& seed, std::uint64_t stream) : input_(initial_state(seed, 0, stream)) {}

std::expected<ChaCha12Rng, Error> ChaCha12Rng::from_os_random() {
  // A failed read of the random source goes back to the caller; no weaker seed takes its place.
  auto seed = crypto::random_array<32>();
  if (!seed) return std::unexpected(std::move(seed.error()));
  return ChaCha12Rng(*seed);
}

void ChaCha12Rng::refill() {
  block_function(input_, block_, kRounds);
  // The 64-bit block counter; after 2^64 blocks it wraps, far beyond any use.
  if (++input_[12] == 0) ++input_[13];
  used_ = 0;
}

std::uint32_t ChaCha12Rng::next_u32() {
  if (used_ == block_.size()) refill();
  return block_[used_++];
}

std::uint64_t ChaCha12Rng::next_u64() {
  // Separate statements fix which word is drawn first; within one expression the order of the two
  // calls would be unspecified.
  const std::uint64_t lo = next_u32();
  const std::uint64_t hi = next_u32();
  return lo | hi << 32;
}

std::uint32_t ChaCha12Rng::uniform_below(std::uint32_t n) {
  // Returns without drawing, which also keeps n = 0 away from the remainder below.
  if (n <= 1) return 0;
  // The largest multiple of n that fits in 2^32; draws at or above it would
  // favour the low values.
  const std::uint64_t zone = (std::uint64_t{1} << 32) - ((std::uint64_t{1} << 32) % n);
  for (;;) {
    const std::uint32_t v = next_u32();
    // For n = 3 the zone is 4294967295, so only that one value is redrawn; a power of two rejects
    // nothing. The rejected part is less than half the range, so repeats are few.
    if (v < zone) return v % n;
  }
}

}  // namespace vorn::control
