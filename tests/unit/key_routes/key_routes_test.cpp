// Key generation and listing over the router: guards, answers, the file.
#include <set>

#include <gtest/gtest.h>

#include "key_routes_fixture.hpp"
#include "keys/eth_key_store.hpp"
#include "platform/json/reader.hpp"

namespace vorn::gateway::testing {
namespace {

// Compared with whole bodies, so the wording and the order of the members are both pinned.
const std::string kLoopbackOnly =
    error_body("UNAUTHORIZED", "this endpoint is only available from loopback (127.0.0.1 / ::1)");
const std::string kAdminRequired = error_body("ADMIN_REQUIRED", "missing required header `x-vorn-local-agent: 1`");

// No body means no Content-Type either; both key routes must answer without one.
RequestSpec keygen() { return {.method = "POST", .target = "/v1/crypto/eth-keygen", .json_body = std::nullopt}; }
RequestSpec list_keys() { return {.method = "GET", .target = "/v1/crypto/eth-keys", .json_body = std::nullopt}; }
RequestSpec evm(std::string body) { return {.method = "POST", .target = "/v1/chain/evm/jsonrpc", .json_body = body}; }
RequestSpec faucet(std::string body) { return {.method = "POST", .target = "/v1/faucet/claim", .json_body = body}; }

// For each route, three foreign peers with and without the header give six identical 403 answers,
// so the header cannot make up for the peer. Only from loopback does a missing header show, as
// 401.
TEST(LoopbackAdminGuards, PeerFirstThenHeader) {
  CapturedLog quiet;
  const RequestSpec routes[] = {keygen(), list_keys(), evm(R"({"method":"eth_chainId"})"),
                                faucet(R"({"address":"0x1"})")};
  for (RequestSpec spec : routes) {
    Gateway gw;
    for (const char* peer : {"192.168.1.10", "::ffff:127.0.0.1", "::"}) {
      spec.peer = peer;
      for (bool admin : {true, false}) {
        spec.admin = admin;
        const auto res = gw.call(request(spec));
        EXPECT_EQ(res.status, 403) << spec.target << " " << peer;
        EXPECT_EQ(res.body, kLoopbackOnly) << spec.target;
      }
    }
    for (const char* peer : {"127.0.0.1", "127.9.8.7", "::1"}) {
      spec.peer = peer;
      spec.admin = false;
      const auto res = gw.call(request(spec));
      EXPECT_EQ(res.status, 401) << spec.target << " " << peer;
      EXPECT_EQ(res.body, kAdminRequired) << spec.target;
    }
    // A refused request never touches the key store.
    EXPECT_FALSE(std::filesystem::exists(gw.key_store())) << spec.target;
  }
}

// These requests come from a foreign peer, which alone would earn a 403. Getting 400, 415 or 422
// instead shows that the body is read and converted before the guards run.
TEST(LoopbackAdminGuards, BodyRejectionComesBeforeThePeerCheck) {
  Gateway gw;
  for (auto spec : {evm("{"), faucet("{")}) {
    spec.peer = "192.168.1.10";
    spec.admin = false;
    auto res = gw.call(request(spec));
    EXPECT_EQ(res.status, 400) << spec.target;
    EXPECT_TRUE(res.body.starts_with("Failed to parse the request body as JSON: ")) << res.body;
    auto no_type = request(spec);
    // The body is still the broken "{", so a 415 rather than a 400 shows that the content type is
    // checked before parsing.
    no_type.headers.remove("Content-Type");
    res = gw.call(std::move(no_type));
    EXPECT_EQ(res.status, 415) << spec.target;
  }
  // "{}" is valid JSON and passes the parse step, then fails on the field it lacks. The admin
  // header is present this time, but the peer would still be refused.
  auto spec = faucet("{}");
  spec.peer = "192.168.1.10";
  const auto res = gw.call(request(spec));
  EXPECT_EQ(res.status, 422);
  EXPECT_TRUE(res.body.starts_with("Failed to deserialize the JSON body into the target type: missing field `address`"))
      << res.body;
}

// Uses EXPECT because ASSERT returns without a value and cannot stand in a function that returns
// one. On bad text the test is marked failed and goes on with a default value.
json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Follows one store from missing to two keys: an empty listing, a generation checked against the
// file, a second generation, then a listing that must show both in the order they were made.
TEST(EthKeyRoutes, GenerateThenList) {
  Gateway gw;
  const std::string stored_path = gw.key_store().string();

  auto empty = gw.call(request(list_keys()));
  EXPECT_EQ(empty.status, 200);
  // The path goes through the JSON writer so that any character needing an escape matches the
  // answer.
  EXPECT_EQ(empty.body, R"({"count":0,"keys":[],"schema_version":1,"stored_path":)" +
                            json::to_compact(json::Value(stored_path)) + "}");
  // Listing a missing store must not create it.
  EXPECT_FALSE(std::filesystem::exists(gw.key_store()));

  // A body sent with the generation request is ignored.
  auto first_req = request(keygen());
  // Set on the finished request rather than in the spec, so it travels without a Content-Type.
  first_req.body = "not json at all";
  const auto first = gw.call(std::move(first_req));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(header(first, "Content-Type"), "application/json");
  // The answer carries a private key, which no cache may keep.
  EXPECT_EQ(header(first, "Cache-Control"), "no-store");
  const json::Value a = parse(first.body);
  std::vector<std::string> keys_in_order;
  for (const auto& [k, v] : a.as_object()) keys_in_order.push_back(k);
  EXPECT_EQ(keys_in_order, (std::vector<std::string>{"address_hex", "generated_at_unix_ms", "private_key_hex",
                                                     "public_key_uncompressed_hex", "stored_path"}));
  EXPECT_TRUE(first.body.starts_with(R"({"address_hex":"0x)")) << first.body;
  EXPECT_EQ(a.find("stored_path")->as_string(), stored_path);
  // "0x" and 64 hex digits for the 32 bytes of the key.
  EXPECT_EQ(a.find("private_key_hex")->as_string().size(), 66u);

  // The file holds that key, pretty, with the time of the answer.
  const keys::StoredEthKeyRecord rec{*a.find("generated_at_unix_ms")->as_u64(), a.find("private_key_hex")->as_string(),
                                     a.find("address_hex")->as_string(),
                                     a.find("public_key_uncompressed_hex")->as_string()};
  std::string want_file;
  // The expected text comes from the store's own writer, so the comparison covers content and
  // layout without a copy of the format here.
  keys::write_eth_key_store_pretty({1, {rec}}, want_file);
  EXPECT_EQ(slurp(gw.key_store()), want_file);

  const auto second = gw.call(request(keygen()));
  ASSERT_EQ(second.status, 200);
  const json::Value b = parse(second.body);
  EXPECT_NE(a.find("address_hex")->as_string(), b.find("address_hex")->as_string());

  const auto listed = gw.call(request(list_keys()));
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(header(listed, "Cache-Control"), "no-store");
  // A generation answer names the file beside the key, while a listing names it once at the top,
  // so it is dropped before the two are compared. The argument is a copy; `a` and `b` stay whole.
  auto strip = [](json::Value v) {
    v.as_object().erase("stored_path");
    return v;
  };
  EXPECT_EQ(listed.body, json::to_compact(json::Value(json::Object{
                             {"count", 2},
                             {"keys", json::Array{strip(a), strip(b)}},
                             {"schema_version", 1},
                             {"stored_path", stored_path},
                         })));
}

// The planted file says version 7. The listing reports 1 whatever the file holds, but a generation
// writes the 7 back and adds its key to the one already there, giving two.
TEST(EthKeyRoutes, ListingAlwaysAnswersSchemaOneAndGenerationKeepsTheFilesVersion) {
  Gateway gw;
  // The key fields are placeholders such as "p" and "a"; the listing passes them on without
  // checking that they are hex.
  spit(gw.key_store(),
       R"({"schema_version":7,"keys":[{"generated_at_unix_ms":5,"private_key_hex":"p","address_hex":"a","public_key_uncompressed_hex":"u"}]})");
  auto listed = gw.call(request(list_keys()));
  ASSERT_EQ(listed.status, 200);
  EXPECT_TRUE(listed.body.starts_with(
      R"({"count":1,"keys":[{"address_hex":"a","generated_at_unix_ms":5,"private_key_hex":"p","public_key_uncompressed_hex":"u"}],"schema_version":1,)"))
      << listed.body;
  ASSERT_EQ(gw.call(request(keygen())).status, 200);
  auto store = keys::read_eth_key_store(slurp(gw.key_store()));
  ASSERT_TRUE(store);
  EXPECT_EQ(store->schema_version, 7u);
  EXPECT_EQ(store->keys.size(), 2u);
}

TEST(EthKeyRoutes, GarbageStoreIsLeftByteForByte) {
  Gateway gw;
  // Wrong in two ways: the entry lacks the key fields, and a byte that is not UTF-8 follows the
  // object.
  const std::string garbage = "{\"schema_version\":1,\"keys\":[{\"oops\":true}]} \xFF";
  spit(gw.key_store(), garbage);
  // Generation must refuse here, since writing a new store would destroy what the old file holds.
  // Listing changes nothing and answers as if there were no keys.
  const auto gen = gw.call(request(keygen()));
  EXPECT_EQ(gen.status, 500);
  EXPECT_EQ(gen.body, error_body("SETTINGS_SAVE_FAILED",
                                 "persist generated eth key failed: the existing key store is not a valid key store "
                                 "file and was left unchanged"));
  // `header` gives "" for an absent header, so the error answer carries no Cache-Control.
  EXPECT_EQ(header(gen, "Cache-Control"), "");
  EXPECT_EQ(slurp(gw.key_store()), garbage);
  const auto listed = gw.call(request(list_keys()));
  EXPECT_EQ(listed.status, 200);
  EXPECT_TRUE(listed.body.starts_with(R"({"count":0,"keys":[],"schema_version":1,)")) << listed.body;
}

TEST(EthKeyRoutes, UnreadableStore) {
  Gateway gw;
  // A directory in the store's place makes reading fail even for root, whom permission bits would
  // not stop. Unlike garbage content, this is an error for the listing too, not an empty list.
  std::filesystem::create_directory(gw.key_store());
  const auto listed = gw.call(request(list_keys()));
  EXPECT_EQ(listed.status, 500);
  EXPECT_EQ(listed.body, error_body("CHAIN_READ_FAILED", "read generated eth keys failed: Is a directory"));
  const auto gen = gw.call(request(keygen()));
  EXPECT_EQ(gen.status, 500);
  EXPECT_TRUE(gen.body.starts_with(
      R"({"code":"SETTINGS_SAVE_FAILED","message":"persist generated eth key failed: the existing key store cannot be read)"))
      << gen.body;
  EXPECT_TRUE(std::filesystem::is_directory(gw.key_store()));
}

// Each generation reads the store, adds a key and writes it back. If two overlapped, both could
// start from the same content and the later write would drop the other's key, leaving five of six.
TEST(EthKeyRoutes, ParallelGenerationsAreAllStored) {
  Gateway gw;
  constexpr std::size_t kCount = 6;
  std::vector<http::Request> reqs;
  for (std::size_t i = 0; i < kCount; ++i) reqs.push_back(request(keygen()));
  const auto answers = gw.call_concurrently(std::move(reqs));
  std::set<std::string> answered;
  for (const auto& res : answers) {
    ASSERT_EQ(res.status, 200) << res.body;
    answered.insert(parse(res.body).find("address_hex")->as_string());
  }
  auto store = keys::read_eth_key_store(slurp(gw.key_store()));
  ASSERT_TRUE(store);
  std::set<std::string> stored;
  for (const auto& k : store->keys) stored.insert(k.address_hex);
  // Counted on the list because the sets hide repeats: a key stored twice would leave both sets
  // equal but make seven entries.
  EXPECT_EQ(store->keys.size(), kCount);
  EXPECT_EQ(stored, answered);
}

}  // namespace
}  // namespace vorn::gateway::testing
