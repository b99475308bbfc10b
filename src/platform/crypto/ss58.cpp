/*
 * Builds the address text in two steps: ss58_address lays out prefix, account and a two-byte
 * checksum, and base58 turns those 35 bytes into text.
 */
#include "platform/crypto/ss58.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/crypto/hash.hpp"

namespace vorn::crypto {

namespace {

std::string base58(const std::vector<std::uint8_t>& bytes) {
  static constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  // Digits of the number in base 58, least significant first.
  std::vector<std::uint8_t> digits;
  for (std::uint8_t byte : bytes) {
    unsigned carry = byte;
    for (std::uint8_t& d : digits) {
      // Each new byte multiplies the number so far by 256 and adds itself. Bytes 1, 0 give digits
      // 24, 4 (4 * 58 + 24 = 256), written "5R".
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry != 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out;
  // Leading zero bytes add no digits, so each is written as a '1' to keep the byte count
  // recoverable.
  for (std::size_t i = 0; i < bytes.size() && bytes[i] == 0; ++i) out += kAlphabet[0];
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out += kAlphabet[*it];
  return out;
}

}  // namespace

std::string ss58_address(const std::array<std::uint8_t, 32>& account, std::uint8_t prefix) {
  std::vector<std::uint8_t> body;
  body.reserve(1 + account.size() + 2);
  body.push_back(static_cast<std::uint8_t>(prefix & 0x3f));
  body.insert(body.end(), account.begin(), account.end());
  std::vector<std::uint8_t> preimage{'S', 'S', '5', '8', 'P', 'R', 'E'};
  preimage.insert(preimage.end(), body.begin(), body.end());
  const auto checksum = blake2b_512(preimage);
  body.push_back(checksum[0]);
  body.push_back(checksum[1]);
  return base58(body);
}

}  // namespace vorn::crypto
