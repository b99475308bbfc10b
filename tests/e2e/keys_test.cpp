// The Ethereum key routes against the running gateway: generated keys
// checked by an independent secp256k1 + Keccak implementation (the Node peer
// under tests/peers/crypto), the key store file, concurrent generations, a
// store that must not be overwritten, and the loopback guard on a dual-stack
// listener.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>

#include "live_gateway.hpp"

namespace vorn::e2e {
namespace {

// The tests rebuild the gateway's answers and its key store file as exact text and compare whole
// strings, so a changed member order, space or indent fails. Keys travel one way: a generation
// answer is parsed into a `Key`, the tests collect these in a vector, and the vector is printed
// back as the listing and as the file. The vector must therefore be in stored order, which the
// concurrent test has to find out first. Fixture tests each run a gateway in a sandbox of their
// own, so the store starts out absent.
constexpr const char* kLoopbackOnly =
    R"x({"code":"UNAUTHORIZED","message":"this endpoint is only available from loopback (127.0.0.1 / ::1)"})x";

// Every member stays text, hex with its 0x, so that printing a key back gives the bytes received.
// The order follows the capture groups of `parse_generated`: all four are strings, and a swapped
// pair would still compile.
struct Key {
  std::string address, generated_at, private_key, public_key;
};

// The generation answer, keys in sorted order; none for any other form.
std::optional<Key> parse_generated(const std::string& body, const std::string& stored_path) {
  // Lowercase hex of exact length only: 40 digits for the address, 64 for the secret, and 04 plus
  // 128 digits (two 32-byte coordinates) for the uncompressed point. Built once and then only
  // read, so concurrent generations can share it.
  static const std::regex form(
      R"re(\{"address_hex":"(0x[0-9a-f]{40})","generated_at_unix_ms":([0-9]+),)re"
      R"re("private_key_hex":"(0x[0-9a-f]{64})","public_key_uncompressed_hex":"(0x04[0-9a-f]{128})","stored_path":"(.*)"\})re");
  std::smatch m;
  // The path is compared apart from the pattern, since its dots would otherwise match any
  // character.
  if (!std::regex_match(body, m, form) || m[5] != stored_path) return std::nullopt;
  return Key{m[1], m[2], m[3], m[4]};
}

std::string record_json(const Key& k) {
  return R"({"address_hex":")" + k.address + R"(","generated_at_unix_ms":)" + k.generated_at +
         R"(,"private_key_hex":")" + k.private_key + R"(","public_key_uncompressed_hex":")" + k.public_key + "\"}";
}

// The key store file as the gateway writes it.
std::string store_file(const std::vector<Key>& keys) {
  // The file has its own member order, time first, unlike the sorted order of the HTTP answers.
  std::string out = "{\n  \"schema_version\": 1,\n  \"keys\": [";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Key& k = keys[i];
    // The comma leads every entry but the first, so two keys are joined as "},\n    {" and none
    // trails the last.
    out += std::string(i ? "," : "") + "\n    {\n      \"generated_at_unix_ms\": " + k.generated_at +
           ",\n      \"private_key_hex\": \"" + k.private_key + "\",\n      \"address_hex\": \"" + k.address +
           "\",\n      \"public_key_uncompressed_hex\": \"" + k.public_key + "\"\n    }";
  }
  // An empty list closes on its own line as `"keys": []`; neither form ends in a newline.
  return out + (keys.empty() ? "]\n}" : "\n  ]\n}");
}

fs::path crypto_peer() { return fs::path(VORN_SOURCE_DIR) / "tests" / "peers" / "crypto"; }

bool peer_available() {
  // Node alone is not enough: the peer's curve package must be installed too.
  return std::system("command -v node >/dev/null 2>&1") == 0 && fs::exists(crypto_peer() / "node_modules" / "@noble" / "curves");
}

