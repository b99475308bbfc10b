/*
 * Builds the key pair that signs for the chain from configured text, and derives account ids,
 * signatures and EVM addresses from it. The native runtime takes an sr25519 pair from the signer
 * URI; frontier takes a secp256k1 pair from a private key or that URI. Text that has the shape of
 * a hex seed is decoded directly, and other text goes to the secret URI parser. Error texts made
 * here describe the problem without quoting the input, since it is secret.
 */
#include "chain/signer.hpp"

#include <sodium/utils.h>

#include <fmt/format.h>

#include "platform/crypto/hex.hpp"
#include "platform/crypto/keccak.hpp"
#include "platform/crypto/secret_uri.hpp"
#include "platform/utf8.hpp"

namespace vorn::chain {
namespace {

// The secp256k1 keys of the framework's public development phrase along the
// hard junctions of kDevSignerUris, fixed here so that selecting one needs no
// derivation. Public test keys: they must never hold value.
constexpr std::array<std::array<std::uint8_t, 32>, 3> kDevSecrets = {{
    {0x16, 0x4d, 0xba, 0x36, 0xb9, 0x64, 0x52, 0x0d, 0x4b, 0xcd, 0x5e, 0xfa, 0x58, 0xcf, 0x3b, 0x69,
     0x0f, 0x95, 0x3b, 0x43, 0x4c, 0x1a, 0xee, 0xb7, 0xd5, 0xc9, 0x9d, 0x7e, 0x9c, 0x6e, 0x2b, 0xbb},
    {0x29, 0xa5, 0x74, 0x36, 0x38, 0xa3, 0xcf, 0xb0, 0x57, 0x5e, 0x57, 0x58, 0x23, 0xd6, 0xf8, 0x11,
     0x24, 0xfa, 0x7d, 0x1d, 0x7a, 0x72, 0x40, 0xb4, 0xb7, 0x7c, 0x21, 0xe2, 0xd8, 0xeb, 0x8f, 0x49},
    {0x0b, 0x3d, 0x6e, 0xfa, 0x1d, 0x04, 0x1d, 0xb6, 0xfe, 0x75, 0xe6, 0x02, 0xd5, 0x82, 0x42, 0x7b,
     0x86, 0xdd, 0x54, 0x19, 0xfe, 0x17, 0xfb, 0x5b, 0xe9, 0xbe, 0x6c, 0x01, 0x03, 0x1a, 0xd5, 0x5a},
}};

std::string_view strip_seed_prefixes(std::string_view text) {
  text = utf8::trim_white_space(text);
  while (text.starts_with("0x")) text.remove_prefix(2);
  // Repeated prefixes are all removed, so "0x0xab" gives "ab". An uppercase "0X" stays and later
  // fails as a non-hex character.
  return text;
}

// `step` labels only a seed that decodes but is no valid secp256k1 key, such as zero; decoding
// errors pass through unchanged. The seed copy is wiped before the result is checked, so both
// outcomes clear it.
std::expected<crypto::Secp256k1Keypair, Error> keypair_from_hex(std::string_view text, std::string_view step) {
  auto seed = decode_hex_seed(text);
  if (!seed) return std::unexpected(std::move(seed.error()));
  auto pair = crypto::secp256k1_keypair(*seed);
  sodium_memzero(seed->data(), seed->size());
  if (!pair) return std::unexpected(Error(std::string(step), std::move(pair.error())));
  return pair;
}

// Why a signer URI does not parse, said without any of its text.
Error uri_syntax_error() {
  return Error(
      "the signer URI is not a secret URI: a phrase or 0x seed, then junctions //hard or /soft (none empty), "
      "then an optional ///password");
}

}  // namespace

std::string_view UpstreamSigner::display_name() const { return kind() == Kind::Sr25519 ? "sr25519" : "eth"; }

// The id is the 32-byte public key for sr25519, and the 20-byte address derived from the public
// key for secp256k1.
std::vector<std::uint8_t> UpstreamSigner::account_id() const {
  if (const auto* pair = sr25519()) return {pair->public_key.begin(), pair->public_key.end()};
  const auto address = crypto::eth_address(eth()->public_key);
  return {address.begin(), address.end()};
}

std::expected<std::vector<std::uint8_t>, Error> UpstreamSigner::sign(std::span<const std::uint8_t> payload) const {
  if (const auto* pair = sr25519()) {
    auto sig = crypto::sr25519_sign(*pair, payload);
    if (!sig) return std::unexpected(std::move(sig.error()));
    return std::vector<std::uint8_t>(sig->begin(), sig->end());
  }
  // The secp256k1 branch signs the Keccak-256 hash of the payload, while sr25519 gets the payload
  // itself. Callers pass it unhashed in both cases.
  auto sig = crypto::secp256k1_sign_recoverable(*eth(), crypto::keccak256(payload));
  if (!sig) return std::unexpected(std::move(sig.error()));
  return std::vector<std::uint8_t>(sig->begin(), sig->end());
}

// Tests the shape only: 64 hex digits after trimming, with or without "0x". A seed followed by
// junctions is longer and so is left to the URI parser.
bool is_hex_seed(std::string_view text) {
  const std::string_view rest = strip_seed_prefixes(text);
  if (rest.size() != 64) return false;
  for (char c : rest) {
    if (crypto::hex_digit_value(c) < 0) return false;
  }
  return true;
}

std::expected<std::array<std::uint8_t, 32>, Error> decode_hex_seed(std::string_view text) {
  const std::string_view rest = strip_seed_prefixes(text);
  // The checks run from length parity to characters to size, so "abc" is reported as odd, "zz" as
  // invalid at position 0, and "abcd" as 2 bytes. Positions count from after the trimmed space and
  // prefixes.
  if (rest.size() % 2 != 0) return fail("decode hex seed", Error("odd number of hexadecimal digits"));
  // Only the position of a bad character is reported: the text is a secret.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (crypto::hex_digit_value(rest[i]) < 0) {
      return fail("decode hex seed", Error(fmt::format("invalid hexadecimal character at position {}", i)));
    }
  }
  if (rest.size() != 64) return fail(fmt::format("hex seed must be 32 bytes, got {}", rest.size() / 2));
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) {
    // Two digits make one byte, high half first: "a5" gives 0xa0 | 0x05 = 0xa5.
    seed[i] = static_cast<std::uint8_t>(crypto::hex_digit_value(rest[2 * i]) << 4 |
                                        crypto::hex_digit_value(rest[2 * i + 1]));
  }
  return seed;
}

