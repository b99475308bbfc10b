// The settings page as served, and its script's logic run under Node against
// a real settings answer.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "gateway/admin_routes.hpp"
#include "routes6_fixture.hpp"

namespace vorn::gateway::routes6 {
namespace {

const char* const kFieldOrder[] = {
    "bind", "allow_non_local_bind", "tick_interval_ms", "base_model_path", "lora_adapter_path", "default_mode",
    "chain_backend", "runtime_mode", "chain_spec_path", "chain_spec_url", "bootnodes", "ws_url", "signer_uri",
    "eth_private_key", "context_radius", "spawn_x", "spawn_y", "spawn_radius", "min_gas_wei", "qq_app_id",
    "qq_app_secret", "qq_allowed_users", "qq_allowed_groups", "qq_admin_users", "qq_chat_system_prompt",
    "memory_window", "memory_owner_key", "memory_dir"};

TEST(SettingsPage, ServedAsHtmlThatNoOtherSiteMayFrame) {
  Gateway gw;
  const http::Response res = gw.get("/settings");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(content_type(res), "text/html; charset=utf-8");
  EXPECT_EQ(res.headers.get("x-frame-options").value_or(""), "DENY");
  EXPECT_EQ(res.headers.get("content-security-policy").value_or(""), "frame-ancestors 'none'");
  EXPECT_EQ(res.body, settings_page_html());
  EXPECT_NE(res.body.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(res.body.find("<title>VORN Model Client Settings</title>"), std::string::npos);
  for (const char* id : {"personalityHint", "agentNameReg", "saveBtn", "registerBtn", "status"}) {
    EXPECT_NE(res.body.find(std::string("id=\"") + id + "\""), std::string::npos) << id;
  }
}

TEST(SettingsPage, TheInputsStandInOrderAndSecretsArePasswordFields) {
  const std::string_view page = settings_page_html();
  std::size_t at = 0;
  for (const char* key : kFieldOrder) {
    const std::string input = std::string("<input id=\"") + key + "\" type=\"";
    const std::size_t found = page.find(input, at);
    ASSERT_NE(found, std::string_view::npos) << key << " missing or out of order";
    const bool secret = std::string_view(key) == "signer_uri" || std::string_view(key) == "eth_private_key" ||
                        std::string_view(key) == "qq_app_secret" || std::string_view(key) == "memory_owner_key";
    EXPECT_EQ(page.substr(found + input.size(), secret ? 8 : 4), secret ? "password" : "text") << key;
    at = found + input.size();
  }
  // Outside text goes in as text only.
  EXPECT_EQ(page.find("innerHTML"), std::string_view::npos);
  EXPECT_EQ(page.find("insertAdjacentHTML"), std::string_view::npos);
  EXPECT_EQ(page.find("document.write"), std::string_view::npos);
}

bool have_node() { return std::system("command -v node >/dev/null 2>&1") == 0; }

std::string page_script() {
  const std::string_view page = settings_page_html();
  const std::size_t open = page.find("<script>");
  const std::size_t close = page.find("</script>");
  EXPECT_NE(open, std::string_view::npos);
  EXPECT_NE(close, std::string_view::npos);
  return std::string(page.substr(open + 8, close - open - 8));
}

// Runs the page script followed by `harness` under Node; gives its output,
// or fails the test when Node exits non-zero.
std::string run_node(const std::filesystem::path& dir, const std::string& harness) {
  const auto script = dir / "page.cjs";
  std::ofstream(script) << page_script() << "\n;(() => {\n" << harness << "\n})();\n";
  const auto out = dir / "out.txt";
  const std::string cmd = "node '" + script.string() + "' > '" + out.string() + "' 2>&1";
  const int rc = std::system(cmd.c_str());
  const std::string text = slurp(out);
  EXPECT_EQ(rc, 0) << text;
  return text;
}

TEST(SettingsPageScript, NumberAndListFieldsBecomeExactJson) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  ScratchDir dir{"routes6"};
  const std::string harness = R"js(
const assert = require("assert");
const P = module.exports;
const eq = (a, b) => assert.strictEqual(a, b);
eq(P.fieldLiteral("wei", "340282366920938463463374607431768211455"), "340282366920938463463374607431768211455");
eq(P.fieldLiteral("wei", "9007199254740993"), "9007199254740993");
eq(P.fieldLiteral("wei", "007"), "7");
eq(P.fieldLiteral("wei", "0"), "0");
eq(P.fieldLiteral("wei", "1e18"), "null");
eq(P.fieldLiteral("wei", "1.5"), "null");
eq(P.fieldLiteral("wei", "ten"), "null");
eq(P.fieldLiteral("number", "18446744073709551615"), "18446744073709551615");
eq(P.fieldLiteral("number", "-12"), "-12");
eq(P.fieldLiteral("number", "-0"), "0");
eq(P.fieldLiteral("number", "+5"), "5");
eq(P.fieldLiteral("number", "1.5"), "1.5");
eq(P.fieldLiteral("number", "abc"), "null");
eq(P.fieldLiteral("bool", "YES"), "true");
eq(P.fieldLiteral("bool", "on"), "true");
eq(P.fieldLiteral("bool", "nope"), "false");
eq(P.fieldLiteral("list", " a, ,b ,"), '["a","b"]');
eq(P.fieldLiteral("text", 'say "hi"'), '"say \\"hi\\""');
eq(P.registerBody("  "), "{}");
eq(P.registerBody(" scout "), '{"agent_name":"scout"}');
eq(P.registerMessage({ agent_id: "7", already_registered: true }), "已注册，无需重复。当前 agent_id=7");
eq(P.registerMessage(null).startsWith("注册成功"), true);
const ints = P.integerTexts('{"settings":{"qq_chat_system_prompt":"\\"min_gas_wei\\":5,","min_gas_wei":340282366920938463463374607431768211455,"spawn_x":-3}}');
eq(ints.min_gas_wei, "340282366920938463463374607431768211455");
eq(ints.spawn_x, "-3");
eq(ints.tick_interval_ms, undefined);
const lines = P.personalityLines({ personality_path: "/p", settings: { personality: "<img src=x onerror=alert(1)>" } });
eq(lines.length, 2);
eq(lines[1], "<img src=x onerror=alert(1)>");
eq(P.personalityLines({ settings: { personality: "  " } }).length, 1);
process.stdout.write("ok");
)js";
  EXPECT_EQ(run_node(dir.path(), harness), "ok");
}

// The page's load and save over a real answer: every digit of min_gas_wei and
// every setting without an input survive a save from the page.
TEST(SettingsPageScript, ALoadAndSaveRoundTripKeepsWhatThePageDoesNotShow) {
  if (!have_node()) GTEST_SKIP() << "node is not installed";
  settings::SavedSettings saved;
  saved.min_gas_wei = ~json::u128{0} - 1;
  saved.tick_interval_ms = 18'446'744'073'709'551'615u;
  saved.chat_lora_path = "/models/chat.gguf";
  saved.game_lora_path = "/models/game.gguf";
  saved.memory_chain_id = "chain-9";
  saved.signer_uri = "//Alice";
  saved.bootnodes = std::vector<std::string>{"/dns/a/tcp/1", "/dns/b/tcp/2"};
  saved.allow_non_local_bind = true;
  Gateway gw(Options{.saved = saved});
  const std::string answer = gw.get("/v1/settings").body;

  std::ofstream(gw.dir() / "answer.json") << answer;
  const std::string harness = R"js(
const fs = require("fs");
const P = module.exports;
const raw = fs.readFileSync(")js" + (gw.dir() / "answer.json").string() + R"js(", "utf8");
const answer = JSON.parse(raw);
const ints = P.integerTexts(raw);
const values = {};
for (const [key] of P.FIELDS) values[key] = P.inputText(key, answer.settings[key], ints);
if (values.min_gas_wei !== "340282366920938463463374607431768211454") throw new Error("shown " + values.min_gas_wei);
values.bind = " 127.0.0.1:9000 ";
process.stdout.write(P.buildSettingsBody(answer.settings, values));
)js";
  const std::string body = run_node(gw.dir(), harness);
  EXPECT_NE(body.find(R"("min_gas_wei":340282366920938463463374607431768211454)"), std::string::npos) << body;
  ASSERT_EQ(gw.post_json("/v1/settings", body, true).status, 200) << body;

  auto file = settings::load_saved_settings(gw.settings_path());
  ASSERT_TRUE(file.has_value());
  settings::SavedSettings want = saved;
  want.bind = "127.0.0.1:9000";
  EXPECT_EQ(*file, want);
}

}  // namespace
}  // namespace vorn::gateway::routes6
