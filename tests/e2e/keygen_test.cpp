// `keygen eth`: a new key pair printed once, checked by an independent
// secp256k1 + Keccak implementation (tests/peers/crypto under Node.js).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "harness.hpp"

namespace vorn::e2e {
namespace {

constexpr std::string_view kWarning = "security: never commit or share private_key_hex; treat it like a password.\n";

struct KeyMaterial {
  std::string private_key;  // hex digits without 0x
  std::string address;
  std::string public_key;
};

// The exact five-line layout; none when stdout has any other form.
std::optional<KeyMaterial> parse_output(const std::string& out) {
  static const std::regex form(
      "\\{\n"
      "  \"private_key_hex\": \"0x([0-9a-f]{64})\",\n"
      "  \"address_hex\": \"0x([0-9a-f]{40})\",\n"
      "  \"public_key_uncompressed_hex\": \"0x(04[0-9a-f]{128})\"\n"
      "\\}\n");
  std::smatch m;
  if (!std::regex_match(out, m, form)) return std::nullopt;
  return KeyMaterial{m[1], m[2], m[3]};
}

// The peer's "eth_key" answer for each secret key: "<public key> <address>".
std::vector<std::string> ask_peer(const std::vector<std::string>& secrets) {
  const fs::path peer = fs::path(VORN_SOURCE_DIR) / "tests" / "peers" / "crypto";
  TempDir dir;
  const fs::path requests = dir.path() / "requests";
  std::string text;
  for (const auto& s : secrets) text += "eth_key " + s + "\n";
  write_file(requests, text);
  const std::string command = "node '" + (peer / "check.mjs").string() + "' < '" + requests.string() + "'";
  std::vector<std::string> answers;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    std::string line;
    for (int c; (c = std::fgetc(out)) != EOF;) {
      if (c == '\n') {
        answers.push_back(std::move(line));
        line.clear();
      } else {
        line.push_back(static_cast<char>(c));
      }
    }
    EXPECT_EQ(::pclose(out), 0);
  }
  return answers;
}

bool peer_available() {
  const fs::path modules = fs::path(VORN_SOURCE_DIR) / "tests" / "peers" / "crypto" / "node_modules";
  return std::system("command -v node >/dev/null 2>&1") == 0 && fs::exists(modules / "@noble" / "curves");
}

struct KeygenCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const KeygenCase& c, std::ostream* os) { *os << c.name; }

class KeygenTest : public ::testing::TestWithParam<KeygenCase> {};

// Prints the warning and the key, touches no file and starts nothing, also
// with a settings path that cannot be read and a bind address that start-up
// would refuse: neither is looked at in this mode.
TEST_P(KeygenTest, PrintsOneKeyAndTouchesNothing) {
  Sandbox sandbox;
  std::filesystem::create_directories(sandbox.settings_file());
  const auto before = list_tree(sandbox.root());
  auto p = sandbox.run({.args = GetParam().args});
  ASSERT_TRUE(p);
  const ExitResult r = p->wait_exit();
  EXPECT_TRUE(r.exited && r.code == 0) << describe(r) << "\n" << p->err();
  EXPECT_EQ(p->err(), kWarning);
  EXPECT_TRUE(parse_output(p->out())) << p->out();
  EXPECT_EQ(list_tree(sandbox.root()), before);
}

INSTANTIATE_TEST_SUITE_P(E2e, KeygenTest,
                         ::testing::Values(KeygenCase{"Plain", {"keygen", "eth"}},
                                           KeygenCase{"RefusedBindBefore", {"--bind", "0.0.0.0:1", "keygen", "eth"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(E2eKeygen, TwoRunsDifferAndThePeerDerivesTheSamePublicKeyAndAddress) {
  Sandbox sandbox;
  std::vector<KeyMaterial> keys;
  for (int i = 0; i < 2; ++i) {
    auto p = sandbox.run({.args = {"keygen", "eth"}});
    ASSERT_TRUE(p);
    auto key = parse_output(p->out());
    ASSERT_TRUE(key) << p->out();
    keys.push_back(*key);
  }
  EXPECT_NE(keys[0].private_key, keys[1].private_key);
  EXPECT_NE(keys[0].address, keys[1].address);

  if (!peer_available()) GTEST_SKIP() << "node or the peer packages are missing (scripts/setup installs them)";
  const auto answers = ask_peer({keys[0].private_key, keys[1].private_key});
  ASSERT_EQ(answers.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(answers[i], keys[i].public_key + " " + keys[i].address);
  }
}

}  // namespace
}  // namespace vorn::e2e