std::expected<crypto::Sr25519Keypair, Error> build_sr25519_signer(std::string_view text) {
  if (is_hex_seed(text)) {
    auto seed = decode_hex_seed(text);
    if (!seed) return std::unexpected(std::move(seed.error()));
    auto pair = crypto::sr25519_from_mini_secret(*seed);
    sodium_memzero(seed->data(), seed->size());
    return pair;
  }
  const auto uri = crypto::parse_secret_uri(text);
  if (!uri) return fail("parse sr25519 secret uri", uri_syntax_error());
  auto pair = crypto::sr25519_from_uri(*uri);
  if (!pair) return fail("build sr25519 signer from the signer URI", std::move(pair.error()));
  return pair;
}

std::expected<crypto::Secp256k1Keypair, Error> build_frontier_signer(std::optional<std::string_view> signer_uri,
                                                                     std::optional<std::string_view> eth_private_key) {
  // A given private key decides alone: if it is malformed the call fails and does not fall back to
  // the signer URI.
  if (eth_private_key) return keypair_from_hex(*eth_private_key, "build frontier signer from eth private key");
  if (!signer_uri) return fail("missing frontier signer: set VORN_ETH_PRIVKEY or VORN_SIGNER_URI");
  if (is_hex_seed(*signer_uri)) return keypair_from_hex(*signer_uri, "build frontier signer from hex seed");

  const std::string_view trimmed = utf8::trim_white_space(*signer_uri);
  for (std::size_t i = 0; i < kDevSignerUris.size(); ++i) {
    // The index pairs the two arrays, so `kDevSecrets` must keep the order and length of
    // `kDevSignerUris`. The match is exact after trimming; any other spelling is derived through
    // the parser below.
    if (trimmed == kDevSignerUris[i]) return crypto::secp256k1_keypair(kDevSecrets[i]);
  }
  const auto uri = crypto::parse_secret_uri(*signer_uri);
  if (!uri) return fail("parse frontier secret uri", uri_syntax_error());
  auto pair = crypto::secp256k1_from_uri(*uri);
  if (!pair) return fail("build frontier signer from the signer URI", std::move(pair.error()));
  return pair;
}

// The runtime selects the key type. On native, `eth_private_key` is ignored and a URI of white
// space alone counts as missing.
std::expected<UpstreamSigner, Error> build_upstream_signer(RuntimeKind runtime, std::optional<std::string_view> signer_uri,
                                                           std::optional<std::string_view> eth_private_key) {
  if (runtime == RuntimeKind::Frontier) {
    auto pair = build_frontier_signer(signer_uri, eth_private_key);
    if (!pair) return std::unexpected(std::move(pair.error()));
    return UpstreamSigner(std::move(*pair));
  }
  const std::string_view uri = signer_uri ? utf8::trim_white_space(*signer_uri) : std::string_view();
  if (uri.empty()) return fail("native runtime requires VORN_SIGNER_URI");
  auto pair = build_sr25519_signer(uri);
  if (!pair) return std::unexpected(std::move(pair.error()));
  return UpstreamSigner(std::move(*pair));
}

std::expected<std::optional<std::string>, ChainError> signer_evm_address(std::optional<std::string_view> signer_uri,
                                                                        std::optional<std::string_view> eth_private_key) {
  // Having neither setting is no error here, only no address, unlike in `build_frontier_signer`.
  // Once one is given, a failure to build the pair is returned as a read failure.
  if (!signer_uri && !eth_private_key) return std::optional<std::string>();
  auto pair = build_frontier_signer(signer_uri, eth_private_key);
  if (!pair) return std::unexpected(ChainError::read_failed(pair.error().message()));
  return evm_address_of(pair->public_key);
}

std::string evm_address_of(const std::array<std::uint8_t, 65>& public_key) {
  const std::string text = "0x" + crypto::to_hex(crypto::eth_address(public_key));
  return normalize_evm_address(text).value_or(text);
}

// Accepts 42 characters after trimming, the prefix and 40 hex digits, and returns them in lower
// case with "0x", so that equal addresses compare equal as text. A mixed-case checksum is not
// verified, just lowered.
std::optional<std::string> normalize_evm_address(std::string_view text) {
  text = utf8::trim_white_space(text);
  if (text.size() != 42 || !(text.starts_with("0x") || text.starts_with("0X"))) return std::nullopt;
  std::string out = "0x";
  for (char c : text.substr(2)) {
    if (crypto::hex_digit_value(c) < 0) return std::nullopt;
    out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace vorn::chain
