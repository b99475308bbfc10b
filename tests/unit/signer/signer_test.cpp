// Signer selection, hex seeds, EVM addresses, chain error texts and key generation.
#include <gtest/gtest.h>
#include <secp256k1.h>
#include <secp256k1_recovery.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "chain/chain_error.hpp"
#include "chain/signer.hpp"
#include "keys/eth_keygen.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/keccak.hpp"
#include "platform/crypto/secret_uri.hpp"

namespace vorn::chain {
namespace {

using crypto::to_hex;
using std::nullopt;
using Opt = std::optional<std::string>;

// 64 lowercase digits, so 32 bytes. The tables below cut, extend or alter it to get inputs just
// outside the accepted form.
const std::string kSeed = "e5be9a5092b81bca64be81d212e7f2f9eba183bb7a90954f7b76361f6edb5c0a";
// The scalar 1 padded to 64 digits, the smallest secret key secp256k1 accepts, since zero is
// refused.
const std::string kKeyOne = std::string(63, '0') + "1";

// The view points into the given string and copies nothing, so the string has to live as long as
// the view is used.
std::optional<std::string_view> view(const Opt& s) { return s ? std::optional<std::string_view>(*s) : nullopt; }

// Takes valid hex of at most 64 digits and no 0x prefix, as neither the decoding result nor the
// length is checked here. Fewer digits would leave zero bytes at the end.
std::array<std::uint8_t, 32> seed_bytes(const std::string& hex) {
  std::array<std::uint8_t, 32> out{};
  const auto v = *crypto::from_hex(hex);
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// Derives the expected key straight from the crypto functions, bypassing the signer code under
// test. Both results are dereferenced unchecked, so the URI must be a valid one.
std::string sr_public(const std::string& uri) {
  return to_hex(crypto::sr25519_from_uri(*crypto::parse_secret_uri(uri))->public_key);
}
// Gives the address as 40 digits without 0x, the form to_hex yields for an account id in the table
// test.
std::string eth_of_secret(const std::string& hex) {
  return to_hex(crypto::eth_address(crypto::secp256k1_keypair(seed_bytes(hex))->public_key));
}

// What a signer built from a configuration must be: its kind and account,
// or its error chain.
struct BuildCase {
  const char* what;
  RuntimeKind runtime;
  Opt uri;
  Opt key;
  // Also decides how account_or_error is read.
  std::optional<UpstreamSigner::Kind> kind;  // nullopt: the build fails
  std::string account_or_error;              // account hex, or the error chain
};

// What the causes say, without the URI.
const std::string kUriSyntax =
    "the signer URI is not a secret URI: a phrase or 0x seed, then junctions //hard or /soft (none empty), then an "
    "optional ///password";
// Shared by the soft junction and BIP-44 cases, which must fail with the same cause.
const std::string kNoPaths =
    "derivation paths are not supported: secp256k1 keys derive along hard junctions (//name) only, not soft ones "
    "(/name) nor a BIP-44 path";

// The table fixes an order of choice. A Frontier key wins over the URI, even when the key is bad
// or the URI could not be parsed, while Native ignores the key, as "zz" beside //Alice shows. A
// URI that is a hex seed after trimming is used as a seed, and other text goes to the secret URI
// parser.
TEST(BuildUpstreamSigner, ChoosesTheConfiguredKeyOrFailsWithTheStep) {
  using K = UpstreamSigner::Kind;
  const auto N = RuntimeKind::Native;
  const auto F = RuntimeKind::Frontier;
  // Computed once from the raw seed, since the spaced, prefixed, bare and double-prefixed
  // spellings must all give this same key.
  const std::string sr_seed_pub = to_hex(crypto::sr25519_from_mini_secret(seed_bytes(kSeed)).public_key);
  // Lengths pick the error. Dropping one digit leaves 63: as a URI that is no seed and is taken
  // for a phrase with too few words, as a key it is an odd number of digits. Dropping two leaves
  // 62, which decode to 31 bytes. The bad character is reported at position 5 because counting
  // starts after the 0x.
  const std::vector<BuildCase> cases = {
      {"native, no uri", N, nullopt, nullopt, nullopt, "native runtime requires VORN_SIGNER_URI"},
      {"native, blank uri", N, " \t\u3000", nullopt, nullopt, "native runtime requires VORN_SIGNER_URI"},
      {"native, prefixed seed in spaces", N, "  0x" + kSeed + " ", nullopt, K::Sr25519, sr_seed_pub},
      {"native, bare seed", N, kSeed, nullopt, K::Sr25519, sr_seed_pub},
      {"native, double prefix", N, "0x0x" + kSeed, nullopt, K::Sr25519, sr_seed_pub},
      {"native, 63 digits is a uri", N, kSeed.substr(1), nullopt, nullopt,
       "build sr25519 signer from the signer URI: mnemonic must have 12, 15, 18, 21 or 24 words"},
      {"native, uri", N, " //Alice ", "zz", K::Sr25519, sr_public("//Alice")},
      {"native, uri in Unicode white space", N, "\u3000//Alice\u00A0\n", nullopt, K::Sr25519, sr_public("//Alice")},
      // Not UTF-8, so not white space: the bytes stay part of the URI.
      {"native, overlong space before the uri", N, "\xC0\xA0//Alice", nullopt, nullopt,
       "parse sr25519 secret uri: " + kUriSyntax},
      {"native, bad syntax", N, "//Alice/", nullopt, nullopt, "parse sr25519 secret uri: " + kUriSyntax},
      {"native, seed in uri syntax", N, "0x1234//a", nullopt, nullopt,
       "build sr25519 signer from the signer URI: secret uri seed must be 0x and 64 hexadecimal digits"},
      {"frontier, short key wins over uri", F, "//Morva", kSeed.substr(2), nullopt, "hex seed must be 32 bytes, got 31"},
      {"frontier, odd key", F, "//Morva", kSeed.substr(1), nullopt, "decode hex seed: odd number of hexadecimal digits"},
      {"frontier, bad key character", F, nullopt, "0x" + kSeed.substr(0, 5) + "g" + kSeed.substr(6), nullopt,
       "decode hex seed: invalid hexadecimal character at position 5"},
      {"frontier, zero key", F, "//Morva", std::string(64, '0'), nullopt,
       "build frontier signer from eth private key: "
       "secret key is not a valid secp256k1 scalar (zero or not below the group order)"},
      {"frontier, key", F, "not even a uri!", "0x" + kKeyOne, K::Eth, "7e5f4552091a69125d5dfcb7b8c2659029395bdf"},
      {"frontier, neither", F, nullopt, nullopt, nullopt,
       "missing frontier signer: set VORN_ETH_PRIVKEY or VORN_SIGNER_URI"},
      {"frontier, hex seed uri", F, " " + kSeed, nullopt, K::Eth, eth_of_secret(kSeed)},
      {"frontier, zero seed uri", F, std::string(64, '0'), nullopt, nullopt,
       "build frontier signer from hex seed: "
       "secret key is not a valid secp256k1 scalar (zero or not below the group order)"},
      {"frontier, soft junction", F, "//Alice/soft", nullopt, nullopt,
       "build frontier signer from the signer URI: " + kNoPaths},
      {"frontier, BIP-44 path", F, "//Alice/m/44'/60'/0'/0/0", nullopt, nullopt,
       "build frontier signer from the signer URI: " + kNoPaths},
      {"native, words not in the list", N, "these words are not in the english list at all but twelve", nullopt,
       nullopt, "build sr25519 signer from the signer URI: mnemonic has a word outside the English word list"},
      {"frontier, bad syntax", F, "a-b", nullopt, nullopt, "parse frontier secret uri: " + kUriSyntax},
      {"frontier, default uri in spaces", F, "\t//Morva ", nullopt, K::Eth, "8e3d9abecd56a718e1511c91e59e5453a1f6edc5"},
  };
  for (const auto& c : cases) {
    auto signer = build_upstream_signer(c.runtime, view(c.uri), view(c.key));
    if (!c.kind) {
      ASSERT_FALSE(signer) << c.what;
      // Compares the whole chain, so both the failed step and its cause are fixed.
      EXPECT_EQ(signer.error().chain(), c.account_or_error) << c.what;
      continue;
    }
    ASSERT_TRUE(signer) << c.what << ": " << signer.error().chain();
    EXPECT_EQ(signer->kind(), *c.kind) << c.what;
    // For sr25519 the account is the 32-byte public key, for eth the 20-byte address; both are
    // compared as hex without a prefix.
    EXPECT_EQ(to_hex(signer->account_id()), c.account_or_error) << c.what;
  }
}

TEST(BuildUpstreamSigner, ErrorsNeverQuoteTheSecret) {
  // Each input has to fail under both runtimes. With no URI, Native fails for the missing URI,
  // while Frontier gets as far as decoding the key.
  const std::vector<std::pair<Opt, Opt>> inputs = {
      {nullopt, "0x" + kSeed + "ab"},
      {nullopt, kSeed.substr(0, 10) + "Zq" + kSeed.substr(12)},
      {"tree frog tree frog tree frog tree frog tree frog tree frog//x", nullopt},
      {kSeed.substr(3) + "//x", nullopt},
  };
  for (const auto& [uri, key] : inputs) {
    for (RuntimeKind runtime : {RuntimeKind::Native, RuntimeKind::Frontier}) {
      auto signer = build_upstream_signer(runtime, view(uri), view(key));
      ASSERT_FALSE(signer);
      const std::string chain = signer.error().chain();
      for (const Opt& secret : {uri, key}) {
        if (!secret) continue;
        // The first eight characters stand for the secret, such as "tree fro" for the phrase. The
        // next check also catches a quote that starts at a later pair of the repeated words.
        EXPECT_EQ(chain.find(secret->substr(0, 8)), std::string::npos) << chain;
        EXPECT_EQ(chain.find("tree frog"), std::string::npos) << chain;
      }
    }
  }
}

TEST(DevelopmentSigners, ThreeFixedDistinctKeysOfTheDevelopmentPhrase) {
  // These addresses are listed in the README.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"//Morva", "0x8e3d9abecd56a718e1511c91e59e5453a1f6edc5"},
      {"//Ilo", "0xe2ee0351169aeaf9e59e20322673813dc68a8eb6"},
      {"//Sorrell", "0x4f6be0a6c3d58997cce5d845474bbd90625d233c"},
  };
  // Stops the test on a size mismatch, because the lines below index three entries.
  ASSERT_EQ(kDevSignerUris.size(), expected.size());
  // The lengths include the two slashes: 2 + 5 here, then 2 + 3 and 2 + 7.
  EXPECT_EQ(kDevSignerUris[0].size(), 7u);
  EXPECT_EQ(kDevSignerUris[1].size(), 5u);
  EXPECT_EQ(kDevSignerUris[2].size(), 9u);
  std::set<std::string> addresses;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& [uri, address] = expected[i];
    EXPECT_EQ(kDevSignerUris[i], uri);
    EXPECT_TRUE(uri.starts_with("//"));
    auto pair = build_frontier_signer(uri, nullopt);
    ASSERT_TRUE(pair) << uri;
    // A second derivation that does not pass through the signer code, so the secrets can be
    // compared and not just the addresses.
    auto derived = crypto::secp256k1_from_uri(*crypto::parse_secret_uri(uri));
    ASSERT_TRUE(derived);
    EXPECT_EQ(pair->secret, derived->secret) << uri;
    EXPECT_EQ(signer_evm_address(uri, nullopt).value(), address);
    // The set receives the listed addresses, each just compared with the derived one, so a size of
    // three shows that no two URIs share an address.
    addresses.insert(address);
  }
  EXPECT_EQ(addresses.size(), 3u);
  // Case matters: "//morva" is an ordinary secret URI with another key.
  EXPECT_NE(signer_evm_address("//morva", nullopt).value(), expected[0].second);
}

// A seed is 64 hex digits in either case, after trimming Unicode white space at the ends and then
// lowercase 0x prefixes, which may repeat. A capital 0X is not a prefix, and a space after the
// prefix is not trimmed, so both make the text something else.
TEST(HexSeed, Recognition) {
  struct Case {
    std::string text;
    bool seed;
  };
  std::string upper = kSeed;
  // toupper is undefined for negative values, which a plain char can hold, hence the detour
  // through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {kSeed, true},
      {"0x" + kSeed, true},
      {"0x0x" + kSeed, true},
      {upper, true},
      {" \u00a0\t0x" + kSeed + "\u2028\u3000", true},
      {"0X" + kSeed, false},
      {kSeed.substr(1), false},
      {kSeed + "0", false},
      {kSeed.substr(1) + "g", false},
      {"0x", false},
      {"", false},
      {"0x " + kSeed, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hex_seed(c.text), c.seed) << c.text;
}

TEST(HexSeed, Decoding) {
  struct Case {
    std::string text;
    std::string result;  // hex bytes, or the error chain
  };
  std::string mixed = kSeed;
  // Raises every third character, so letters of both cases occur in one seed. The decoded bytes
  // print in lowercase again and must equal kSeed.
  for (std::size_t i = 0; i < mixed.size(); i += 3) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  // The inputs with a bad character keep an even 64 characters after the prefix, so the parity
  // error cannot hide the position. The two-byte character replaces two digits for that reason: 2
  // + 2 + 60 bytes. "abc" is both odd and too short, and the odd count is what gets reported.
  const std::vector<Case> cases = {
      {" 0x" + mixed + " ", kSeed},
      {"0x0x" + kSeed, kSeed},
      {"", "hex seed must be 32 bytes, got 0"},
      {"0x" + kSeed + "00", "hex seed must be 32 bytes, got 33"},
      {"abc", "decode hex seed: odd number of hexadecimal digits"},
      {"0xzz" + kSeed.substr(2), "decode hex seed: invalid hexadecimal character at position 0"},
      {kSeed.substr(0, 63) + "-", "decode hex seed: invalid hexadecimal character at position 63"},
      // Position counts bytes: the two-byte character starts at byte 2.
      {"ab\u00e9" + kSeed.substr(4), "decode hex seed: invalid hexadecimal character at position 2"},
  };
  for (const auto& c : cases) {
    auto r = decode_hex_seed(c.text);
    // Folds both outcomes into one string, so a wrong success and a wrong error each show up in
    // the same comparison.
    EXPECT_EQ(r ? to_hex(*r) : r.error().chain(), c.result) << c.text;
  }
}

TEST(SignerEvmAddress, FromEitherInputAndFailuresAsReadFailed) {
  // With neither input the call succeeds and holds no address, whereas build_upstream_signer
  // reports a missing signer for the same inputs.
  EXPECT_EQ(signer_evm_address(nullopt, nullopt).value(), nullopt);
  EXPECT_EQ(signer_evm_address(nullopt, kKeyOne).value(), "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf");
  EXPECT_EQ(signer_evm_address("//Morva", nullopt).value(), "0x8e3d9abecd56a718e1511c91e59e5453a1f6edc5");
  const auto derived = signer_evm_address("//Alice", nullopt).value();
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->size(), 42u);
  // Normalizing changes nothing, so the address already has the 0x prefix and lowercase digits.
  EXPECT_EQ(*derived, normalize_evm_address(*derived));

