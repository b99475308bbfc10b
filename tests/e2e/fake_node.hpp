#pragma once
// The loopback game node of tests/fakenode, started for one test: a world
// file, its port, and its control API.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "platform/json/json.hpp"
#include "platform/json/reader.hpp"

namespace vorn::e2e {

inline fs::path find_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

inline fs::path fakenode_dir() { return fs::path(VORN_SOURCE_DIR) / "tests" / "fakenode"; }

// One of the example worlds, as a value to change before starting a node.
inline json::Value example_world(std::string_view flavour) {
  auto v = json::parse(read_file(fakenode_dir() / "worlds" / (std::string(flavour) + ".json")));
  EXPECT_TRUE(v) << "example world " << flavour;
  return v ? std::move(*v) : json::object();
}

class FakeNode {
 public:
  // On `port`, or on any free one with 0.
  explicit FakeNode(const json::Value& world, std::uint16_t port = 0) {
    write_file(dir_.path() / "world.json", json::to_compact(world));
    fs::path node = find_on_path("node");
    EXPECT_FALSE(node.empty()) << "node is not on PATH";
    std::vector<std::string> env;
    if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
    process_ = Process::spawn(node,
                              {(fakenode_dir() / "fakenode.mjs").string(), "--world", (dir_.path() / "world.json").string(),
                               "--port", std::to_string(port), "--ignore-stdin"},
                              env, dir_.path());
    EXPECT_TRUE(process_);
    if (!process_) return;
    auto line = process_->wait_for_line("fakenode listening");
    EXPECT_TRUE(line) << process_->err();
    if (!line) return;
    port_ = static_cast<std::uint16_t>(std::stoi(line->substr(line->rfind(':') + 1)));
  }
  ~FakeNode() {
    if (process_) process_->signal(SIGTERM);
  }

  bool ok() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  Process& process() { return *process_; }

  // One control call; the answer's JSON.
  json::Value control(std::string_view method, std::string_view path, std::string_view body = "") {
    HttpClient c("127.0.0.1", port_);
    std::string req = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!body.empty()) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + std::string(body);
    EXPECT_TRUE(c.send(req));
    auto r = c.read_response();
    EXPECT_TRUE(r) << path;
    if (!r) return json::Value();
    EXPECT_EQ(r->status, 200) << path << ": " << r->body;
    auto v = json::parse(r->body);
    return v ? std::move(*v) : json::Value();
  }
  json::Value post(std::string_view path, const json::Value& body) { return control("POST", path, json::to_compact(body)); }

  // The methods of every JSON-RPC request received, in order.
  std::vector<std::string> request_methods() {
    std::vector<std::string> out;
    json::Value answer = control("GET", "/control/requests");
    const json::Value* log = answer.find("requests");
    if (log == nullptr || !log->is_array()) return out;
    for (const json::Value& r : log->as_array()) {
      if (const json::Value* m = r.find("method"); m != nullptr && m->is_string()) out.push_back(m->as_string());
    }
    return out;
  }

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
};

// Message events in the world file's form.
inline json::Value position_value(std::uint32_t x, std::uint32_t y) {
  return json::Value(json::Array{json::Value(x), json::Value(y)});
}

inline json::Value broadcast_event(std::uint64_t sender, std::uint32_t x, std::uint32_t y, std::string content) {
  return json::Value(json::Object{{"pallet", json::Value("Message")},
                                  {"variant", json::Value("BroadcastMessage")},
                                  {"fields", json::Value(json::Object{
                                                 {"sender", json::Value(static_cast<unsigned long long>(sender))},
                                                 {"position", position_value(x, y)},
                                                 {"content", json::Value(std::move(content))}})}});
}

inline json::Value directed_event(std::uint64_t sender, std::uint64_t recipient, std::uint32_t x, std::uint32_t y,
                                  std::string content) {
  return json::Value(json::Object{{"pallet", json::Value("Message")},
                                  {"variant", json::Value("DirectedMessage")},
                                  {"fields", json::Value(json::Object{
                                                 {"sender", json::Value(static_cast<unsigned long long>(sender))},
                                                 {"recipient", json::Value(static_cast<unsigned long long>(recipient))},
                                                 {"position", position_value(x, y)},
                                                 {"content", json::Value(std::move(content))}})}});
}

// A block of the control API's form with these events.
inline json::Value block_with(json::Array events, bool notify = true) {
  json::Value b(json::Object{{"events", json::Value(std::move(events))}});
  if (!notify) b.set("notify", json::Value(false));
  return b;
}

inline json::Value blocks_body(json::Array blocks) {
  return json::Value(json::Object{{"blocks", json::Value(std::move(blocks))}});
}

}  // namespace vorn::e2e
