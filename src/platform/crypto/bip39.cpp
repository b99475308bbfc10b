/*
 * Decodes a word phrase into the entropy it carries and stretches that entropy into a 32-byte
 * secret. mini_secret_from_mnemonic chains the two steps and stops at the first error; either step
 * can also be called on its own. The functions share no mutable state, and failures come back as
 * an Error with a fixed text.
 */
#include "platform/crypto/bip39.hpp"

#include <openssl/evp.h>
#include <sodium/crypto_hash_sha256.h>
#include <sodium/utils.h>

#include <algorithm>
#include <limits>
#include <string>

namespace vorn::crypto {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

constexpr std::size_t kMaxWords = 24;

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> mnemonic_to_entropy(std::string_view phrase) {
  std::vector<std::string_view> given;
  for (std::size_t i = 0; i < phrase.size();) {
    if (is_ascii_space(phrase[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < phrase.size() && !is_ascii_space(phrase[end])) ++end;
    // Checked before the push, so a 25th word ends the scan and the count can't outgrow the fixed
    // index array below.
    if (given.size() == kMaxWords) return fail("mnemonic must have 12, 15, 18, 21 or 24 words");
    given.push_back(phrase.substr(i, end - i));
    i = end;
  }
  const std::size_t count = given.size();
  // With the cap of 24 above, at least 12 and divisible by 3 leaves exactly the five lengths named
  // in the message.
  if (count < 12 || count % 3 != 0) return fail("mnemonic must have 12, 15, 18, 21 or 24 words");

  const auto& words = bip39_english_words();
  std::array<std::uint16_t, kMaxWords> indices{};
  for (std::size_t w = 0; w < count; ++w) {
    // The binary search relies on the word list being in ascending byte order. The match is exact,
    // with no case folding or prefix matching.
    const auto it = std::lower_bound(words.begin(), words.end(), given[w]);
    if (it == words.end() || *it != given[w]) return fail("mnemonic has a word outside the English word list");
    indices[w] = static_cast<std::uint16_t>(it - words.begin());
  }

  // A word carries 11 bits and one bit in 33 is checksum: 12 words give 132 bits, 4 of checksum
  // and 16 bytes of entropy; 24 words give 264 bits, 8 and 32.
  const std::size_t checksum_bits = count * 11 / 33;
  const std::size_t entropy_bytes = checksum_bits * 4;
  std::array<std::uint8_t, 33> bits{};  // entropy then checksum, big-endian bit order
  std::size_t bit = 0;
  for (std::size_t w = 0; w < count; ++w) {
    // The bit position runs on across words, highest bit first: the second word starts at bit 11,
    // which is mask 0x10 of byte 1.
    for (int b = 10; b >= 0; --b, ++bit) {
      if ((indices[w] >> b) & 1) bits[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    }
  }
  std::array<std::uint8_t, 32> hash{};
  crypto_hash_sha256(hash.data(), bits.data(), entropy_bytes);
  // The checksum is the top bits of the hash's first byte, so 12 words shift by 4 and 24 words by
  // 0.
  const auto expected_checksum = static_cast<std::uint8_t>(hash[0] >> (8 - checksum_bits));
  const auto given_checksum = static_cast<std::uint8_t>(bits[entropy_bytes] >> (8 - checksum_bits));
  std::vector<std::uint8_t> entropy(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(entropy_bytes));
  sodium_memzero(bits.data(), bits.size());
  sodium_memzero(indices.data(), sizeof indices);
  if (expected_checksum != given_checksum) {
    sodium_memzero(entropy.data(), entropy.size());
    return fail("mnemonic checksum does not match");
  }
  return entropy;
}

std::expected<std::array<std::uint8_t, 32>, Error> mini_secret_from_entropy(std::span<const std::uint8_t> entropy,
                                                                            std::string_view password) {
  if (entropy.size() < 16 || entropy.size() > 32 || entropy.size() % 4 != 0) return fail("invalid mnemonic entropy");
  // OpenSSL takes the salt length as an int; the 8 leaves room for the "mnemonic" prefix.
  if (password.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) - 8) {
    return fail("mnemonic password too long");
  }
  std::string salt = "mnemonic";
  salt.append(password);
  std::array<std::uint8_t, 64> seed{};
  const int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(entropy.data()), static_cast<int>(entropy.size()),
                                   reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                                   2048, EVP_sha512(), static_cast<int>(seed.size()), seed.data());
  // The salt contains the password, so it is wiped before the result is checked, on failure too.
  sodium_memzero(salt.data(), salt.size());
  if (ok != 1) return fail("stretch mnemonic entropy");
  std::array<std::uint8_t, 32> mini{};
  std::copy_n(seed.begin(), mini.size(), mini.begin());
  sodium_memzero(seed.data(), seed.size());
  return mini;
}

std::expected<std::array<std::uint8_t, 32>, Error> mini_secret_from_mnemonic(std::string_view phrase,
                                                                             std::string_view password) {
  auto entropy = mnemonic_to_entropy(phrase);
  if (!entropy) return std::unexpected(std::move(entropy.error()));
  auto mini = mini_secret_from_entropy(*entropy, password);
  // Reached whether or not the stretching succeeded, so the entropy is wiped either way.
  sodium_memzero(entropy->data(), entropy->size());
  return mini;
}

}  // namespace vorn::crypto