  // The URI is usable, but the zero key is still preferred and fails; there is no falling back
  // from a bad key.
  auto zero = signer_evm_address("//Morva", std::string(64, '0'));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, ChainError::Kind::ReadFailed);
  // Only the outer step is kept as text. The cause, which build_upstream_signer gives in its chain
  // for the same key, does not appear.
  EXPECT_EQ(zero.error().text, "build frontier signer from eth private key");
  EXPECT_EQ(zero.error().display(), "chain read failed: build frontier signer from eth private key");
  // A URI only sr25519 accepts still has no EVM address.
  auto soft = signer_evm_address("//Alice/soft", nullopt);
  ASSERT_FALSE(soft);
  EXPECT_EQ(soft.error().text, "build frontier signer from the signer URI");
}

// Unlike a hex seed, an address may start with 0X, but it needs a prefix and exactly 40 digits.
// "00" followed by the digits has the right total length of 42 and is still refused. Letter case
// is folded, and white space at the ends is trimmed.
TEST(NormalizeEvmAddress, Table) {
  const std::string digits = "7e5f4552091a69125d5dfcb7b8c2659029395bdf";
  std::string upper = digits;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::vector<std::pair<std::string, Opt>> cases = {
      {"0X" + upper, "0x" + digits},
      {"0x7E5F4552091a69125D5DfCb7b8C2659029395Bdf", "0x" + digits},
      {"  0x" + digits + "\n", "0x" + digits},
      {"0x" + digits.substr(1), nullopt},
      {"0x" + digits + "0", nullopt},
      {"0x" + digits.substr(1) + "g", nullopt},
      {"00" + digits, nullopt},
      {digits, nullopt},
      {"", nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_evm_address(text), expected) << text;
}

TEST(UpstreamSigner, NamesAccountsAndSignatures) {
  auto sr = build_upstream_signer(RuntimeKind::Native, "//Alice", nullopt);
  auto eth = build_upstream_signer(RuntimeKind::Frontier, nullopt, kKeyOne);
  ASSERT_TRUE(sr && eth);
  EXPECT_EQ(sr->display_name(), "sr25519");
  EXPECT_EQ(eth->display_name(), "eth");
  EXPECT_EQ(sr->account_id().size(), 32u);
  EXPECT_EQ(eth->account_id().size(), 20u);

  const std::string payload = "call bytes";
  // The span only borrows the payload's bytes, so payload must stay alive and unchanged through
  // both signatures.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  auto sr_sig = sr->sign(bytes);
  ASSERT_TRUE(sr_sig);
  ASSERT_EQ(sr_sig->size(), 64u);
  // Verification takes a fixed-size array, while sign returns a container whose size varies by
  // kind. The size assertion above keeps the copy within the 64 bytes.
  crypto::Sr25519Signature fixed{};
  std::copy(sr_sig->begin(), sr_sig->end(), fixed.begin());
  EXPECT_TRUE(crypto::sr25519_verify(sr->sr25519()->public_key, bytes, fixed));

  // The frontier signature recovers, by libsecp256k1, to the signer's key
  // over Keccak-256 of the payload.
  auto eth_sig = eth->sign(bytes);
  ASSERT_TRUE(eth_sig);
  ASSERT_EQ(eth_sig->size(), 65u);
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_ecdsa_recoverable_signature sig;
  // Bytes 0 to 63 are the compact signature and byte 64 is the recovery id, which the library
  // takes as 0 to 3. The signer therefore has to store the plain id, without an added offset such
  // as 27.
  ASSERT_EQ(secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, eth_sig->data(), (*eth_sig)[64]), 1);
  secp256k1_pubkey pub;
  const auto digest = crypto::keccak256(bytes);
  // Recovery yields some key for nearly any well-formed signature, so success here proves little;
  // the comparison with the signer's own key below is the real check.
  ASSERT_EQ(secp256k1_ecdsa_recover(ctx, &pub, &sig, digest.data()), 1);
  std::array<std::uint8_t, 65> serialized{};
  // Goes in as the room available and comes out as the bytes written. The uncompressed form fills
  // all 65: a marker byte and two 32-byte coordinates.
  std::size_t len = serialized.size();
  secp256k1_ec_pubkey_serialize(ctx, serialized.data(), &len, &pub, SECP256K1_EC_UNCOMPRESSED);
  secp256k1_context_destroy(ctx);
  EXPECT_EQ(serialized, eth->eth()->public_key);
}

