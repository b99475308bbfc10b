// The settings page in a real browser: headless Chromium, driven by
// tests/e2e/browser/settings_page.mjs through playwright-core, loads the page
// from the running gateway, saves, and the settings file holds what it saved.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "live_gateway.hpp"

namespace vorn::e2e {
namespace {

const fs::path kChromium = "/usr/bin/chromium";

// Stored with their keys; the page is shown them as the log shows them.
constexpr const char* kWsUrl =
    "wss://u:S3cretPw@node.example.org/ws/NodeK3y0123456789ab/eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZ2VudDcifQ.sig-Xy3";
constexpr const char* kWsUrlShown = "wss://***@node.example.org/ws/***/***";
constexpr const char* kWsUrlEdited = "wss://***@node.example.org/ws2/***/***";
constexpr const char* kWsUrlEditedStored =
    "wss://u:S3cretPw@node.example.org/ws2/NodeK3y0123456789ab/eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZ2VudDcifQ.sig-Xy3";
constexpr const char* kSpecUrl = "http://9f3b2c7d1e8a4f6b0c5d2e7f1a3b8c4d.invalid:1/spec.json?key=SpecK3y";
constexpr const char* kSpecUrlShown = "http://***.invalid:1/spec.json?key=***";

std::string quoted(const char* text) { return json::to_compact(json::Value(std::string(text))); }

fs::path browser_dir() { return fs::path(VORN_SOURCE_DIR) / "tests" / "e2e" / "browser"; }

// The first `node` on PATH; empty when there is none.
fs::path find_node() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / "node";
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

TEST(E2eSettingsPage, ServedNotFrameable) {
  LiveGateway gw;
  gw.start();
  const auto page = gw.call(get("/settings"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("x-frame-options"), "DENY");
  EXPECT_EQ(page.header("content-security-policy"), "frame-ancestors 'none'");
  EXPECT_NE(page.body.find("<title>VORN Model Client Settings</title>"), std::string::npos);
}

TEST(E2eSettingsPage, LoadsAndSavesInHeadlessChromium) {
  const fs::path node = find_node();
  if (node.empty() || !fs::exists(browser_dir() / "node_modules" / "playwright-core") || !fs::exists(kChromium)) {
    GTEST_SKIP() << "node, tests/e2e/browser/node_modules or " << kChromium << " is missing (scripts/setup installs them)";
  }
  LiveGateway gw;
  const std::string personality = "<img src=x onerror=\"window.__xss=1\">\n<b>bold</b>";
  write_file(gw.sandbox().settings_file(),
             pretty_settings({{"chat_lora_path", R"("/models/chat.gguf")"},
                              {"chain_spec_url", quoted(kSpecUrl)},
                              {"ws_url", quoted(kWsUrl)},
                              {"signer_uri", R"("//Bob")"},
                              {"min_gas_wei", "123456789012345678901234567890"},
                              {"qq_app_id", R"("app-7")"}}));
  json::Value agents = json::object();
  agents.set("1", personality);
  json::Value personality_file = json::object();
  personality_file.set("agents", std::move(agents));
  write_file(gw.sandbox().settings_file().parent_path() / "model-client-personality.json",
             json::to_compact(personality_file));
  gw.start();

  TempDir profile;
  auto browser = Process::spawn(node,
                                {(browser_dir() / "settings_page.mjs").string(),
                                 "http://127.0.0.1:" + std::to_string(gw.port()), (profile.path() / "chromium").string()},
                                {"PATH=" + std::string(std::getenv("PATH")), "HOME=" + profile.path().string()},
                                browser_dir());
  ASSERT_TRUE(browser);
  // Chromium on two busy cores can take minutes to start and render.
  const ExitResult r = browser->wait_exit(Millis(600'000));
  ASSERT_TRUE(r.exited && r.code == 0) << describe(r) << "\n" << browser->err();
  const json::Value seen = parse_or_fail(browser->out());

  EXPECT_EQ(member_text(seen, "title"), "VORN Model Client Settings");
  EXPECT_EQ(member_text(seen, "loadStatus"), "当前进程 agent_id（只读）: 1");
  // The personality is shown as text: no element made of it, no script run.
  const std::string note = member_text(seen, "personalityNote");
  EXPECT_TRUE(note.ends_with("）：" + personality)) << note;
  EXPECT_EQ(json::to_compact(*seen.find("imgElements")), "0");
  EXPECT_EQ(json::to_compact(*seen.find("xssRan")), "false");
  EXPECT_EQ(json::to_compact(*seen.find("noteChildren")), R"(["#text","BR","#text"])");
  EXPECT_EQ(json::to_compact(*seen.find("dialogs")), "0");
  EXPECT_EQ(json::to_compact(*seen.find("pageErrors")), "[]");
  // Loaded values, the big integer digit for digit; secrets never shown.
  EXPECT_EQ(json::to_compact(*seen.find("loaded")),
            R"({"bootnodes":"","chain_spec_url":")" + std::string(kSpecUrlShown) +
                R"(","min_gas_wei":"123456789012345678901234567890",)"
                R"("qq_app_id":"app-7","signer_uri":"","tick_interval_ms":"","ws_url":")" +
                kWsUrlShown + R"("})");
  const std::string inputs = json::to_compact(*seen.find("inputValues"));
  for (const char* secret : {"//Bob", "S3cretPw", "NodeK3y", "eyJ", "9f3b2c7d", "SpecK3y"}) {
    EXPECT_EQ(inputs.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(json::to_compact(*seen.find("passwordInputs")),
            R"(["signer_uri","eth_private_key","qq_app_secret","memory_owner_key"])");

  EXPECT_EQ(member_text(seen, "refusedStatus"),
            "保存失败: " + error_body("INVALID_PAYLOAD", "tick_interval_ms must be >= 100"));
  EXPECT_EQ(member_text(seen, "refusedColor"), "rgb(185, 28, 28)");
  EXPECT_EQ(member_text(seen, "movedStatus"),
            "保存失败: " + error_body("INVALID_PAYLOAD",
                                      "ws_url holds `***` for another scheme, host or port than the stored URL's; "
                                      "type the URL in full with its key"));
  EXPECT_EQ(member_text(seen, "savedStatus"), "已保存。重启客户端后生效。");
  EXPECT_EQ(member_text(seen, "savedColor"), "rgb(6, 95, 70)");

  // The good save, as sent and as stored: the shown fields typed, the hidden
  // one sent back as loaded, the URLs sent back as shown (ws_url with its
  // first segment edited); the stored secret and the stored keys kept.
  const auto& requests = seen.find("requests")->as_array();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(member_text(requests[2], "body"),
            R"({"chat_lora_path":"/models/chat.gguf","bind":"127.0.0.1:8799","allow_non_local_bind":true,)"
            R"("tick_interval_ms":250,"chain_spec_url":")" + std::string(kSpecUrlShown) +
                R"(","bootnodes":["/dns/a/tcp/1","b"],"ws_url":")" + kWsUrlEdited +
                R"(","min_gas_wei":340282366920938463463374607431768211455,"qq_app_id":"app-7",)"
                R"("qq_app_secret":"typed-secret","memory_window":16})");
  EXPECT_EQ(read_file(gw.sandbox().settings_file()),
            pretty_settings({{"bind", R"("127.0.0.1:8799")"},
                             {"allow_non_local_bind", "true"},
                             {"tick_interval_ms", "250"},
                             {"chat_lora_path", R"("/models/chat.gguf")"},
                             {"chain_spec_url", quoted(kSpecUrl)},
                             {"bootnodes", "[\n    \"/dns/a/tcp/1\",\n    \"b\"\n  ]"},
                             {"ws_url", quoted(kWsUrlEditedStored)},
                             {"signer_uri", R"("//Bob")"},
                             {"min_gas_wei", "340282366920938463463374607431768211455"},
                             {"qq_app_id", R"("app-7")"},
                             {"qq_app_secret", R"("typed-secret")"},
                             {"memory_window", "16"}}));
}

}  // namespace
}  // namespace vorn::e2e
