// Our keys, signatures and derivations checked by an independent peer: the
// npm project in tests/peers/crypto, run under Node.js.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "chain/signer.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/keccak.hpp"
#include "platform/crypto/secret_uri.hpp"
#include "platform/crypto/secp256k1.hpp"
#include "platform/crypto/sr25519.hpp"

namespace vorn::crypto {
namespace {

namespace fs = std::filesystem;

// A view of the text's bytes, not a copy, so the text must outlive its use. A temporary string is
// fine within a single call expression.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
// A request is one line of fields separated by spaces. An empty value would leave its field blank
// and unreadable, so it is sent as a dash.
std::string hex_or_dash(std::span<const std::uint8_t> b) { return b.empty() ? "-" : to_hex(b); }
std::string text_hex(std::string_view s) { return hex_or_dash(bytes(s)); }

// Sends requests to the peer and collects its answers. Tests put their own results in the same
// order as the requests and then compare the two lists.
class PeerTest : public ::testing::Test {
 protected:
  // A skip raised here keeps the test body from running, so a machine without Node.js or the
  // packages reports skipped tests and not failed ones.
  void SetUp() override {
    peer_dir_ = fs::path(VORN_SOURCE_DIR) / "tests" / "peers" / "crypto";
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
    // One package directory stands for the whole installation; the others are not looked for.
    if (!fs::exists(peer_dir_ / "node_modules" / "@scure" / "sr25519")) {
      GTEST_SKIP() << "peer packages are not installed (scripts/setup installs them)";
    }
  }

  // One answer line per request line, in order.
  std::vector<std::string> ask(const std::vector<std::string>& requests) {
    // mkstemp writes the chosen name over the six X characters, so the path has to be a mutable
    // string.
    std::string path = (fs::temp_directory_path() / "vorn-peer-XXXXXX").string();
    const int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    // Only the reserved file name is needed; the stream below opens the file again by its path.
    close(fd);
    {
      // The inner block closes the stream, and so flushes it, before the peer starts reading the
      // file.
      std::ofstream in(path);
      for (const auto& r : requests) in << r << '\n';
    }
    // popen gives a pipe in one direction only. It is used for the answers, so the requests go in
    // through a file redirected to standard input.
    const std::string command =
        "node '" + (peer_dir_ / "check.mjs").string() + "' < '" + path + "'";
    std::vector<std::string> answers;
    if (FILE* out = popen(command.c_str(), "r")) {
      std::string line;
      // The character is kept as an int, because a char could not tell EOF from the byte 0xff.
      for (int c; (c = std::fgetc(out)) != EOF;) {
        if (c == '\n') {
          answers.push_back(line);
          line.clear();
        } else {
          line.push_back(static_cast<char>(c));
        }
      }
      // A peer that exits with an error fails the test even if it printed plausible answers first.
      EXPECT_EQ(pclose(out), 0);
    }
    std::remove(path.c_str());
    EXPECT_EQ(answers.size(), requests.size());
    // Pads missing answers with empty strings, so callers can index the list by request without
    // running past its end after a failure.
    answers.resize(requests.size());
    return answers;
  }