TEST(ChainError, DisplayTexts) {
  // Texts pass through unchanged: quotes and the line break are not escaped, and an empty text
  // leaves the separator with its trailing space.
  const std::vector<std::pair<ChainError, std::string>> cases = {
      {ChainError::agent_not_found("7"), "agent not found: 7"},
      {ChainError::read_failed("abc"), "chain read failed: abc"},
      {ChainError::submit_failed("x \"y\"\nz"), "chain submit failed: x \"y\"\nz"},
      {ChainError::evm_rpc_unavailable(""), "EVM JSON-RPC unavailable: "},
      {ChainError::evm_method_not_allowed("eth_sendTransaction"), "EVM JSON-RPC method not allowed: eth_sendTransaction"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.display(), text);
    const Error general = error.to_error();
    EXPECT_EQ(general.message(), text);
    // The general error carries the whole display text as its message, so no cause hangs below it.
    EXPECT_EQ(general.cause(), nullptr);
  }
  // Pins the first and last number, so a kind inserted or moved between them changes a value and
  // fails here.
  EXPECT_EQ(static_cast<int>(ChainError::Kind::AgentNotFound), 0);
  EXPECT_EQ(static_cast<int>(ChainError::Kind::EvmMethodNotAllowed), 4);
}

TEST(EthKeygen, MaterialIsConsistentAndFresh) {
  // Two calls, because a single result could not show that the key differs from call to call.
  auto a = keys::generate_eth_key_material();
  auto b = keys::generate_eth_key_material();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->private_key_hex, b->private_key_hex);
  for (const auto* m : {&*a, &*b}) {
    // Sizes are 2 for the 0x plus two digits per byte: 32 bytes give 66, the 20-byte address 42
    // and the 65-byte public key 132.
    ASSERT_EQ(m->private_key_hex.size(), 66u);
    ASSERT_EQ(m->address_hex.size(), 42u);
    ASSERT_EQ(m->public_key_uncompressed_hex.size(), 132u);
    EXPECT_TRUE(m->public_key_uncompressed_hex.starts_with("0x04"));
    for (const auto* text : {&m->private_key_hex, &m->address_hex, &m->public_key_uncompressed_hex}) {
      EXPECT_TRUE(text->starts_with("0x"));
      // The search starts at index 2 to skip the x of the prefix, and the set has no capitals, so
      // uppercase digits fail as well.
      EXPECT_EQ(text->find_first_not_of("0123456789abcdef", 2), std::string::npos) << *text;
    }
    // Derives the public key and address again from the private key alone, so the three texts have
    // to belong together. The prefix is cut off because seed_bytes expects bare digits.
    auto pair = crypto::secp256k1_keypair(seed_bytes(m->private_key_hex.substr(2)));
    ASSERT_TRUE(pair);
    EXPECT_EQ("0x" + to_hex(pair->public_key), m->public_key_uncompressed_hex);
    EXPECT_EQ(signer_evm_address(nullopt, m->private_key_hex).value(), m->address_hex);
  }
}

}  // namespace
}  // namespace vorn::chain