// The peer's "<public key> <address>" (hex without 0x) for each secret key.
std::vector<std::string> peer_public_keys(const std::vector<Key>& keys) {
  TempDir dir;
  std::string requests;
  // One request per line, the secret without its 0x; answers are matched to keys by position
  // later.
  for (const auto& k : keys) requests += "eth_key " + k.private_key.substr(2) + "\n";
  write_file(dir.path() / "requests", requests);
  // A pipe opened for reading carries only the peer's output, so its input comes from a file; the
  // quotes keep a path with spaces one shell word.
  const std::string command =
      "node '" + (crypto_peer() / "check.mjs").string() + "' < '" + (dir.path() / "requests").string() + "'";
  std::vector<std::string> answers;
  if (FILE* out = ::popen(command.c_str(), "r")) {
    std::string line;
    // `c` is an int so that the byte 0xff stays distinct from EOF. Only a newline completes an
    // answer, so an unfinished last line is dropped and shows up as a wrong count in the caller.
    for (int c; (c = std::fgetc(out)) != EOF;) {
      if (c != '\n') {
        line.push_back(static_cast<char>(c));
        continue;
      }
      answers.push_back(std::move(line));
      line.clear();
    }
    // Waits for the peer to end and takes its exit status; `dir` still holds the request file
    // until then.
    EXPECT_EQ(::pclose(out), 0);
  }
  return answers;
}

class E2eKeys : public ::testing::Test {
 protected:
  void SetUp() override { gw_.start(); }
  fs::path store() const { return gw_.config_dir() / "generated-eth-keys.json"; }
  std::string listing(const std::vector<Key>& keys) const {
    std::string out = R"({"count":)" + std::to_string(keys.size()) + R"(,"keys":[)";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) out += ',';
      out += record_json(keys[i]);
    }
    return out + R"(],"schema_version":1,"stored_path":")" + store().string() + "\"}";
  }
  // The checks here are EXPECTs because ASSERT needs a void function. Callers must test the result
  // before using it. Also called from several threads at once, each call on its own connection.
  std::optional<Key> generate() const {
    const auto res = gw_.call(post_empty("/v1/crypto/eth-keygen"));
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.header("cache-control"), "no-store");
    auto key = parse_generated(res.body, store().string());
    EXPECT_TRUE(key) << res.body;
    return key;
  }

  LiveGateway gw_;
};

TEST_F(E2eKeys, GeneratedKeysAreStoredListedAndCheckedByThePeer) {
  EXPECT_EQ(gw_.call(get_admin("/v1/crypto/eth-keys")).body, R"({"count":0,"keys":[],"schema_version":1,"stored_path":")" +
                                                          store().string() + "\"}");
  // Listing an absent store must not create it, and neither may the two refused calls below.
  EXPECT_FALSE(fs::exists(store()));
  EXPECT_EQ(gw_.call(post_empty("/v1/crypto/eth-keygen", false)).body, kAdminRequired);
  EXPECT_EQ(gw_.call({.target = "/v1/crypto/eth-keys"}).status, 401);
  EXPECT_FALSE(fs::exists(store()));

  std::vector<Key> keys;
  for (int i = 0; i < 5; ++i) {
    auto key = generate();
    ASSERT_TRUE(key);
    keys.push_back(*key);
  }
  for (std::size_t i = 1; i < keys.size(); ++i) {
    EXPECT_NE(keys[i].private_key, keys[i - 1].private_key);
    // Two keys may fall in the same millisecond, so equal times pass.
    EXPECT_GE(std::stoull(keys[i].generated_at), std::stoull(keys[i - 1].generated_at));
  }
  EXPECT_EQ(gw_.call(get_admin("/v1/crypto/eth-keys")).body, listing(keys));
  EXPECT_EQ(read_file(store()), store_file(keys));
  struct stat st {};
  ASSERT_EQ(::stat(store().c_str(), &st), 0);
  // The mask leaves the permission bits alone: the file holds secret keys and must be readable and
  // writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Comes after the store checks, so those still run on a machine without Node.
  if (!peer_available()) GTEST_SKIP() << "node or the peer packages are missing (scripts/setup installs them)";
  const auto answers = peer_public_keys(keys);
  ASSERT_EQ(answers.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(answers[i], keys[i].public_key.substr(2) + " " + keys[i].address.substr(2));
  }
}

