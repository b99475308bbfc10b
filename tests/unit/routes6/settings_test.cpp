// The settings routes: what GET shows, what POST checks, keeps and writes.
#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "gateway/admin_routes.hpp"
#include "routes6_fixture.hpp"
#include "settings/saved_settings.hpp"

namespace vorn::gateway::routes6 {
namespace {

settings::SavedSettings with_secrets() {
  settings::SavedSettings s;
  s.bind = "127.0.0.1:8790";
  s.agent_id = "5";
  s.personality = "stored persona";
  s.signer_uri = "//Alice";
  s.eth_private_key = "0x11";
  s.qq_app_secret = "qq-secret";
  s.memory_owner_key = "owner-key";
  s.chat_lora_path = "/models/chat.gguf";
  return s;
}

settings::SavedSettings saved_file(const Gateway& gw) {
  auto loaded = settings::load_saved_settings(gw.settings_path());
  EXPECT_TRUE(loaded.has_value());
  return loaded ? *loaded : settings::SavedSettings{};
}

TEST(GetSettings, AFreshStoreShowsEveryKeyAsNullWithThePaths) {
  Gateway gw;
  const http::Response res = gw.get("/v1/settings");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(content_type(res), "application/json");
  EXPECT_EQ(res.headers.get("cache-control").value_or(""), "no-store");
  const json::Value v = parse_json(res.body);
  EXPECT_EQ(v.find("agent_id_live")->as_string(), "1");
  EXPECT_EQ(v.find("settings_path")->as_string(), gw.settings_path().string());
  EXPECT_EQ(v.find("personality_path")->as_string(),
            (gw.settings_path().parent_path() / "model-client-personality.json").string());
  const json::Object& s = v.find("settings")->as_object();
  EXPECT_EQ(s.size(), 33u);
  for (const auto& [key, value] : s) EXPECT_TRUE(value.is_null()) << key;
}

TEST(GetSettings, SecretsAgentIdAndStoredPersonalityAreNeverShown) {
  Gateway gw(Options{.saved = with_secrets()});
  const http::Response res = gw.get("/v1/settings");
  for (const char* secret : {"//Alice", "0x11", "qq-secret", "owner-key", "stored persona"}) {
    EXPECT_EQ(res.body.find(secret), std::string::npos) << secret;
  }
  const json::Value s = *parse_json(res.body).find("settings");
  for (const char* key : {"agent_id", "personality", "signer_uri", "eth_private_key", "qq_app_secret", "memory_owner_key"}) {
    EXPECT_TRUE(s.find(key)->is_null()) << key;
  }
  EXPECT_EQ(s.find("bind")->as_string(), "127.0.0.1:8790");
  EXPECT_EQ(s.find("chat_lora_path")->as_string(), "/models/chat.gguf");
}

constexpr const char* kNodeUrl = "wss://u:S3cretPw@node.example.org/ws/NodeK3y0123456789ab?token=T0kenQ";
constexpr const char* kNodeUrlShown = "wss://***@node.example.org/ws/***?token=***";
constexpr const char* kSpecUrl = "https://h.example.org/spec/eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZ2VudDcifQ.sig#FragT0k";
constexpr const char* kSpecUrlShown = "https://h.example.org/spec/***#***";

settings::SavedSettings with_secret_urls() {
  settings::SavedSettings s;
  s.ws_url = kNodeUrl;
  s.chain_spec_url = kSpecUrl;
  return s;
}

TEST(GetSettings, TheUrlsAreShownAsTheLogShowsThem) {
  Gateway gw(Options{.saved = with_secret_urls()});
  const http::Response res = gw.get("/v1/settings");
  for (const char* secret : {"S3cretPw", "NodeK3y", "T0kenQ", "eyJ", "FragT0k"}) {
    EXPECT_EQ(res.body.find(secret), std::string::npos) << secret;
  }
  const json::Value s = *parse_json(res.body).find("settings");
  EXPECT_EQ(s.find("ws_url")->as_string(), kNodeUrlShown);
  EXPECT_EQ(s.find("chain_spec_url")->as_string(), kSpecUrlShown);
}

TEST(PostSettings, EachHiddenPartSentBackAsShownKeepsItsKeyBesideOtherEdits) {
  constexpr const char* kDotted = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZ2VudDcifQ.sig";
  struct Case {
    const char* ws_url;  // the body's, as JSON
    std::optional<std::string> stored;
  };
  for (const Case& c : {
           Case{"\"wss://***@node.example.org/ws/***?token=***\"", kNodeUrl},
           // Beside another edit each hidden part keeps its key: the user
           // information, the path segment by its place, the query value by its key.
           Case{"\"wss://***@node.example.org/ws/***?token=***&v=2\"",
                "wss://u:S3cretPw@node.example.org/ws/NodeK3y0123456789ab?token=T0kenQ&v=2"},
           Case{"\"wss://***@node.example.org/v4/***?v=2&token=***\"",
                "wss://u:S3cretPw@node.example.org/v4/NodeK3y0123456789ab?v=2&token=T0kenQ"},
           Case{"\"wss://node.example.org/ws/***\"", "wss://node.example.org/ws/NodeK3y0123456789ab"},
           // Without "***" a URL is stored as given.
           Case{"\"wss://other.example.org/ws\"", "wss://other.example.org/ws"},
           Case{"\"\"", ""},
           Case{"null", std::nullopt},
       }) {
    Gateway gw(Options{.saved = with_secret_urls()});
    const std::string body =
        std::string(R"({"ws_url":)") + c.ws_url + R"(,"chain_spec_url":"https://h.example.org/spec-v2/***#***"})";
    EXPECT_EQ(gw.post_json("/v1/settings", body, true).status, 200) << body;
    const settings::SavedSettings file = saved_file(gw);
    EXPECT_EQ(file.ws_url, c.stored) << body;
    EXPECT_EQ(file.chain_spec_url, std::string("https://h.example.org/spec-v2/") + kDotted + "#FragT0k") << body;
  }
  // A URL with nothing to hide is shown and kept as it is.
  settings::SavedSettings plain;
  plain.ws_url = "ws://127.0.0.1:9944";
  Gateway gw(Options{.saved = plain});
  const char* body = R"({"ws_url":"ws://127.0.0.1:9944","chain_spec_url":"http://h/spec.json"})";
  EXPECT_EQ(gw.post_json("/v1/settings", body, true).status, 200);
  EXPECT_EQ(saved_file(gw).ws_url, "ws://127.0.0.1:9944");
  EXPECT_EQ(saved_file(gw).chain_spec_url, "http://h/spec.json");
}

TEST(PostSettings, AMaskForAnotherHostOrForNothingHiddenIsRefusedAndNothingIsSaved) {
  constexpr const char* kOtherOrigin =
      "ws_url holds `***` for another scheme, host or port than the stored URL's; type the URL in full with its key";
  constexpr const char* kNothingHidden =
      "ws_url holds `***` where the stored URL hides nothing; type the URL in full with its key";
  struct Case {
    const char* body;
    const char* refusal;
  };
  for (const Case& c : {
           Case{R"({"ws_url":"wss://***@localhost/ws/***?token=***"})", kOtherOrigin},
           Case{R"({"ws_url":"wss://***@node.example.org:8443/ws/***?token=***"})", kOtherOrigin},
           Case{R"({"ws_url":"ws://***@node.example.org/ws/***?token=***"})", kOtherOrigin},
           Case{R"({"ws_url":"wss://***@node.example.org/***/***?token=***"})", kNothingHidden},
           Case{R"({"ws_url":"wss://***@node.example.org/ws/***?apikey=***"})", kNothingHidden},
           Case{R"({"chain_spec_url":"https://other.example.org/spec/***"})",
                "chain_spec_url holds `***` for another scheme, host or port than the stored URL's; type the URL in "
                "full with its key"},
       }) {
    CapturedLog log;
    Gateway gw(Options{.saved = with_secret_urls()});
    EXPECT_ANSWER(gw.post_json("/v1/settings", c.body, true), 400,
                  std::string(R"({"code":"INVALID_PAYLOAD","message":")") + c.refusal + "\"}");
    EXPECT_FALSE(std::filesystem::exists(gw.settings_path())) << c.body;
    EXPECT_TRUE(log.lines_with("gateway.settings.saved").empty()) << c.body;
    const json::Value shown = *parse_json(gw.get("/v1/settings").body).find("settings");
    EXPECT_EQ(shown.find("ws_url")->as_string(), kNodeUrlShown) << c.body;
  }
  // Nothing stored: a "***" stands for nothing.
  Gateway gw;
  EXPECT_ANSWER(gw.post_json("/v1/settings", R"({"ws_url":"ws://127.0.0.1:9944/***"})", true), 400,
                std::string(R"({"code":"INVALID_PAYLOAD","message":")") + kNothingHidden + "\"}");
}

TEST(GetSettings, ThePersonalityComesFromItsFileForTheBoundAgent) {
  for (const char* bound : {"1", "__unbound__"}) {
    Gateway gw(Options{.bound = bound});
    std::filesystem::create_directories(gw.settings_path().parent_path());
    std::ofstream(gw.settings_path().parent_path() / "model-client-personality.json")
        << R"({"agents":{")" << bound << R"(":"  brave\n","7":"other"}})";
    const json::Value v = parse_json(gw.get("/v1/settings").body);
    EXPECT_EQ(v.find("agent_id_live")->as_string(), bound);
    EXPECT_EQ(v.find("settings")->find("personality")->as_string(), "  brave\n") << bound;
  }
}

TEST(PostSettings, WithoutTheHeaderNothingIsSaved) {
  CapturedLog log;
  Gateway gw;
  EXPECT_ANSWER(gw.post_json("/v1/settings", R"({"bind":"127.0.0.1:1"})"), 401,
                R"({"code":"ADMIN_REQUIRED","message":"missing required header `x-vorn-local-agent: 1`"})");
  EXPECT_FALSE(std::filesystem::exists(gw.settings_path()));
  EXPECT_TRUE(log.lines_with("gateway.settings.saved").empty());
}

TEST(PostSettings, BodiesTheReaderRefusesAreRejectedBeforeTheGuard) {
  Gateway gw;
  http::Request untyped;
  untyped.method = "POST";
  untyped.target = "/v1/settings";
  untyped.body = "{}";
  const http::Response r415 = gw.call(std::move(untyped));
  EXPECT_EQ(r415.status, 415);

  const http::Response r422 = gw.post_json("/v1/settings", R"({"tick_interval_ms":"100"})");
  EXPECT_EQ(r422.status, 422);
  EXPECT_TRUE(r422.body.starts_with(
      "Failed to deserialize the JSON body into the target type: tick_interval_ms: invalid type: string \"100\""))
      << r422.body;

  const http::Response r400 = gw.post_json("/v1/settings", "{");
  EXPECT_EQ(r400.status, 400);
  EXPECT_TRUE(r400.body.starts_with("Failed to parse the request body as JSON: ")) << r400.body;
  EXPECT_FALSE(std::filesystem::exists(gw.settings_path()));
}

struct CheckCase {
  const char* body;
  const char* refusal;  // nullptr: accepted
};

class PostSettingsChecks : public ::testing::TestWithParam<CheckCase> {};

TEST_P(PostSettingsChecks, RefuseOrSave) {
  const CheckCase& c = GetParam();
  Gateway gw;
  const http::Response res = gw.post_json("/v1/settings", c.body, true);
  if (c.refusal == nullptr) {
    EXPECT_ANSWER(res, 200, R"({"ok":true})");
    EXPECT_TRUE(std::filesystem::exists(gw.settings_path()));
  } else {
    EXPECT_ANSWER(res, 400, std::string(R"({"code":"INVALID_PAYLOAD","message":")") + c.refusal + "\"}");
    EXPECT_FALSE(std::filesystem::exists(gw.settings_path()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PostSettingsChecks,
    ::testing::Values(CheckCase{R"({"tick_interval_ms":99})", "tick_interval_ms must be >= 100"},
                      CheckCase{R"({"tick_interval_ms":100})", nullptr},
                      CheckCase{R"({"memory_window":0})", "memory_window must be in 1..=2048"},
                      CheckCase{R"({"memory_window":1})", nullptr}, CheckCase{R"({"memory_window":2048})", nullptr},
                      CheckCase{R"({"memory_window":2049})", "memory_window must be in 1..=2048"},
                      CheckCase{R"({"bind":"localhost:8790"})",
                                "invalid bind `localhost:8790`: invalid socket address syntax"},
                      CheckCase{R"({"bind":"127.0.0.1"})", "invalid bind `127.0.0.1`: invalid socket address syntax"},
                      CheckCase{R"({"bind":"0.0.0.0:8790"})", "non-loopback bind requires allow_non_local_bind=true"},
                      CheckCase{R"({"bind":"[::ffff:127.0.0.1]:8790"})",
                                "non-loopback bind requires allow_non_local_bind=true"},
                      CheckCase{R"({"bind":"0.0.0.0:8790","allow_non_local_bind":true})", nullptr},
                      CheckCase{R"({"bind":"0.0.0.0:8790","allow_non_local_bind":false})",
                                "non-loopback bind requires allow_non_local_bind=true"},
                      CheckCase{R"({"bind":"127.1.2.3:9000"})", nullptr}, CheckCase{R"({"bind":"[::1]:8790"})", nullptr},
                      CheckCase{R"({"tick_interval_ms":5,"bind":"nonsense"})", "tick_interval_ms must be >= 100"}));

TEST(PostSettings, APermissionStoredBeforeCoversANonLoopbackBindAndIsKept) {
  settings::SavedSettings saved;
  saved.allow_non_local_bind = true;
  Gateway gw(Options{.saved = saved});
  EXPECT_EQ(gw.post_json("/v1/settings", R"({"bind":"0.0.0.0:8790"})", true).status, 200);
  const settings::SavedSettings file = saved_file(gw);
  EXPECT_EQ(file.bind, "0.0.0.0:8790");
  // Kept, so the next start does not refuse the bind it was given.
  EXPECT_EQ(file.allow_non_local_bind, true);
}

TEST(PostSettings, SecretsLeftOutAreKeptAndTheRestIsReplaced) {
  Gateway gw(Options{.saved = with_secrets()});
  const char* body = R"({"signer_uri":null,"eth_private_key":"","agent_id":"9","personality":"typed","tick_interval_ms":250})";
  EXPECT_EQ(gw.post_json("/v1/settings", body, true).status, 200);
  const settings::SavedSettings file = saved_file(gw);
  EXPECT_EQ(file.signer_uri, "//Alice");
  EXPECT_EQ(file.eth_private_key, "");
  EXPECT_EQ(file.qq_app_secret, "qq-secret");
  EXPECT_EQ(file.memory_owner_key, "owner-key");
  EXPECT_EQ(file.agent_id, std::nullopt);
  EXPECT_EQ(file.personality, std::nullopt);
  EXPECT_EQ(file.tick_interval_ms, 250u);
  // A whole replacement: what the body left out is gone.
  EXPECT_EQ(file.bind, std::nullopt);
  EXPECT_EQ(file.chat_lora_path, std::nullopt);
}

TEST(PostSettings, ASaveWritesAnOwnerOnlyFileAndShowsAtOnce) {
  CapturedLog log;
  Gateway gw;
  const char* body =
      R"({"bind":"127.0.0.1:8791","min_gas_wei":340282366920938463463374607431768211455,"bootnodes":["/dns/a","/dns/b"],"spawn_x":3,"qq_app_secret":"s"})";
  EXPECT_ANSWER(gw.post_json("/v1/settings", body, true), 200, R"({"ok":true})");

  settings::SavedSettings want;
  want.bind = "127.0.0.1:8791";
  want.min_gas_wei = ~json::u128{0};
  want.bootnodes = std::vector<std::string>{"/dns/a", "/dns/b"};
  want.spawn_x = 3;
  want.qq_app_secret = "s";
  EXPECT_EQ(slurp(gw.settings_path()), *settings::write_settings_pretty(want));
  struct stat st {};
  ASSERT_EQ(::stat(gw.settings_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string shown = gw.get("/v1/settings").body;
  EXPECT_NE(shown.find(R"("min_gas_wei":340282366920938463463374607431768211455,)"), std::string::npos) << shown;
  EXPECT_NE(shown.find(R"("bind":"127.0.0.1:8791")"), std::string::npos);
  EXPECT_NE(shown.find(R"("qq_app_secret":null)"), std::string::npos);

  const auto saved = log.lines_with("gateway.settings.saved");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_NE(saved[0].find(R"(settings saved event=gateway.settings.saved actor=local_http target=settings_store result_code=OK)"),
            std::string::npos)
      << saved[0];
}

TEST(PostSettings, AFailedSaveAnswers500AndKeepsTheRecord) {
  ScratchDir dir{"routes6"};
  std::ofstream(dir.path() / "blocker") << "a file where a folder should be";
  settings::SavedSettings saved;
  saved.bind = "127.0.0.1:8790";
  Gateway gw(Options{.saved = saved, .settings_path = dir.path() / "blocker" / "settings.json"});
  const http::Response res = gw.post_json("/v1/settings", R"({"bind":"127.0.0.1:9999"})", true);
  EXPECT_EQ(res.status, 500);
  const json::Value v = parse_json(res.body);
  EXPECT_EQ(v.find("code")->as_string(), "SETTINGS_SAVE_FAILED");
  EXPECT_TRUE(v.find("message")->as_string().starts_with("save settings failed: create settings dir failed: "))
      << res.body;
  EXPECT_NE(gw.get("/v1/settings").body.find(R"("bind":"127.0.0.1:8790")"), std::string::npos);
}

TEST(MergeSecretSettings, OnlyAbsentMembersTakeTheStoredValue) {
  settings::SavedSettings current = with_secrets();
  current.allow_non_local_bind = false;
  settings::SavedSettings incoming;
  incoming.memory_owner_key = "new-owner";
  incoming.qq_app_secret = "";
  merge_secret_settings(incoming, current);
  EXPECT_EQ(incoming.signer_uri, "//Alice");
  EXPECT_EQ(incoming.eth_private_key, "0x11");
  EXPECT_EQ(incoming.qq_app_secret, "");
  EXPECT_EQ(incoming.memory_owner_key, "new-owner");
  EXPECT_EQ(incoming.allow_non_local_bind, false);
  EXPECT_EQ(incoming.bind, std::nullopt);
  EXPECT_EQ(incoming.personality, std::nullopt);
}

}  // namespace
}  // namespace vorn::gateway::routes6
