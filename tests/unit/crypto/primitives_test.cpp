// Published vectors for the hash and transcript primitives, and the
// secp256k1 key, address and checksum helpers, and SS58 addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto/hash.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/keccak.hpp"
#include "platform/crypto/merlin.hpp"
#include "platform/crypto/secp256k1.hpp"
#include "platform/crypto/ss58.hpp"

namespace vorn::crypto {
namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Turns hex into an array of fixed size. Bad hex or a wrong length is recorded as a failure and
// gives zeros, so nothing is copied past the end.
template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  const auto v = from_hex(hex);
  EXPECT_TRUE(v && v->size() == N) << hex;
  std::array<std::uint8_t, N> out{};
  if (v && v->size() == N) std::copy(v->begin(), v->end(), out.begin());
  return out;
}

// These are digests with the original Keccak padding. SHA3-256 uses other padding bits and gives
// different values for the same input.
TEST(Keccak, PublishedDigests) {
  struct Case {
    std::string input;
    std::string digest;
  };
  const std::vector<Case> cases = {
      {"", "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
      {"abc", "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_hex(keccak256(bytes(c.input))), c.digest) << '"' << c.input << '"';
}

TEST(Keccak, PermutationOfTheZeroState) {
  // First lanes of Keccak-f[1600] applied once to the all-zero state, from
  // the Keccak team's intermediate values.
  std::array<std::uint8_t, 200> state{};
  keccak_f1600(state);
  // Sixteen bytes are two lanes of 64 bits, stored with the low byte first: e7dde140798f25f1 is
  // the lane 0xf1258f7940e1dde7.
  EXPECT_EQ(to_hex(std::span(state).first(16)), "e7dde140798f25f18a47c033f9ccd584");
}

// BLAKE2b mixes the output length into its starting state, so the shorter digests are not prefixes
// of the longer one and each length needs its own vector.
TEST(Blake2b, PublishedDigestsOfEmptyInput) {
  EXPECT_EQ(to_hex(blake2b_256({})), "0e5751c026e543b2e8ab2eb06099daa1d1e5df47778f7787faab45cdf12fe3a8");
  EXPECT_EQ(to_hex(blake2b_128({})), "cae66941d9efbd404e4d88758ea67670");
  EXPECT_EQ(to_hex(blake2b_512({})),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a685b1"
            "448b755d56f701afe9be2ce");
}

// The development accounts' published addresses; prefix 0 shows the leading
// zero byte as "1".
TEST(Ss58, PublishedAddresses) {
  const auto alice = array_from_hex<32>("d43593c715fdd31c61141abd04a99fd6822c8558854ccde39a5684e7a56da27d");
  const auto bob = array_from_hex<32>("8eaf04151687736326c9fea17e25fc5287613693c912909cb226aa4794f26a48");
  // With no prefix given the generic one, 42, is used, which makes these addresses begin with "5".
  EXPECT_EQ(ss58_address(alice), "5GrwvaEF5zXb26Fz9rcQpDWS57CtERHpNehXCPcNoHGKutQY");
  EXPECT_EQ(ss58_address(bob), "5FHneW46xGXgs5mUiveU4sbTyGBzmstUspZC92UhjJM694ty");
  // The same key under another prefix. The prefix is part of both the encoded bytes and the
  // checksum, so the whole text changes, not just its start.
  EXPECT_EQ(ss58_address(alice, 0), "15oF4uVJwmo4TdGW7VfQxNLavjCXviqxT9S1MgbjMNHr6Sp5");
  EXPECT_EQ(ss58_address(alice, 2), "HNZata7iMYWmk5RvZRTiAsSDhV8366zq2YGb3tLH5Upf74F");
}

// The labels are absorbed along with the data, so a changed label would give another challenge
// just as changed data would.
TEST(Merlin, PublishedSimpleTranscript) {
  Transcript t("test protocol");
  t.append_message("some label", bytes("some data"));
  std::array<std::uint8_t, 32> challenge{};
  t.challenge_bytes("challenge", challenge);
  EXPECT_EQ(to_hex(challenge), "d5a21972d0d5fe320c0d263fac7fffb8145aa640af6e9bca177c03c7efcf0615");
}

TEST(Merlin, WitnessDependsOnSeedsAndRandomButLeavesTranscriptAlone) {
  Transcript t("proto");
  t.append_message("m", bytes("x"));
  const std::array<std::uint8_t, 32> seed{1};
  std::array<std::uint8_t, 32> r1{}, r2{};
  r2[0] = 1;
  std::array<std::uint8_t, 32> a{}, b{}, c{}, d{};
  // The first two calls have the same inputs and must agree, which also shows that the first call
  // did not advance the transcript. The third changes only the random bytes and the fourth drops
  // the seed.
  t.witness_bytes("w", a, {seed}, r1);
  t.witness_bytes("w", b, {seed}, r1);
  t.witness_bytes("w", c, {seed}, r2);
  t.witness_bytes("w", d, {}, r1);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a, d);

  // A transcript with the same history but no witness calls. Equal challenges mean that a
  // verifier, which never draws a witness, stays in step with the signer.
  Transcript fresh("proto");
  fresh.append_message("m", bytes("x"));
  std::array<std::uint8_t, 32> x{}, y{};
  t.challenge_bytes("c", x);
  fresh.challenge_bytes("c", y);
  EXPECT_EQ(x, y);
}

// A secret must lie between 1 and the group order minus 1. The cases stand on both sides of each
// limit: 0 and 1, and the order ending in 41 and its predecessor ending in 40.
TEST(Secp256k1, SecretKeyRange) {
  struct Case {
    std::string secret;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::string(64, '0'), false},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141", false},  // the group order
      {std::string(64, 'f'), false},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", true},
      {std::string(63, '0') + "1", true},
  };
  for (const auto& c : cases) {
    auto pair = secp256k1_keypair(array_from_hex<32>(c.secret));
    EXPECT_EQ(pair.has_value(), c.accepted) << c.secret;
    if (!pair) {
      // An error may end up in a log, so its text must not quote the rejected secret.
      EXPECT_EQ(pair.error().chain().find(c.secret), std::string::npos);
    }
  }
}

// With the secret 1 the public key is the curve's generator itself: the byte 04 for an
// uncompressed point, then x and y. The address is the last 20 bytes of the Keccak-256 hash of x
// and y, without the 04.
TEST(Secp256k1, KeyOneIsTheGeneratorAndItsKnownAddress) {
  auto pair = secp256k1_keypair(array_from_hex<32>(std::string(63, '0') + "1"));
  ASSERT_TRUE(pair);
  EXPECT_EQ(to_hex(pair->public_key),
            "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
            "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8");
  EXPECT_EQ(to_hex(eth_address(pair->public_key)), "7e5f4552091a69125d5dfcb7b8c2659029395bdf");
}

TEST(Secp256k1, RecoverableSignatureIsLowSWithRecoveryIdBit) {
  auto pair = secp256k1_keypair(array_from_hex<32>("4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"));
  ASSERT_TRUE(pair);
  // About half of raw signatures would have a high s, so a single digest could pass by luck.
  // Sixteen different ones make that very unlikely.
  for (std::uint8_t i = 0; i < 16; ++i) {
    const auto digest = keccak256(std::span(&i, 1));
    auto sig = secp256k1_sign_recoverable(*pair, digest);
    ASSERT_TRUE(sig);
    // The recovery id is the plain 0 or 1, not the 27 or 28 used in some Ethereum formats.
    EXPECT_LE((*sig)[64], 1);
    // s at most half the group order: its top byte is at most 0x7f.
    EXPECT_LE((*sig)[32], 0x7f);
  }
}

// The checksum lives only in the case of the letters, so removing the case first shows that it is
// worked out again from the address bytes.
TEST(Eip55, PublishedChecksums) {
  for (std::string expected : {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed",
                               "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
                               "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB",
                               "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb"}) {
    std::string lower = expected.substr(2);
    // The cast matters because tolower is undefined for negative char values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(eip55_checksum(array_from_hex<20>(lower)), expected);
  }
}

// Both letter cases are read, but output is lower case. An odd number of digits and letters
// outside hex are refused, while empty text is valid and gives zero bytes.
TEST(Hex, RoundTripAndRejections) {
  EXPECT_EQ(to_hex(*from_hex("00ff10AbcD")), "00ff10abcd");
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  EXPECT_EQ(from_hex("")->size(), 0u);
}

}  // namespace
}  // namespace vorn::crypto
