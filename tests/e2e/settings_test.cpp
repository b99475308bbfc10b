// The settings routes against the running gateway: secrets blanked in the
// answer, each check with its message, and a save that rewrites the file
// (owner-only) and shows at once in the answer and in registration.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "live_gateway.hpp"

namespace vorn::e2e {
namespace {

constexpr const char* kMaxWei = "340282366920938463463374607431768211455";
const std::string kEthKey = "\"0x" + std::string(64, 'a') + "\"";
// The node's and the specification's keys in every form a URL carries them.
constexpr const char* kWsUrl =
    "ws://u:S3cretPw@127.0.0.1:1/rpc/NodeK3y0123456789ab/token/"
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZ2VudDcifQ.sig-Xy3?apikey=T0kenQ";
constexpr const char* kWsUrlShown = "ws://***@127.0.0.1:1/rpc/***/token/***?apikey=***";
constexpr const char* kSpecUrl = "http://9f3b2c7d1e8a4f6b0c5d2e7f1a3b8c4d.invalid:1/spec.json?key=SpecK3y#FragT0k";
constexpr const char* kSpecUrlShown = "http://***.invalid:1/spec.json?key=***#***";
const char* const kUrlSecrets[] = {"S3cretPw", "NodeK3y", "eyJ", "T0kenQ", "9f3b2c7d", "SpecK3y", "FragT0k"};

std::string quoted(const char* text) { return json::to_compact(json::Value(std::string(text))); }

class E2eSettingsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    stored_ = pretty_settings({{"tick_interval_ms", "500"},
                               {"chat_lora_path", R"("/models/chat.gguf")"},
                               {"chain_spec_url", quoted(kSpecUrl)},
                               {"ws_url", quoted(kWsUrl)},
                               {"signer_uri", R"("//Alice")"},
                               {"eth_private_key", kEthKey},
                               {"qq_app_id", R"("app-1")"},
                               {"qq_app_secret", R"("qq-secret")"},
                               {"memory_owner_key", R"("owner-key")"},
                               {"personality", R"("stale text")"},
                               {"agent_id", R"("42")"}});
    write_file(file(), stored_);
    gw_.start();
  }

  fs::path file() const { return gw_.sandbox().settings_file(); }
  HttpResponse save(const std::string& body) { return gw_.call(post("/v1/settings", body)); }

