/*
 * Hashes data by XORing it into a 200-byte sponge state and permuting that state between blocks.
 * keccak256 absorbs and pads the input, keccak_f1600 turns the state bytes into 64-bit lanes and
 * back, and permute runs the 24 rounds on those lanes. Nothing is kept between calls, as the state
 * belongs to the caller.
 */
#include "platform/crypto/keccak.hpp"

#include <sodium/utils.h>

#include <algorithm>
#include <bit>

namespace vorn::crypto {
namespace {

constexpr std::array<std::uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};
constexpr std::array<int, 24> kRotations = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                            27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr std::array<int, 24> kPiLanes = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                          15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

void permute(std::array<std::uint64_t, 25>& a) {
  std::array<std::uint64_t, 5> c{};
  for (std::uint64_t rc : kRoundConstants) {
    // theta
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
    for (int x = 0; x < 5; ++x) {
      const std::uint64_t d = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // rho and pi
    std::uint64_t carry = a[1];
    // Walks one cycle of 24 lanes with a single displaced value in carry: lane 1 goes to lane 10
    // rotated by 1, the old lane 10 to lane 7 rotated by 3, and the last step fills lane 1. Lane 0
    // stays put. The two tables are read in step, so their order must match.
    for (int i = 0; i < 24; ++i) {
      const int j = kPiLanes[i];
      const std::uint64_t next = a[j];
      a[j] = std::rotl(carry, kRotations[i]);
      carry = next;
    }
    // chi
    for (int y = 0; y < 25; y += 5) {
      // The row is copied first because its five results need the old values.
      for (int x = 0; x < 5; ++x) c[x] = a[y + x];
      for (int x = 0; x < 5; ++x) a[y + x] = c[x] ^ (~c[(x + 1) % 5] & c[(x + 2) % 5]);
    }
    // iota
    a[0] ^= rc;
  }
}

}  // namespace

void keccak_f1600(std::array<std::uint8_t, 200>& state) {
  std::array<std::uint64_t, 25> lanes{};
  for (int i = 0; i < 25; ++i) {
    std::uint64_t v = 0;
    // Shifting bytes in, highest first, gives the same lanes whatever the host byte order.
    for (int b = 7; b >= 0; --b) v = (v << 8) | state[i * 8 + b];
    lanes[i] = v;
  }
  permute(lanes);
  for (int i = 0; i < 25; ++i) {
    for (int b = 0; b < 8; ++b) state[i * 8 + b] = static_cast<std::uint8_t>(lanes[i] >> (8 * b));
  }
  // The lanes can hold secret transcript state.
  sodium_memzero(lanes.data(), sizeof lanes);
}

std::array<std::uint8_t, 32> keccak256(std::span<const std::uint8_t> data) {
  constexpr std::size_t kRate = 136;
  std::array<std::uint8_t, 200> state{};
  while (data.size() >= kRate) {
    for (std::size_t i = 0; i < kRate; ++i) state[i] ^= data[i];
    keccak_f1600(state);
    data = data.subspan(kRate);
  }
  for (std::size_t i = 0; i < data.size(); ++i) state[i] ^= data[i];
  // Between 0 and 135 bytes remain here, so empty input or an exact multiple of 136 gets a block
  // of padding alone. With 135 left, both marks fall on byte 135 and XOR to 0x81.
  state[data.size()] ^= 0x01;
  state[kRate - 1] ^= 0x80;
  keccak_f1600(state);
  std::array<std::uint8_t, 32> out{};
  std::copy_n(state.begin(), out.size(), out.begin());
  return out;
}

}  // namespace vorn::crypto
