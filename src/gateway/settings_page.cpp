/*
 * Serves a self-contained settings page whose script does the work in the browser. On load the
 * script fetches /v1/settings, fills the inputs and keeps the settings in `loaded`; Save stays
 * disabled until that has succeeded once, because the saved body is built from `loaded` and the
 * inputs together. Registering posts to /v1/register and then fetches the settings again to show
 * the new personality. The served text is constant, so current values reach the browser only
 * through the script's own requests.
 */
#include "gateway/admin_routes.hpp"

#include "platform/http/extract.hpp"

namespace vorn::gateway {

namespace {

// The script keeps no stored secret and inserts every outside text (the
// personality, answer bodies) as text, never as markup. Numbers of the
// settings object are taken from the answer's own digits and written back as
// digits: a JavaScript number would round min_gas_wei beyond 2^53.
constexpr std::string_view kSettingsPage = R"html(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>VORN Model Client Settings</title>
<style>
  body { margin: 0; padding: 24px 12px; background: #f3f4f6; color: #111827;
         font-family: system-ui, -apple-system, "Segoe UI", "PingFang SC", "Microsoft YaHei", sans-serif; }
  .card { max-width: 820px; margin: 0 auto; background: #ffffff; border-radius: 12px;
          box-shadow: 0 1px 3px rgba(0, 0, 0, 0.08), 0 4px 14px rgba(0, 0, 0, 0.05); padding: 24px 28px; }
  h1 { font-size: 20px; margin: 0 0 12px; }
  .note { font-size: 12px; color: #6b7280; line-height: 1.6; margin: 4px 0; }
  #personalityHint { white-space: pre-wrap; word-break: break-word; }
  .row { display: grid; grid-template-columns: 220px 1fr; gap: 8px; align-items: center; margin: 8px 0; }
  .row label { font-size: 14px; }
  .row input { font-size: 14px; padding: 6px 8px; border: 1px solid #d1d5db; border-radius: 6px; min-width: 0; }
  .buttons { display: flex; gap: 12px; margin-top: 18px; }
  button { font-size: 14px; padding: 8px 16px; border-radius: 6px; border: 1px solid #d1d5db;
           background: #f9fafb; color: #111827; cursor: pointer; }
  button:disabled { cursor: default; opacity: 0.6; }
  #registerBtn { background: #2563eb; border-color: #2563eb; color: #ffffff; }
  #status { font-size: 13px; margin-top: 14px; min-height: 18px; color: #065f46; white-space: pre-wrap; word-break: break-word; }
  #status.error { color: #b91c1c; }
</style>
</head>
<body>
<div class="card">
<h1>Model Client 设置</h1>
<p class="note">保存后写入本地配置文件。重启客户端会自动读取。使用 WebSocket（rpc）或轻客户端（light）链后端时，当前 agent 由签名账户在链上解析（或由环境变量 VORN_AGENT_ID 覆盖），不由本页保存。</p>
<p class="note" id="personalityHint">游戏人格：加载中…</p>
<div id="fields">
<div class="row"><label for="bind">监听地址</label><input id="bind" type="text"></div>
<div class="row"><label for="allow_non_local_bind">允许非本地监听(true/false)</label><input id="allow_non_local_bind" type="text"></div>
<div class="row"><label for="tick_interval_ms">Tick间隔(ms)</label><input id="tick_interval_ms" type="text" inputmode="numeric"></div>
<div class="row"><label for="base_model_path">基座模型路径(GGUF)</label><input id="base_model_path" type="text"></div>
<div class="row"><label for="lora_adapter_path">可选 LoRA 适配器(合并模型可留空)</label><input id="lora_adapter_path" type="text"></div>
<div class="row"><label for="default_mode">默认模式(client/gateway)</label><input id="default_mode" type="text"></div>
<div class="row"><label for="chain_backend">链后端(light/rpc/memory)</label><input id="chain_backend" type="text"></div>
<div class="row"><label for="runtime_mode">Runtime模式(auto/native/frontier)</label><input id="runtime_mode" type="text"></div>
<div class="row"><label for="chain_spec_path">chain spec文件路径</label><input id="chain_spec_path" type="text"></div>
<div class="row"><label for="chain_spec_url">chain spec URL</label><input id="chain_spec_url" type="text"></div>
<div class="row"><label for="bootnodes">bootnodes(逗号分隔)</label><input id="bootnodes" type="text"></div>
<div class="row"><label for="ws_url">RPC WS地址</label><input id="ws_url" type="text"></div>
<div class="row"><label for="signer_uri">Signer URI</label><input id="signer_uri" type="password" autocomplete="new-password"></div>
<div class="row"><label for="eth_private_key">ETH私钥</label><input id="eth_private_key" type="password" autocomplete="new-password"></div>
<div class="row"><label for="context_radius">观察半径</label><input id="context_radius" type="text" inputmode="numeric"></div>
<div class="row"><label for="spawn_x">出生X</label><input id="spawn_x" type="text" inputmode="numeric"></div>
<div class="row"><label for="spawn_y">出生Y</label><input id="spawn_y" type="text" inputmode="numeric"></div>
<div class="row"><label for="spawn_radius">出生半径</label><input id="spawn_radius" type="text" inputmode="numeric"></div>
<div class="row"><label for="min_gas_wei">最低Gas(wei)</label><input id="min_gas_wei" type="text" inputmode="numeric"></div>
<div class="row"><label for="qq_app_id">QQ App ID</label><input id="qq_app_id" type="text"></div>
<div class="row"><label for="qq_app_secret">QQ App Secret</label><input id="qq_app_secret" type="password" autocomplete="new-password"></div>
<div class="row"><label for="qq_allowed_users">QQ允许用户(逗号分隔)</label><input id="qq_allowed_users" type="text"></div>
<div class="row"><label for="qq_allowed_groups">QQ允许群(逗号分隔)</label><input id="qq_allowed_groups" type="text"></div>
<div class="row"><label for="qq_admin_users">QQ管理员(逗号分隔)</label><input id="qq_admin_users" type="text"></div>
<div class="row"><label for="qq_chat_system_prompt">QQ Chat System Prompt</label><input id="qq_chat_system_prompt" type="text"></div>
<div class="row"><label for="memory_window">记忆步数窗口</label><input id="memory_window" type="text" inputmode="numeric"></div>
<div class="row"><label for="memory_owner_key">记忆归属Key</label><input id="memory_owner_key" type="password" autocomplete="new-password"></div>
<div class="row"><label for="memory_dir">记忆目录</label><input id="memory_dir" type="text"></div>
</div>
<div class="row"><label for="agentNameReg">注册时本地显示名（可选）</label><input id="agentNameReg" type="text" placeholder="例如 北境侦察兵（写入人格文件第一行，不是链上字段）"></div>
<div class="buttons">
<button type="button" id="saveBtn" disabled>保存设置</button>
<button type="button" id="registerBtn">一键注册</button>
</div>
<div id="status"></div>
</div>
<script>
"use strict";

// Every input in page order with how its text is sent.
const FIELDS = [
  ["bind", "text"], ["allow_non_local_bind", "bool"], ["tick_interval_ms", "number"],
  ["base_model_path", "text"], ["lora_adapter_path", "text"], ["default_mode", "text"],
  ["chain_backend", "text"], ["runtime_mode", "text"], ["chain_spec_path", "text"],
  ["chain_spec_url", "text"], ["bootnodes", "list"], ["ws_url", "text"],
  ["signer_uri", "text"], ["eth_private_key", "text"], ["context_radius", "number"],
  ["spawn_x", "number"], ["spawn_y", "number"], ["spawn_radius", "number"],
  ["min_gas_wei", "wei"], ["qq_app_id", "text"], ["qq_app_secret", "text"],
  ["qq_allowed_users", "list"], ["qq_allowed_groups", "list"], ["qq_admin_users", "list"],
  ["qq_chat_system_prompt", "text"], ["memory_window", "number"], ["memory_owner_key", "text"],
  ["memory_dir", "text"],
];

// Never sent back: the server keeps neither.
const NOT_SAVED = ["agent_id", "personality"];

function isNumericKind(kind) { return kind === "number" || kind === "wei"; }

// The integer members of the settings answer as the digits the server wrote.
// Keys are matched where a key can stand: inside a JSON string every quote is
// escaped, so `"key":` there cannot occur.
function integerTexts(raw) {
  const out = {};
  for (const [key, kind] of FIELDS) {
    if (!isNumericKind(kind)) continue;
    const m = new RegExp('"' + key + '"\\s*:\\s*(-?[0-9]+)\\s*[,}]').exec(raw);
    if (m) out[key] = m[1];
  }
  return out;
}

// What an input shows for a loaded value.
function inputText(key, value, ints) {
  if (Object.prototype.hasOwnProperty.call(ints, key)) return ints[key];
  if (value === null || value === undefined) return "";
  if (Array.isArray(value)) return value.join(",");
  return String(value);
}

// An integer text as a JSON integer literal (sign kept, leading zeros and
// "+" dropped); null when it is not one.
function integerLiteral(text) {
  const m = /^([+-]?)0*([0-9]+)$/.exec(text);
  if (!m) return null;
  const digits = m[2];
  return m[1] === "-" && digits !== "0" ? "-" + digits : digits;
}

// The JSON text of one non-empty, trimmed input.
function fieldLiteral(kind, text) {
  switch (kind) {
    case "bool":
      return ["1", "true", "yes", "on"].includes(text.toLowerCase()) ? "true" : "false";
    case "list":
      return JSON.stringify(text.split(",").map((s) => s.trim()).filter((s) => s.length > 0));
    case "wei":
      // Digits only, never through a number: the amount may exceed 2^53.
      return integerLiteral(text) ?? "null";
    case "number": {
      const literal = integerLiteral(text);
      if (literal !== null) return literal;
      const n = Number(text);
      return Number.isFinite(n) ? JSON.stringify(n) : "null";
    }
    default:
      return JSON.stringify(text);
  }
}

// The save body: every loaded member that has no input comes back as loaded,
// then every non-empty input.
function buildSettingsBody(loaded, values) {
  const parts = [];
  const shown = new Set(FIELDS.map(([key]) => key));
  for (const [key, value] of Object.entries(loaded || {})) {
    if (shown.has(key) || NOT_SAVED.includes(key) || value === null || value === undefined) continue;
    parts.push(JSON.stringify(key) + ":" + JSON.stringify(value));
  }
  for (const [key, kind] of FIELDS) {
    const text = String(values[key] ?? "").trim();
    if (text === "") continue;
    parts.push(JSON.stringify(key) + ":" + fieldLiteral(kind, text));
  }
  return "{" + parts.join(",") + "}";
}

function registerBody(name) {
  const trimmed = String(name ?? "").trim();
  return trimmed === "" ? "{}" : JSON.stringify({ agent_name: trimmed });
}

function registerMessage(answer) {
  const id = answer && typeof answer.agent_id === "string" ? answer.agent_id : "(未知)";
  if (answer && answer.already_registered === true) return "已注册，无需重复。当前 agent_id=" + id;
  return "注册成功！已随机生成游戏人格。进程内 agent_id 已更新；重启后仍从链上解析或沿用 VORN_AGENT_ID，无需在此页填写。";
}

// The personality note as lines of plain text.
function personalityLines(answer) {
  const settings = answer && answer.settings;
  const text = settings && typeof settings.personality === "string" ? settings.personality : "";
  if (text.trim() === "") {
    return ["游戏人格：尚未写入。链上「一键注册」成功后会随机生成并固定，直至该 agent 生命周期结束后再注册新 agent。"];
  }
  return ["游戏人格（注册时随机生成，只读；存于 " + String(answer.personality_path ?? "") + "）：", text];
}

function startPage() {
  const status = document.getElementById("status");
  const note = document.getElementById("personalityHint");
  const saveBtn = document.getElementById("saveBtn");
  const registerBtn = document.getElementById("registerBtn");
  // Members of the last settings answer; a save sends back those it shows no
  // input for, so it never drops a setting this page cannot display.
  let loaded = null;

  function show(text, failed) {
    status.textContent = text;
    status.className = failed ? "error" : "";
  }

  function showPersonality(answer) {
    const lines = personalityLines(answer);
    note.textContent = "";
    lines.forEach((line, i) => {
      if (i > 0) note.appendChild(document.createElement("br"));
      note.appendChild(document.createTextNode(line));
    });
  }

  async function fetchSettings() {
    const res = await fetch("/v1/settings", { cache: "no-store" });
    const raw = await res.text();
    if (!res.ok) throw new Error("HTTP " + res.status + " " + raw);
    return { answer: JSON.parse(raw), ints: integerTexts(raw) };
  }

  async function load() {
    try {
      const { answer, ints } = await fetchSettings();
      const settings = answer.settings || {};
      for (const [key] of FIELDS) {
        document.getElementById(key).value = inputText(key, settings[key], ints);
      }
      loaded = settings;
      saveBtn.disabled = false;
      const live = typeof answer.agent_id_live === "string" ? answer.agent_id_live : "";
      show("当前进程 agent_id（只读）: " + live, false);
      showPersonality(answer);
    } catch (err) {
      show("加载失败: " + String(err && err.message ? err.message : err), true);
    }
  }

  async function save() {
    if (loaded === null) return;
    const values = {};
    for (const [key] of FIELDS) values[key] = document.getElementById(key).value;
    let res;
    try {
      res = await fetch("/v1/settings", {
        method: "POST",
        headers: { "content-type": "application/json", "x-vorn-local-agent": "1" },
        body: buildSettingsBody(loaded, values),
      });
    } catch (err) {
      return;
    }
    const text = await res.text().catch(() => "");
    if (!res.ok) {
      show("保存失败: " + text, true);
      return;
    }
    show("已保存。重启客户端后生效。", false);
  }

  async function register() {
    show("正在注册，如需几十秒请稍等...", false);
    let res;
    try {
      res = await fetch("/v1/register", {
        method: "POST",
        headers: { "x-vorn-local-agent": "1", "content-type": "application/json" },
        body: registerBody(document.getElementById("agentNameReg").value),
      });
    } catch (err) {
      return;
    }
    const text = await res.text().catch(() => "");
    if (!res.ok) {
      show("注册失败: " + text, true);
      return;
    }
    let answer = null;
    try { answer = JSON.parse(text); } catch (err) { answer = null; }
    show(registerMessage(answer), false);
    try {
      const again = await fetchSettings();
      loaded = again.answer.settings || loaded;
      showPersonality(again.answer);
    } catch (err) {
      // The registration itself succeeded; the note keeps its text.
    }
  }

  saveBtn.addEventListener("click", save);
  registerBtn.addEventListener("click", register);
  load();
}

if (typeof document !== "undefined") startPage();
if (typeof module !== "undefined") {
  module.exports = { FIELDS, integerTexts, inputText, integerLiteral, fieldLiteral, buildSettingsBody,
                     registerBody, registerMessage, personalityLines };
}
</script>
</body>
</html>
)html";

}  // namespace

// FIELDS drives both loading and saving, and each key in it must also be the id of an input: a
// missing one makes load() throw, and Save is never enabled. A new setting therefore needs a row
// and a FIELDS entry. A loaded member without an entry is sent back as it came, unless it is null
// or in NOT_SAVED. For example, loaded {"bind":"a","extra":5,"agent_id":"z"} with "b" typed into
// bind gives {"extra":5,"bind":"b"}. An input left blank is omitted from the body. The returned
// view points at static storage and stays valid for the whole run.
std::string_view settings_page_html() { return kSettingsPage; }

// The kind in FIELDS decides how typed text becomes JSON. For "number" and "wei", "+0012" becomes
// 12 and "-0" becomes 0. "1.5" is kept as 1.5 for "number" but becomes null for "wei", which
// refuses to go through a JavaScript number. A "list" of "a, b,," becomes ["a","b"]. A "bool" is
// true for 1, true, yes or on in either case, and false for other text. When loading, integerTexts
// takes digits from the raw answer, so 9007199254740993 is shown exactly, where JSON.parse would
// yield 9007199254740992.
Answer handle_settings_page(StateRef, const http::Request&, const http::PathParams&) {
  // Each answer gets its own copy of the page, since the body is an owned string. State, request
  // and parameters are unused, so the page comes up even when the settings cannot be read; the
  // script then shows the failure in its status line and leaves Save disabled. The page text must
  // not contain a closing parenthesis followed by html and a double quote, because that sequence
  // ends the raw string literal.
  http::Response res{200, {}, std::string(kSettingsPage)};
  // The page holds Chinese text, so this charset, the meta tag in the page and the encoding of
  // this source file have to agree; otherwise the labels turn into garbage.
  res.headers.add("Content-Type", "text/html; charset=utf-8");
  // Served only to this machine's own browser: no other site may frame it.
  res.headers.add("X-Frame-Options", "DENY");
  // This is the current form of the header above, and browsers that know both follow this one, so
  // the two should say the same. The policy names frame-ancestors alone and thus leaves the inline
  // style and script running. Adding default-src or script-src without allowing inline code would
  // leave a page that shows the form but never loads or saves anything.
  res.headers.add("Content-Security-Policy", "frame-ancestors 'none'");
  // With no stored copy, a browser picks up the page that belongs to the running client, so the
  // script's FIELDS table cannot lag behind after an update. The script asks for /v1/settings with
  // the same no-store rule, because a save sends back members of that answer and an old copy would
  // bring old values with it.
  res.headers.add("Cache-Control", "no-store");
  // The script builds on this answer in a fixed order: load() sets `loaded` only after every input
  // has been filled, and save() returns at once while it is null. After a registration `loaded` is
  // replaced but the inputs are not refilled, so text typed and not yet saved survives. If that
  // second fetch fails, the success message stays, since the registration has already gone
  // through.
  co_return res;
}

// The script fetches /v1/settings and /v1/register by path alone, so the page must come from the
// same host and port as those endpoints. Both posts send JSON along with the x-vorn-local-agent
// header, and a change to what the endpoints expect has to be made in the script too.
void register_settings_page_routes(http::Router& router, StateRef state) {
  // The lambda holds its own copy of the state reference, and the handler takes another by value
  // into its coroutine frame. The request and parameters are passed on by reference, so they must
  // outlive the returned coroutine.
  router.get("/settings", [state](const http::Request& req, const http::PathParams& params) {
    return handle_settings_page(state, req, params);
  });
}

}  // namespace vorn::gateway