  LiveGateway gw_;
  std::string stored_;
};

TEST_F(E2eSettingsRoutes, TheAnswerBlanksSecretsAndNamesTheFiles) {
  const auto res = gw_.call(get("/v1/settings"));
  EXPECT_EQ(res.status, 200);
  const json::Value answer = parse_or_fail(res.body);
  json::Value expected = parse_or_fail(stored_);
  for (const char* key :
       {"agent_id", "personality", "signer_uri", "eth_private_key", "qq_app_secret", "memory_owner_key"}) {
    expected.set(key, nullptr);
  }
  expected.set("ws_url", kWsUrlShown);
  expected.set("chain_spec_url", kSpecUrlShown);
  ASSERT_TRUE(answer.find("settings"));
  EXPECT_EQ(json::to_compact(*answer.find("settings")), json::to_compact(expected));
  EXPECT_EQ(answer.find("settings")->as_object().size(), 33u);
  // The memory backend serves the saved agent id; the answer still blanks it.
  EXPECT_EQ(member_text(answer, "agent_id_live"), "42");
  EXPECT_EQ(member_text(answer, "settings_path"), file().string());
  EXPECT_EQ(member_text(answer, "personality_path"), (gw_.config_dir() / "model-client-personality.json").string());
  for (const char* secret : {"//Alice", "qq-secret", "owner-key", "aaaaaaaa"}) {
    EXPECT_EQ(res.body.find(secret), std::string::npos) << secret;
  }
  for (const char* secret : kUrlSecrets) EXPECT_EQ(res.body.find(secret), std::string::npos) << secret;
}

// A client that saves what it loaded (the settings page does) loses nothing:
// the URLs come back as shown and the stored ones are kept whole.
TEST_F(E2eSettingsRoutes, SavingTheAnswerBackKeepsTheStoredUrls) {
  const json::Value loaded = *parse_or_fail(gw_.call(get("/v1/settings")).body).find("settings");
  json::Value body = json::object();
  for (const auto& [key, value] : loaded.as_object()) {
    if (!value.is_null()) body.set(key, value);
  }
  ASSERT_EQ(member_text(body, "ws_url"), kWsUrlShown);
  const auto res = save(json::to_compact(body));
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(read_file(file()), pretty_settings({{"tick_interval_ms", "500"},
                                                {"chat_lora_path", R"("/models/chat.gguf")"},
                                                {"chain_spec_url", quoted(kSpecUrl)},
                                                {"ws_url", quoted(kWsUrl)},
                                                {"signer_uri", R"("//Alice")"},
                                                {"eth_private_key", kEthKey},
                                                {"qq_app_id", R"("app-1")"},
                                                {"qq_app_secret", R"("qq-secret")"},
                                                {"memory_owner_key", R"("owner-key")"}}));
  for (const char* secret : kUrlSecrets) {
    EXPECT_EQ(gw_.call(get("/v1/settings")).body.find(secret), std::string::npos) << secret;
  }

  // A URL changed from the one shown is stored as given.
  body.set("ws_url", "ws://127.0.0.1:2/rpc");
  ASSERT_EQ(save(json::to_compact(body)).status, 200);
  const json::Value stored = parse_or_fail(read_file(file()));
  EXPECT_EQ(member_text(stored, "ws_url"), "ws://127.0.0.1:2/rpc");
  EXPECT_EQ(member_text(stored, "chain_spec_url"), kSpecUrl);
}

// An edit beside a masked key keeps the key; a mask sent for another host
// is refused and the stored URL stays.
TEST_F(E2eSettingsRoutes, EditsBesideTheMasksKeepTheKeysAndAnotherHostIsRefused) {
  const auto res = save(R"({"ws_url":"ws://***@127.0.0.1:1/rpc/***/token2/***?apikey=***&x=1",)"
                        R"("chain_spec_url":"http://***.invalid:1/spec-v2.json?key=***#***"})");
  EXPECT_EQ(res.status, 200) << res.body;
  const json::Value stored = parse_or_fail(read_file(file()));
  EXPECT_EQ(member_text(stored, "ws_url"),
            "ws://u:S3cretPw@127.0.0.1:1/rpc/NodeK3y0123456789ab/token2/"
            "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZ2VudDcifQ.sig-Xy3?apikey=T0kenQ&x=1");
  EXPECT_EQ(member_text(stored, "chain_spec_url"),
            "http://9f3b2c7d1e8a4f6b0c5d2e7f1a3b8c4d.invalid:1/spec-v2.json?key=SpecK3y#FragT0k");
  const std::string shown = gw_.call(get("/v1/settings")).body;
  for (const char* secret : kUrlSecrets) EXPECT_EQ(shown.find(secret), std::string::npos) << secret;

  const std::string before = read_file(file());
  const auto moved = save(R"({"ws_url":"ws://***@localhost:1/rpc/***/token/***?apikey=***"})");
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(moved.body, error_body("INVALID_PAYLOAD",
                                   "ws_url holds `***` for another scheme, host or port than the stored URL's; "
                                   "type the URL in full with its key"));
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(E2eSettingsRoutes, EachCheckRefusesWithItsMessageAndSavesNothing) {
  const struct {
    const char* body;
    const char* message;
  } cases[] = {
      {R"({"tick_interval_ms":99})", "tick_interval_ms must be >= 100"},
      {R"({"memory_window":0})", "memory_window must be in 1..=2048"},
      {R"({"memory_window":2049})", "memory_window must be in 1..=2048"},
      {R"({"bind":"localhost:8790"})", "invalid bind `localhost:8790`: invalid socket address syntax"},
      {R"({"bind":"0.0.0.0:8790"})", "non-loopback bind requires allow_non_local_bind=true"},
      {R"({"bind":"0.0.0.0:8790","allow_non_local_bind":false})", "non-loopback bind requires allow_non_local_bind=true"},
      // The first check that fails answers.
      {R"({"tick_interval_ms":99,"bind":"nowhere"})", "tick_interval_ms must be >= 100"},
  };
  for (const auto& c : cases) {
    const auto res = save(c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(res.body, error_body("INVALID_PAYLOAD", c.message));
  }
  const auto no_header = gw_.call(post("/v1/settings", R"({"tick_interval_ms":100})", false));
  EXPECT_EQ(no_header.status, 401);
  EXPECT_EQ(no_header.body, kAdminRequired);
  const auto not_json = save("{tick}");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_EQ(not_json.header("content-type"), "text/plain; charset=utf-8");

  EXPECT_EQ(read_file(file()), stored_);
  EXPECT_TRUE(gw_.log("gateway.settings.saved").empty());
}

TEST_F(E2eSettingsRoutes, ASaveRewritesTheFileAndShowsAtOnce) {
  const auto res = save(std::string(R"({"bind":"[::1]:8790","tick_interval_ms":100,"memory_window":2048,)") +
                        R"("min_gas_wei":)" + kMaxWei + R"(,"bootnodes":["/ip4/127.0.0.1/tcp/30333","b"],)" +
                        R"("signer_uri":null,"qq_app_secret":"","agent_id":"9","personality":"mine","unknown":1})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"ok":true})");
  EXPECT_EQ(gw_.log("gateway.settings.saved"),
            std::vector<std::string>{R"( INFO vorn_standalone_api::gateway: settings saved )"
                                     R"(event=gateway.settings.saved actor=local_http target=settings_store )"
                                     R"(result_code=OK)"});

  // Secrets left out are kept, the empty one is stored; everything else is
  // replaced, the fields the body leaves out included.
  EXPECT_EQ(read_file(file()), pretty_settings({{"bind", R"("[::1]:8790")"},
                                                {"tick_interval_ms", "100"},
                                                {"bootnodes", "[\n    \"/ip4/127.0.0.1/tcp/30333\",\n    \"b\"\n  ]"},
                                                {"signer_uri", R"("//Alice")"},
                                                {"eth_private_key", kEthKey},
                                                {"min_gas_wei", kMaxWei},
                                                {"qq_app_secret", R"("")"},
                                                {"memory_window", "2048"},
                                                {"memory_owner_key", R"("owner-key")"}}));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string shown = gw_.call(get("/v1/settings")).body;
  EXPECT_NE(shown.find(std::string(R"("min_gas_wei":)") + kMaxWei + ","), std::string::npos) << shown;
  const json::Value settings = *parse_or_fail(shown).find("settings");
  EXPECT_EQ(member_text(settings, "bind"), "[::1]:8790");
  EXPECT_EQ(json::to_compact(*settings.find("bootnodes")), R"(["/ip4/127.0.0.1/tcp/30333","b"])");
  EXPECT_TRUE(settings.find("qq_app_id")->is_null());
  EXPECT_TRUE(settings.find("qq_app_secret")->is_null());

  // Registration reads the threshold just saved: the in-memory balance is
  // the largest amount, which passes a threshold equal to it.
  const auto reg = gw_.call(post("/v1/register", "{}"));
  EXPECT_EQ(reg.status, 200);
  EXPECT_NE(reg.body.find(std::string(R"("min_gas_wei":")") + kMaxWei + "\""), std::string::npos) << reg.body;
}

TEST_F(E2eSettingsRoutes, ANonLoopbackBindKeepsItsStoredPermission) {
  ASSERT_EQ(save(R"({"bind":"0.0.0.0:8790","allow_non_local_bind":true})").status, 200);
  // The permission is left out: the stored one applies and is kept, so the
  // next start does not refuse the bind it finds.
  const auto res = save(R"({"bind":"0.0.0.0:8791"})");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(read_file(file()), pretty_settings({{"bind", R"("0.0.0.0:8791")"},
                                                {"allow_non_local_bind", "true"},
                                                {"signer_uri", R"("//Alice")"},
                                                {"eth_private_key", kEthKey},
                                                {"qq_app_secret", R"("qq-secret")"},
                                                {"memory_owner_key", R"("owner-key")"}}));
  // An explicit false withdraws it.
  EXPECT_EQ(save(R"({"bind":"0.0.0.0:8791","allow_non_local_bind":false})").status, 400);
  EXPECT_EQ(save(R"({"bind":"127.1.2.3:9000","allow_non_local_bind":false})").status, 200);
}

}  // namespace
}  // namespace vorn::e2e
