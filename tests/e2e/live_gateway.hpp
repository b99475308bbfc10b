#pragma once
// A gateway binary started on the in-memory backend in its own sandbox, and
// plain HTTP requests to it: one fresh connection per request, so requests
// can run from several threads at once.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "platform/json/json.hpp"
#include "platform/json/reader.hpp"

namespace vorn::e2e {

inline constexpr const char* kAdminRequired =
    R"({"code":"ADMIN_REQUIRED","message":"missing required header `x-vorn-local-agent: 1`"})";

struct Request {
  std::string method = "GET";
  std::string target;
  std::optional<std::string> body = {};  // sent with `content_type` when present
  bool admin = false;                    // adds `x-vorn-local-agent: 1`
  std::string content_type = "application/json";
  Millis wait = kWait;  // for the answer
};

inline Request get(std::string target) { return {.target = std::move(target)}; }
inline Request get_admin(std::string target) { return {.target = std::move(target), .admin = true}; }
inline Request post(std::string target, std::string body, bool admin = true) {
  return {.method = "POST", .target = std::move(target), .body = std::move(body), .admin = admin};
}
// A POST without a body (and without a content type).
inline Request post_empty(std::string target, bool admin = true) {
  return {.method = "POST", .target = std::move(target), .admin = admin};
}

inline std::string error_body(std::string_view code, std::string_view message) {
  return R"({"code":")" + std::string(code) + R"(","message":)" + json::to_compact(json::Value(message)) + "}";
}

inline json::Value parse_or_fail(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << "not JSON: " << text;
  return v ? std::move(*v) : json::Value();
}

inline std::string hex_of(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// The string member `key` of a JSON object text; empty when absent.
inline std::string member_text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

class LiveGateway {
 public:
  // The memory namespace of the in-memory backend with the default agent.
  static constexpr std::string_view kNamespace = "memory:memory-dev";

  // Starts the binary with `--chain-backend memory --bind <host>:0`
  // and `extra`, and waits for its listen line.
  void start(std::vector<std::string> extra = {}, EnvList env = {}, std::string bind_host = "127.0.0.1") {
    std::vector<std::string> args = {"--chain-backend", "memory"};
    for (auto& a : extra) args.push_back(std::move(a));
    start_with(std::move(args), std::move(env), bind_host);
  }

  // Starts the binary with `args` (which choose the backend) and
  // `--bind <host>:0`; its turns are read from the memory file of
  // `memory_namespace`. `meanwhile`, when given, runs once the process is
  // started, before its listen line is waited for.
  void start_with(std::vector<std::string> args, EnvList env = {}, std::string bind_host = "127.0.0.1",
                  std::string memory_namespace = std::string(kNamespace),
                  const std::function<void(Process&)>& meanwhile = {}) {
    namespace_ = std::move(memory_namespace);
    port_ = 0;
    Launch launch{.args = std::move(args), .env = std::move(env)};
    launch.args.push_back("--bind");
    // The gateway picks its port and names it in its listen line: no other
    // process can take it between a look and the bind.
    launch.args.push_back(bind_host + ":0");
    process_ = sandbox_.start(std::move(launch));
    ASSERT_TRUE(process_);
    if (meanwhile) meanwhile(*process_);
    port_ = process_->wait_for_listen_port();
    ASSERT_NE(port_, 0) << process_->out() << process_->err();
  }

  // One request on a new connection to `host` ("127.0.0.1" or "::1").
  HttpResponse call(const Request& r, const std::string& host = "127.0.0.1") const {
    const std::string host_header = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                                    std::to_string(port_);
    std::string raw = r.method + " " + r.target + " HTTP/1.1\r\nHost: " + host_header + "\r\n";
    if (r.admin) raw += "x-vorn-local-agent: 1\r\n";
    if (r.body) raw += "Content-Type: " + r.content_type + "\r\n";
    const std::string& body = r.body ? *r.body : std::string();
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    HttpClient client(host, port_);
    if (!client.ok()) return {};
    EXPECT_TRUE(client.send(raw));
    auto res = client.read_response(r.wait);
    EXPECT_TRUE(res) << "no answer to " << r.method << " " << r.target;
    return res.value_or(HttpResponse{});
  }

  // Polls a GET until `done` holds for its body or `timeout` passes; gives
  // the last body.
  template <class Done>
  std::string poll(const std::string& target, Done done, Millis timeout = kWait) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string body;
    for (;;) {
      body = call(get(target)).body;
      if (done(body) || std::chrono::steady_clock::now() >= deadline) return body;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Standard-output lines holding `needle`, without their time.
  std::vector<std::string> log(std::string_view needle) const {
    std::vector<std::string> out;
    for (const auto& line : process_->lines_with(needle)) out.push_back(strip_time(line));
    return out;
  }

  // The memory file of the default namespace, one turn per line.
  std::vector<json::Value> turn_lines() const {
    const std::string text = read_file(sandbox_.memory_dir() / (hex_of(namespace_) + ".jsonl"));
    std::vector<json::Value> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(parse_or_fail(text.substr(start, nl - start)));
    }
    EXPECT_EQ(start, text.size()) << "the memory file ends inside a line";
    return out;
  }
  // The turn lines whose "op" is `op`, in file order.
  std::vector<json::Value> turn_lines_with_op(std::string_view op) const {
    std::vector<json::Value> out;
    for (json::Value& line : turn_lines()) {
      if (member_text(line, "op") == op) out.push_back(std::move(line));
    }
    return out;
  }

  const Sandbox& sandbox() const { return sandbox_; }
  fs::path config_dir() const { return sandbox_.settings_file().parent_path(); }
  std::uint16_t port() const { return port_; }
  Process& process() { return *process_; }

 private:
  Sandbox sandbox_;
  std::string namespace_{kNamespace};
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

// The saved settings keys in the order the settings file lists them.
inline const std::vector<std::string>& settings_keys() {
  static const std::vector<std::string> keys = {
      "bind", "allow_non_local_bind", "agent_id", "tick_interval_ms", "base_model_path", "lora_adapter_path",
      "chat_lora_path", "game_lora_path", "default_mode", "chain_backend", "runtime_mode", "chain_spec_path",
      "chain_spec_url", "bootnodes", "ws_url", "signer_uri", "eth_private_key", "context_radius", "spawn_x",
      "spawn_y", "spawn_radius", "min_gas_wei", "qq_app_id", "qq_app_secret", "qq_allowed_users",
      "qq_allowed_groups", "qq_admin_users", "qq_chat_system_prompt", "personality", "memory_window",
      "memory_chain_id", "memory_owner_key", "memory_dir"};
  return keys;
}

// The settings file text for the given values (each a JSON text in its
// pretty form); every other key is null.
inline std::string pretty_settings(const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out = "{";
  bool first = true;
  for (const auto& key : settings_keys()) {
    std::string value = "null";
    for (const auto& [k, v] : values) {
      if (k == key) value = v;
    }
    out += first ? "\n  \"" : ",\n  \"";
    out += key + "\": " + value;
    first = false;
  }
  return out + "\n}";
}

}  // namespace vorn::e2e
