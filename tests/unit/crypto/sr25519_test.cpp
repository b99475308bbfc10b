// sr25519 keys, signatures and derivations; BIP39 and secret URIs.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium/crypto_hash_sha256.h>

#include <string>
#include <vector>

#include "platform/crypto/bip39.hpp"
#include "platform/crypto/hash.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/secret_uri.hpp"
#include "platform/crypto/sr25519.hpp"

namespace vorn::crypto {
namespace {

// Views the text as bytes without copying it, so the text must stay alive while the view is in
// use.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Checks parsing and derivation separately, so a failure says which of them went wrong. After a
// failure it returns an empty pair and the test goes on. Text without a phrase, even "", stands
// for the development phrase.
Sr25519Keypair sr_from(std::string_view text) {
  auto uri = parse_secret_uri(text);
  EXPECT_TRUE(uri) << text;
  if (!uri) return {};
  auto pair = sr25519_from_uri(*uri);
  EXPECT_TRUE(pair) << text << ": " << (pair ? "" : pair.error().chain());
  return pair ? *pair : Sr25519Keypair{};
}

TEST(Sr25519, WellKnownDevelopmentAccounts) {
  struct Case {
    std::string uri;
    std::string public_key;
  };
  const std::vector<Case> cases = {
      {"//Alice", "d43593c715fdd31c61141abd04a99fd6822c8558854ccde39a5684e7a56da27d"},
      {"//Bob", "8eaf04151687736326c9fea17e25fc5287613693c912909cb226aa4794f26a48"},
      {"//Alice//stash", "be5ddb1579b72e84524fc29e78609e3caf42e85aa118ebfe0b0ad404b5bdd25f"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(sr_from(c.uri).public_key), c.public_key) << c.uri;
  // An explicit development phrase is the same as none.
  EXPECT_EQ(sr_from(fmt::format("{}//Alice", kDevPhrase)).public_key, sr_from("//Alice").public_key);
}

TEST(Sr25519, SignaturesVerifyAndTamperingIsRejected) {
  const Sr25519Keypair alice = sr_from("//Alice");
  const std::string message = "transfer 10 to bob";
  auto sig = sr25519_sign(alice, bytes(message));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(sr25519_verify(alice.public_key, bytes(message), *sig));
  // The top bit of the last byte marks an sr25519 signature. The scalar s never needs that bit, so
  // it is free to carry the mark.
  EXPECT_NE((*sig)[63] & 0x80, 0);

  // Two signatures of one message must differ and yet both verify, so no test may compare the
  // output of sr25519_sign with a fixed value.
  auto again = sr25519_sign(alice, bytes(message));
  ASSERT_TRUE(again);
  EXPECT_NE(*sig, *again) << "the witness is hedged with fresh randomness";
  EXPECT_TRUE(sr25519_verify(alice.public_key, bytes(message), *again));

  struct Tamper {
    const char* what;
    std::size_t index;
    std::uint8_t mask;
  };
  // Bytes 0 to 31 hold R and bytes 32 to 63 hold s, with the marker in the top bit of byte 63. One
  // bit is flipped in each part; the last case removes the marker and leaves the scalar as it was.
  for (const Tamper t : {Tamper{"R", 0, 0x01}, Tamper{"s", 40, 0x10}, Tamper{"marker", 63, 0x80}}) {
    Sr25519Signature bad = *sig;
    bad[t.index] ^= t.mask;
    EXPECT_FALSE(sr25519_verify(alice.public_key, bytes(message), bad)) << t.what;
  }
  EXPECT_FALSE(sr25519_verify(alice.public_key, bytes("transfer 11 to bob"), *sig));
  EXPECT_FALSE(sr25519_verify(sr_from("//Bob").public_key, bytes(message), *sig));
  // 32 bytes of 0xff do not encode a valid point. Verification has to answer false for such a key,
  // just as it does for a wrong signature.
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point.fill(0xff);
  EXPECT_FALSE(sr25519_verify(not_a_point, bytes(message), *sig));
}

// If s + L were accepted, anyone could turn one valid signature into a second one for the same
// message without the key.
TEST(Sr25519, NonCanonicalScalarIsRejected) {
  const Sr25519Keypair alice = sr_from("//Alice");
  const std::array<std::uint8_t, 32> random{7};
  // Fixed randomness gives the same s on each run, so the size check further down cannot pass on
  // one run and fail on another.
  auto sig = sr25519_sign_with(alice, {}, random);
  ASSERT_TRUE(sig);
  ASSERT_TRUE(sr25519_verify(alice.public_key, {}, *sig));
  // s + L is the same scalar, not in canonical form.
  static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                              0xa2, 0xde, 0xf9, 0xde, 0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0, 0x10};
  Sr25519Signature bad = *sig;
  // The marker shares a byte with s but is not part of the number, so it has to be cleared before
  // the addition.
  bad[63] &= 0x7f;
  unsigned carry = 0;
  // Adds L to s byte by byte from the low end. For example 0x20 + 0xed is 0x10d: 0x0d is stored
  // and 1 is carried into the next byte.
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = bad[32 + i] + kOrder[i] + carry;
    bad[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(bad[63] & 0x80, 0) << "s + L must still fit below the marker bit for this check";
  // The marker goes back on; otherwise the signature would be refused for the missing bit and the
  // test would prove nothing about the scalar.
  bad[63] |= 0x80;
  EXPECT_FALSE(sr25519_verify(alice.public_key, {}, bad));
}

// The child's secret and public key depend only on the parent and the chain code, so derivation
// can be repeated. The random bytes reach only the nonce, which does not affect verification.
TEST(Sr25519, SoftDerivationMovesOnlyTheNonceWithRandomness) {
  const Sr25519Keypair parent = sr_from("//Alice");
  const auto cc = junction_from_text("soft", false).chain_code;
  const auto a = sr25519_derive_soft_with(parent, cc, std::array<std::uint8_t, 32>{1});
  const auto b = sr25519_derive_soft_with(parent, cc, std::array<std::uint8_t, 32>{2});
  EXPECT_EQ(a.public_key, b.public_key);
  EXPECT_EQ(a.secret, b.secret);
  EXPECT_NE(a.nonce, b.nonce);
  EXPECT_NE(a.public_key, parent.public_key);
  // The derived secret and public key must still belong together, which comparing the two children
  // alone would not show.
  auto sig = sr25519_sign(a, bytes("m"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(sr25519_verify(a.public_key, bytes("m"), *sig));
}

TEST(Sr25519, HardDerivationIsDeterministicAndDistinct) {
  // Empty text gives the root key of the development phrase, with no junction applied.
  const Sr25519Keypair parent = sr_from("");
  const auto cc = junction_from_text("x", true).chain_code;
  EXPECT_EQ(sr25519_derive_hard(parent, cc).public_key, sr25519_derive_hard(parent, cc).public_key);
  // The same parent and chain code give different children for hard and soft derivation.
  EXPECT_NE(sr25519_derive_hard(parent, cc).public_key,
            sr25519_derive_soft_with(parent, cc, std::array<std::uint8_t, 32>{}).public_key);
}

TEST(Bip39, PublishedEntropyAndFrameworkMiniSecret) {
  std::string phrase;
  // "abandon" is word 0 and "about" is word 3. Twelve words carry 132 bits: 128 of entropy, zero
  // here, and 4 of checksum, which is 3 for this entropy.
  for (int i = 0; i < 11; ++i) phrase += "abandon ";
  phrase += "about";
  auto entropy = mnemonic_to_entropy(phrase);
  ASSERT_TRUE(entropy) << entropy.error().chain();
  EXPECT_EQ(to_hex(*entropy), std::string(32, '0'));
  // The framework's published vector: zero entropy with the password "Substrate".
  auto mini = mini_secret_from_entropy(*entropy, "Substrate");
  ASSERT_TRUE(mini);
  EXPECT_EQ(to_hex(*mini), "44e9d125f037ac1d51f0a7d3649689d422c2af8b1ec8e00d71db4d7bf6d127e3");
  // Spaces and tabs around the phrase do not count as words.
  EXPECT_EQ(mnemonic_to_entropy("  " + phrase + "\t")->size(), 16u);
}

TEST(Bip39, RejectsBadPhrasesWithoutQuotingThem) {
  struct Case {
    std::string phrase;
    std::string message;
  };
  std::string twelve_abandon;
  // These are valid words in a valid number, but the last one gives checksum 0 where zero entropy
  // needs 3, so only the checksum test can refuse them.
  for (int i = 0; i < 12; ++i) twelve_abandon += "abandon ";
  // The word count is judged first, then the words, then the checksum. Eleven words, or the
  // development phrase with one more, fail by count alone. A capital letter is enough to put a
  // word outside the list.
  const std::vector<Case> cases = {
      {"", "mnemonic must have 12, 15, 18, 21 or 24 words"},
      {"bottom drive obey lake curtain smoke basket hold race lonely fit", "mnemonic must have 12, 15, 18, 21 or 24 words"},
      {fmt::format("{} walk", kDevPhrase), "mnemonic must have 12, 15, 18, 21 or 24 words"},
      {"bottom drive obey lake curtain smoke basket hold race lonely fit walks",
       "mnemonic has a word outside the English word list"},
      {"Bottom drive obey lake curtain smoke basket hold race lonely fit walk",
       "mnemonic has a word outside the English word list"},
      {twelve_abandon, "mnemonic checksum does not match"},
  };
  for (const auto& c : cases) {
    auto r = mnemonic_to_entropy(c.phrase);
    ASSERT_FALSE(r) << c.phrase;
    // An exact comparison, so a message that added a word of the phrase would fail.
    EXPECT_EQ(r.error().chain(), c.message) << c.phrase;
  }
  // One word more than the largest size allowed.
  std::string words25;
  for (int i = 0; i < 25; ++i) words25 += "abandon ";
  EXPECT_FALSE(mnemonic_to_entropy(words25));
}

TEST(Bip39, WordListIsTheSortedStandardList) {
  const auto& words = bip39_english_words();
  EXPECT_EQ(words.front(), "abandon");
  EXPECT_EQ(words.back(), "zoo");
  // The sorted order is what a binary search of the list would depend on.
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
  std::string joined;
  // A newline follows each word, the last one included, because the published file's hash covers
  // that final newline too.
  for (auto w : words) (joined += w) += '\n';
  // SHA-256 of the published english.txt.
  std::array<std::uint8_t, 32> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(joined.data()), joined.size());
  EXPECT_EQ(to_hex(digest), "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
}

TEST(SecretUri, Syntax) {
  struct Case {
    std::string text;
    bool ok;
    std::optional<std::string> phrase;
    std::string kinds;  // one letter per junction: h hard, s soft
    std::optional<std::string> password;
  };
  // Three slashes start the password and the rest belongs to it, slashes included: "////x" has the
  // password "/x". "///" gives an empty password, which is not the same as none. A junction
  // without a name, a dash in the phrase and a newline in the password are refused.
  const std::vector<Case> cases = {
      {"", true, std::nullopt, "", std::nullopt},
      {"//Alice", true, std::nullopt, "h", std::nullopt},
      {"//Alice/soft//1", true, std::nullopt, "hsh", std::nullopt},
      {"two words//a///pw", true, "two words", "h", "pw"},
      {"///", true, std::nullopt, "", ""},
      {"////x", true, std::nullopt, "", "/x"},
      {"//a///p/q r", true, std::nullopt, "h", "p/q r"},
      {"0xab/c", true, "0xab", "s", std::nullopt},
      {"//", false, {}, "", {}},
      {"/", false, {}, "", {}},
      {"//a/", false, {}, "", {}},
      {"a-b", false, {}, "", {}},
      {"//a///p\nq", false, {}, "", {}},
  };
  for (const auto& c : cases) {
    const auto uri = parse_secret_uri(c.text);
    ASSERT_EQ(uri.has_value(), c.ok) << c.text;
    // A refused text has no parts to compare.
    if (!uri) continue;
    EXPECT_EQ(uri->phrase, c.phrase) << c.text;
    std::string kinds;
    for (const auto& j : uri->junctions) kinds += j.hard ? 'h' : 's';
    EXPECT_EQ(kinds, c.kinds) << c.text;
    EXPECT_EQ(uri->password, c.password) << c.text;
  }
}

TEST(SecretUri, JunctionIds) {
  struct Case {
    std::string text;
    std::string id;
  };
  // Fills an id of fewer than 32 bytes with zeros on the right, up to 64 hex digits.
  auto padded = [](std::string hex) { return hex + std::string(64 - hex.size(), '0'); };
  const std::string s31(31, 'x');
  const std::string s32(32, 'x');
  const std::string s64(64, 'x');
  // An encoding longer than 32 bytes does not fit a chain code, so its BLAKE2b-256 hash is used
  // instead.
  auto hashed = [](std::vector<std::uint8_t> encoded) { return to_hex(blake2b_256(encoded)); };
  // Lengths below 64 take one byte, the length times four: 32 gives 0x80. With the text that makes
  // 33 bytes, one too many, so this is the shortest string that is hashed.
  std::vector<std::uint8_t> enc32{static_cast<std::uint8_t>(32 << 2)};
  enc32.insert(enc32.end(), s32.begin(), s32.end());
  // From 64 on the length takes two bytes, low byte first, with 1 in the two lowest bits: 64 * 4 +
  // 1 is 257, or 01 01.
  std::vector<std::uint8_t> enc64{static_cast<std::uint8_t>((64 << 2) | 1), 0x01};
  enc64.insert(enc64.end(), s64.begin(), s64.end());
  // Digits that fit 64 bits are a number, stored low byte first, so "007" and "7" are the same
  // junction. Other text gets its length in front: "Alice" has 5 letters, so 0x14 comes first.
  // With 31 letters the length byte and the text fill the 32 bytes exactly.
  const std::vector<Case> cases = {
      {"1", padded("0100000000000000")},
      {"+5", padded("0500000000000000")},
      {"007", padded("0700000000000000")},
      {"18446744073709551615", padded("ffffffffffffffff")},
      // Past u64 the digits are a string: compact length 20, then the text.
      {"18446744073709551616", padded("50" + to_hex(bytes("18446744073709551616")))},
      {"-1", padded("08" + to_hex(bytes("-1")))},
      {"Alice", padded("14416c696365")},
      {s31, "7c" + to_hex(bytes(s31))},
      {s32, hashed(enc32)},
      {s64, hashed(enc64)},
  };
  for (const auto& c : cases) {
    // The id is checked on the soft form; for the hard form only the flag is compared.
    EXPECT_EQ(to_hex(junction_from_text(c.text, false).chain_code), c.id) << c.text;
    EXPECT_TRUE(junction_from_text(c.text, true).hard);
  }
}

TEST(SecretUri, SeedsAndDerivationFailures) {
  // The parser takes a hex seed of any length shown here; its size is judged only at derivation,
  // where two bytes are too few.
  EXPECT_FALSE(sr25519_from_uri(*parse_secret_uri("0x1234//a")));
  EXPECT_FALSE(sr25519_from_uri(*parse_secret_uri("not a real phrase at all")));
  // The path parses, but secp256k1 keys are derived through hard junctions only, so the soft one
  // is refused with an error and not skipped.
  auto soft = secp256k1_from_uri(*parse_secret_uri("//Alice/soft"));
  ASSERT_FALSE(soft);
  EXPECT_TRUE(soft.error().message().starts_with("derivation paths are not supported: ")) << soft.error().message();

  const std::string seed_hex = "e5be9a5092b81bca64be81d212e7f2f9eba183bb7a90954f7b76361f6edb5c0a";
  // A hex seed of 32 bytes is used directly as the mini secret, with no mnemonic step in between.
  const auto seed_pair = sr25519_from_uri(*parse_secret_uri("0x" + seed_hex));
  ASSERT_TRUE(seed_pair);
  std::array<std::uint8_t, 32> seed{};
  const auto raw = *from_hex(seed_hex);
  std::copy(raw.begin(), raw.end(), seed.begin());
  EXPECT_EQ(seed_pair->public_key, sr25519_from_mini_secret(seed).public_key);
  // A password changes a mnemonic's seed but not a hex seed.
  EXPECT_NE(sr_from("//Alice///pw").public_key, sr_from("//Alice").public_key);
  // The password is ignored for a hex seed without an error, so the key is the same with or
  // without it.
  EXPECT_EQ(sr_from("0x" + seed_hex + "///pw").public_key, seed_pair->public_key);
}

}  // namespace
}  // namespace vorn::crypto
