/*
 * Turns the text of a secret URI into a key pair. parse_secret_uri splits the text into phrase,
 * junctions and password, and converts each junction to a 32-byte chain code on the way. The two
 * key functions then take the root seed from secret_uri_seed and apply the junctions from left to
 * right, so their order decides the key. For sr25519 the steps act on a key pair, for secp256k1 on
 * the seed itself.
 */
#include "platform/crypto/secret_uri.hpp"

#include <sodium/utils.h>

#include <algorithm>
#include <limits>

#include "platform/crypto/bip39.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/hex.hpp"

namespace vorn::crypto {
namespace {

bool is_phrase_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
}

// Rust's u64 parser: an optional '+', then one or more ASCII digits, no overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. After 1844674407370955161 a final digit 5 is
    // accepted, giving the largest u64, while a 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Writes a SCALE compact integer, whose two lowest bits give the mode. For example, 5 becomes the
// byte 0x14, and 64 becomes 257, written as 0x01 0x01.
void append_compact_length(std::vector<std::uint8_t>& out, std::uint64_t n) {
  if (n < (1ULL << 6)) {
    out.push_back(static_cast<std::uint8_t>(n << 2));
  } else if (n < (1ULL << 14)) {
    const std::uint64_t v = (n << 2) | 1;
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  } else if (n < (1ULL << 30)) {
    const std::uint64_t v = (n << 2) | 2;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  } else {
    // In the big mode the first byte holds the byte count less 4, so at least four bytes follow; n
    // is 2^30 or more here and needs them.
    int bytes = 4;
    while (bytes < 8 && (n >> (8 * bytes)) != 0) ++bytes;
    out.push_back(static_cast<std::uint8_t>(((bytes - 4) << 2) | 3));
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
}

void wipe(std::optional<std::string>& s) {
  if (s && !s->empty()) sodium_memzero(s->data(), s->size());
}

}  // namespace

DeriveJunction junction_from_text(std::string_view text, bool hard) {
  std::vector<std::uint8_t> encoded;
  // Equal numbers give equal junctions however they are written: "7", "+7" and "007" are the same.
  // A number too large for u64 is encoded as a string instead.
  if (const auto number = parse_u64(text)) {
    for (int i = 0; i < 8; ++i) encoded.push_back(static_cast<std::uint8_t>(*number >> (8 * i)));
  } else {
    append_compact_length(encoded, text.size());
    encoded.insert(encoded.end(), text.begin(), text.end());
  }
  DeriveJunction j;
  j.hard = hard;
  // With its one-byte length, a 31-byte string just fits in 32; a 32-byte string encodes to 33 and
  // is hashed.
  if (encoded.size() > j.chain_code.size()) {
    j.chain_code = blake2b_256(encoded);
  } else {
    std::copy(encoded.begin(), encoded.end(), j.chain_code.begin());
  }
  sodium_memzero(encoded.data(), encoded.size());
  return j;
}

SecretUri::~SecretUri() {
  wipe(phrase);
  wipe(password);
}

// For "//Alice/1///pw" the phrase stays unset, Alice becomes a hard junction, 1 a soft one, and pw
// the password.
std::optional<SecretUri> parse_secret_uri(std::string_view text) {
  SecretUri uri;
  std::size_t pos = 0;
  while (pos < text.size() && is_phrase_char(text[pos])) ++pos;
  if (pos > 0) uri.phrase = std::string(text.substr(0, pos));

  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    // Has to be tested before "//", which would match the same text. Slashes after this point
    // belong to the password, and an empty password is stored as present.
    if (rest.starts_with("///")) {
      const std::string_view password = rest.substr(3);
      // The password runs to the end of the text but, like a regex '.', not over a line feed.
      if (password.find('\n') != std::string_view::npos) return std::nullopt;
      uri.password = std::string(password);
      return uri;
    }
    const bool hard = rest.starts_with("//");
    const std::size_t start = pos + (hard ? 2 : 1);
    // Refuses a character that ends the phrase without being a slash, as in "a_b", and a trailing
    // slash with no name after it.
    if (rest.front() != '/' || start >= text.size() || text[start] == '/') return std::nullopt;
    std::size_t end = start;
    while (end < text.size() && text[end] != '/') ++end;
    uri.junctions.push_back(junction_from_text(text.substr(start, end - start), hard));
    pos = end;
  }
  return uri;
}

std::expected<std::array<std::uint8_t, 32>, Error> secret_uri_seed(const SecretUri& uri) {
  const std::string_view phrase = uri.phrase ? std::string_view(*uri.phrase) : kDevPhrase;
  if (phrase.starts_with("0x")) {
    auto bytes = from_hex(phrase.substr(2));
    std::array<std::uint8_t, 32> seed{};
    // The decoded bytes are wiped whether or not their length is right. The password plays no part
    // for a hex seed.
    const bool ok = bytes && bytes->size() == seed.size();
    if (ok) std::copy(bytes->begin(), bytes->end(), seed.begin());
    if (bytes) sodium_memzero(bytes->data(), bytes->size());
    if (!ok) return fail("secret uri seed must be 0x and 64 hexadecimal digits");
    return seed;
  }
  return mini_secret_from_mnemonic(phrase, uri.password.value_or(""));
}

std::expected<Sr25519Keypair, Error> sr25519_from_uri(const SecretUri& uri) {
  auto seed = secret_uri_seed(uri);
  if (!seed) return std::unexpected(std::move(seed.error()));
  Sr25519Keypair pair = sr25519_from_mini_secret(*seed);
  sodium_memzero(seed->data(), seed->size());
  for (const DeriveJunction& j : uri.junctions) {
    if (j.hard) {
      pair = sr25519_derive_hard(pair, j.chain_code);
    } else {
      // Soft derivation draws random bytes and so can fail, but only the nonce depends on them;
      // the secret and public keys of a path are repeatable.
      auto next = sr25519_derive_soft(pair, j.chain_code);
      if (!next) return std::unexpected(std::move(next.error()));
      pair = std::move(*next);
    }
  }
  return pair;
}

// Intermediate seeds are only hash input, so validity as a scalar is checked once, on the final
// seed.
std::expected<Secp256k1Keypair, Error> secp256k1_from_uri(const SecretUri& uri) {
  auto seed = secret_uri_seed(uri);
  if (!seed) return std::unexpected(std::move(seed.error()));
  for (const DeriveJunction& j : uri.junctions) {
    if (!j.hard) {
      sodium_memzero(seed->data(), seed->size());
      return fail(
          "derivation paths are not supported: secp256k1 keys derive along hard junctions (//name) only, "
          "not soft ones (/name) nor a BIP-44 path");
    }
    *seed = secp256k1_derive_hard(*seed, j.chain_code);
  }
  // The result is kept in a variable so that the seed is wiped on failure as well as success.
  auto pair = secp256k1_keypair(*seed);
  sodium_memzero(seed->data(), seed->size());
  return pair;
}

}  // namespace vorn::crypto
