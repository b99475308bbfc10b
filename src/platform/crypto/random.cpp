#include "platform/crypto/random.hpp"

#include <sodium/core.h>
#include <sodium/randombytes.h>

namespace vorn::crypto {

std::expected<void, Error> sodium_ready() {
  // sodium_init is thread-safe and idempotent; the static keeps it to one call.
  static const int status = sodium_init();
  if (status < 0) return fail("initialise libsodium");
  return {};
}

std::expected<void, Error> fill_random(std::span<std::uint8_t> out) {
  if (auto ok = sodium_ready(); !ok) return std::unexpected(Error("read the system random source", ok.error()));
  randombytes_buf(out.data(), out.size());
  return {};
}

}  // namespace vorn::crypto