TEST_F(E2eKeys, ConcurrentGenerationsAreBothStored) {
  // Puts a known key in the first place, so the two concurrent calls both extend an existing file;
  // if one overwrote the other's entry, the count would be 2.
  auto first = generate();
  ASSERT_TRUE(first);
  std::vector<std::future<std::optional<Key>>> running;
  // Without `std::launch::async` a call could be deferred until `get`, and the two would run one
  // after the other.
  for (int i = 0; i < 2; ++i) running.push_back(std::async(std::launch::async, [this] { return generate(); }));
  std::vector<Key> keys{*first};
  for (auto& r : running) {
    auto key = r.get();
    ASSERT_TRUE(key);
    keys.push_back(*key);
  }
  // Stored in the order the lock let them in, whichever that was.
  const json::Value listed = parse_or_fail(gw_.call(get_admin("/v1/crypto/eth-keys")).body);
  ASSERT_EQ(json::to_compact(*listed.find("count")), "3");
  const auto& stored = listed.find("keys")->as_array();
  EXPECT_EQ(member_text(stored[0], "private_key_hex"), keys[0].private_key);
  // Only the last two places are open. If the second call was stored first, the swap puts `keys`
  // in file order; a lost or altered entry still fails the comparison below.
  if (member_text(stored[1], "private_key_hex") != keys[1].private_key) std::swap(keys[1], keys[2]);
  EXPECT_EQ(read_file(store()), store_file(keys));
}

TEST_F(E2eKeys, AStoreThatIsNotAKeyStoreIsLeftAsItIs) {
  // Starts like a real store and breaks only after the first entry, so looking at the beginning
  // alone would not reject it.
  const std::string garbage = "{\"schema_version\": 1, \"keys\": [ {\"private_key_hex\": \"0x01\"} ]\n\x01 not json";
  write_file(store(), garbage);
  const auto res = gw_.call(post_empty("/v1/crypto/eth-keygen"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, error_body("SETTINGS_SAVE_FAILED",
                                 "persist generated eth key failed: the existing key store is not a valid key store "
                                 "file and was left unchanged"));
  EXPECT_EQ(read_file(store()), garbage);
  // The listing shows an unreadable store as empty instead of failing, and the read after it shows
  // that listing writes nothing back.
  EXPECT_EQ(gw_.call(get_admin("/v1/crypto/eth-keys")).body, listing({}));
  EXPECT_EQ(read_file(store()), garbage);
}

// On a [::] listener an IPv4 client shows as ::ffff:127.0.0.1, which is not
// the loopback address ::1 and is refused; ::1 itself passes.
TEST(E2eLoopbackGuard, AnIpv4MappedPeerIsNoLoopbackPeer) {
  LiveGateway gw;
  gw.start({"--allow-non-local-bind", "true"}, {}, "[::]");
  // All four carry the admin header, so the 403 comes from the peer's address and not from a
  // missing header.
  const std::vector<Request> admin_routes = {
      post_empty("/v1/crypto/eth-keygen"),
      get_admin("/v1/crypto/eth-keys"),
      post("/v1/chain/evm/jsonrpc", R"({"method":"eth_chainId"})"),
      post("/v1/faucet/claim", R"({"address":"0x1"})"),
  };
  for (const auto& r : admin_routes) {
    const auto mapped = gw.call(r, "127.0.0.1");
    EXPECT_EQ(mapped.status, 403) << r.target;
    EXPECT_EQ(mapped.body, kLoopbackOnly) << r.target;
  }
  // Not an admin route: served to the same peer.
  EXPECT_EQ(gw.call(get("/health"), "127.0.0.1").status, 200);

  const auto v6 = gw.call(get_admin("/v1/crypto/eth-keys"), "::1");
  EXPECT_EQ(v6.status, 200) << v6.body;
  const auto generated = gw.call(post_empty("/v1/crypto/eth-keygen"), "::1");
  EXPECT_EQ(generated.status, 200) << generated.body;
  const json::Value listed = parse_or_fail(gw.call(get_admin("/v1/crypto/eth-keys"), "::1").body);
  // One key, from the `::1` call: the generation refused in the loop above stored nothing.
  EXPECT_EQ(json::to_compact(*listed.find("count")), "1");
}

}  // namespace
}  // namespace vorn::e2e