  fs::path peer_dir_;
};

// The text must be a well-formed secret URI, because the parse result is used unchecked. If the
// derivation fails, the failure is recorded and an empty key pair lets the test carry on.
Sr25519Keypair sr_from(const std::string& text) {
  auto pair = sr25519_from_uri(*parse_secret_uri(text));
  EXPECT_TRUE(pair) << text;
  return pair ? *pair : Sr25519Keypair{};
}

// Covers hard and soft junctions, passwords, mnemonics, hex seeds, long names and numbers around
// the 64-bit limit. Other tests refer to entries 5 and 7 by position, so new entries belong at the
// end.
const std::vector<std::string> kSrUris = {
    "//Alice",
    "//Bob//stash",
    "//Alice/soft",
    "/1/2//3",
    "//Alice///secret pass",
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about//hard/soft///p",
    "legal winner thank year wave sausage worth useful legal winner thank yellow",
    "0xe5be9a5092b81bca64be81d212e7f2f9eba183bb7a90954f7b76361f6edb5c0a",
    "0xe5be9a5092b81bca64be81d212e7f2f9eba183bb7a90954f7b76361f6edb5c0a//a/b",
    "//a-junction-text-long-enough-to-be-hashed/and-a-soft-one-that-is-also-long",
    "//18446744073709551616/18446744073709551615//+7",
};

// Ties both sides to a fixed, well-known key, so an error shared by the peer and this code would
// still show.
TEST_F(PeerTest, AliceOfTheDevelopmentPhrase) {
  const auto answers = ask({"sr_uri " + text_hex("//Alice")});
  EXPECT_EQ(answers[0], "d43593c715fdd31c61141abd04a99fd6822c8558854ccde39a5684e7a56da27d");
  EXPECT_EQ(to_hex(sr_from("//Alice").public_key), answers[0]);
}

TEST_F(PeerTest, Sr25519KeysOfSecretUris) {
  std::vector<std::string> requests;
  // The requests are gathered first, so one Node.js process answers them together.
  for (const auto& uri : kSrUris) requests.push_back("sr_uri " + text_hex(uri));
  const auto answers = ask(requests);
  for (std::size_t i = 0; i < kSrUris.size(); ++i) {
    EXPECT_EQ(to_hex(sr_from(kSrUris[i]).public_key), answers[i]) << kSrUris[i];
  }
}

// The peer gets only the parent's public key and the chain code, while our side derives from the
// full pair. Equal results show that a soft child can be found without the secret.
TEST_F(PeerTest, Sr25519SoftDerivationFromThePublicKeyAlone) {
  const Sr25519Keypair parent = sr_from("//Alice");
  std::vector<std::string> requests;
  std::vector<std::string> ours;
  for (std::string junction : {"0", "soft", "a-junction-text-long-enough-to-be-hashed"}) {
    const auto cc = junction_from_text(junction, false).chain_code;
    requests.push_back("sr_public_soft " + to_hex(parent.public_key) + " " + to_hex(cc));
    // The random bytes affect only the nonce of the derived pair, so zeros are good enough for
    // comparing public keys.
    ours.push_back(to_hex(sr25519_derive_soft_with(parent, cc, std::array<std::uint8_t, 32>{}).public_key));
  }
  EXPECT_EQ(ask(requests), ours);
}

TEST_F(PeerTest, Sr25519SignaturesByteForByteAndVerifiedBothWays) {
  const std::vector<std::string> messages = {"", "hello", std::string(300, 'z')};
  // Pairs from a hard path, a soft path and a mnemonic with a password, since each arrives at its
  // secret and nonce in a different way.
  const std::vector<Sr25519Keypair> pairs = {sr_from("//Alice"), sr_from("//Alice/soft"), sr_from(kSrUris[5])};
  std::vector<std::string> requests;
  std::vector<std::string> expected;
  for (const auto& pair : pairs) {
    // The peer expects the secret key as one value: the scalar followed by the nonce.
    std::vector<std::uint8_t> secret(pair.secret.begin(), pair.secret.end());
    secret.insert(secret.end(), pair.nonce.begin(), pair.nonce.end());
    for (const auto& m : messages) {
      // Varies with the message length: the first byte is 0, 5 or 44, the last being 300 cut to
      // eight bits. The bytes after the second are zero.
      const std::array<std::uint8_t, 32> random{static_cast<std::uint8_t>(m.size()), 0x5a};
      // With the randomness given, signing is repeatable and can be compared byte for byte. The
      // hedged signature differs from call to call, so the peer can only verify it.
      auto fixed = sr25519_sign_with(pair, bytes(m), random);
      auto hedged = sr25519_sign(pair, bytes(m));
      ASSERT_TRUE(fixed && hedged);
      Sr25519Signature tampered = *hedged;
      tampered[5] ^= 0x40;
      const std::string pub = to_hex(pair.public_key);
      // Four requests go out per message: one signature, one valid check, one with a flipped
      // signature bit and one with a changed message. The loop after the answers relies on this
      // number and on sr_sign being first.
      requests.push_back("sr_sign " + to_hex(secret) + " " + text_hex(m) + " " + to_hex(random));
      expected.push_back(to_hex(*fixed));
      requests.push_back("sr_verify " + pub + " " + text_hex(m) + " " + to_hex(*hedged));
      expected.push_back("true");
      requests.push_back("sr_verify " + pub + " " + text_hex(m) + " " + to_hex(tampered));
      expected.push_back("false");
      requests.push_back("sr_verify " + pub + " " + text_hex(m + "!") + " " + to_hex(*hedged));
      expected.push_back("false");
    }
  }
  const auto answers = ask(requests);
  EXPECT_EQ(answers, expected);
  // The peer's own signatures (the sr_sign answers) verify here.
  for (std::size_t p = 0, k = 0; p < pairs.size(); ++p) {
    // p counts the pairs while k runs on through the answers, in the order in which the requests
    // were built.
    for (const auto& m : messages) {
      const auto sig = from_hex(answers[k]);
      // Fatal, because the copy below writes into a fixed array of 64 bytes.
      ASSERT_TRUE(sig && sig->size() == 64) << answers[k];
      Sr25519Signature s{};
      std::copy(sig->begin(), sig->end(), s.begin());
      EXPECT_TRUE(sr25519_verify(pairs[p].public_key, bytes(m), s));
      // Skips the three verify answers to reach the next sr_sign: 0, 4, 8 and so on up to 32.
      k += 4;
    }
  }
}

// The peer is given no key. It has to recover the signer from the message and signature alone, so
// a wrong recovery byte would lead to another account.
TEST_F(PeerTest, FrontierSignaturesRecoverToOurAddress) {
  // The secret key 1, written as 64 hex digits. Its address is well known and anchors the test
  // before the peer is asked.
  auto one = chain::build_frontier_signer(std::nullopt, std::string(63, '0') + "1");
  ASSERT_TRUE(one);
  EXPECT_EQ("0x" + to_hex(eth_address(one->public_key)), "0x7e5f4552091a69125d5dfcb7b8c2659029395bdf");
  std::vector<chain::UpstreamSigner> signers;
  signers.emplace_back(*one);
  for (auto uri : chain::kDevSignerUris) {
    auto pair = chain::build_frontier_signer(std::string(uri), std::nullopt);
    ASSERT_TRUE(pair);
    signers.emplace_back(*pair);
  }
  std::vector<std::string> requests;
  std::vector<std::string> expected;
  for (const auto& signer : signers) {
    for (const std::string& m : {std::string(), std::string("payload"), std::string(600, '\x01')}) {
      auto sig = signer.sign(bytes(m));
      ASSERT_TRUE(sig);
      // 32 bytes of r, 32 bytes of s and one recovery byte.
      ASSERT_EQ(sig->size(), 65u);
      requests.push_back("eth_recover " + text_hex(m) + " " + to_hex(*sig));
      expected.push_back(to_hex(signer.account_id()));
    }
  }
  EXPECT_EQ(ask(requests), expected);
}

TEST_F(PeerTest, Secp256k1HardDerivation) {
  std::vector<std::string> requests;
  std::vector<std::string> expected;
  // The product i * 1000 is computed as an int, so the junctions are 0, 1000, 2000 and 3000 with
  // no wrap at 255. The seeds are hashes of the single byte i.
  for (std::uint8_t i = 0; i < 4; ++i) {
    const auto seed = keccak256(std::span(&i, 1));
    const auto cc = junction_from_text(std::to_string(i * 1000), true).chain_code;
    requests.push_back("eth_hdkd " + to_hex(seed) + " " + to_hex(cc));
    expected.push_back(to_hex(secp256k1_derive_hard(seed, cc)));
  }
  // Hard junctions only, since secp256k1 derivation refuses soft ones. The list includes a
  // password, a raw hex seed and a mnemonic.
  const std::vector<std::string> uris = {"//Morva", "//Ilo", "//Sorrell", "//Alice", "//Alice//1///pw",
                                         kSrUris[7] + "//x", "legal winner thank year wave sausage worth useful "
                                                             "legal winner thank yellow//0"};
  for (const auto& uri : uris) {
    auto pair = secp256k1_from_uri(*parse_secret_uri(uri));
    ASSERT_TRUE(pair) << uri;
    requests.push_back("eth_uri " + text_hex(uri));
    // The answer holds the secret and the address with one space between them.
    expected.push_back(to_hex(pair->secret) + " " + to_hex(eth_address(pair->public_key)));
  }
  EXPECT_EQ(ask(requests), expected);
}

// Goes through the function that builds signers from a URI, so the development accounts are
// checked as the program makes them.
TEST_F(PeerTest, DevelopmentSignersAreTheDerivedKeys) {
  std::vector<std::string> requests;
  std::vector<std::string> ours;
  for (auto uri : chain::kDevSignerUris) {
    auto pair = chain::build_frontier_signer(std::string(uri), std::nullopt);
    ASSERT_TRUE(pair);
    requests.push_back("eth_uri " + text_hex(uri));
    ours.push_back(to_hex(pair->secret) + " " + to_hex(eth_address(pair->public_key)));
  }
  EXPECT_EQ(ask(requests), ours);
}

TEST_F(PeerTest, KeccakAcrossBlockBoundaries) {
  std::vector<std::string> requests;
  std::vector<std::string> ours;
  // Keccak-256 absorbs 136 bytes at a time. The lengths sit just below, at and above one block and
  // at the end of the second, where padding mistakes show; 1000 is seven blocks and 48 bytes.
  for (std::size_t n : {0u, 1u, 135u, 136u, 137u, 271u, 272u, 1000u}) {
    std::vector<std::uint8_t> data(n);
    // The pattern starts 7, 38, 69 and repeats only after 256 bytes, so blocks that are swapped or
    // skipped change the digest.
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    requests.push_back("keccak " + hex_or_dash(data));
    ours.push_back(to_hex(keccak256(data)));
  }
  EXPECT_EQ(ask(requests), ours);
}

}  // namespace
}  // namespace vorn::crypto
