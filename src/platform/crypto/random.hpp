#pragma once
// Secure random bytes from the operating system, through libsodium.

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "platform/error.hpp"

namespace vorn::crypto {

// Initialises libsodium once; every caller of a libsodium routine that needs
// its state goes through this.
std::expected<void, Error> sodium_ready();

std::expected<void, Error> fill_random(std::span<std::uint8_t> out);

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, Error> random_array() {
  std::array<std::uint8_t, N> out{};
  if (auto ok = fill_random(out); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace vorn::crypto
