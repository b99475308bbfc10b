#pragma once
// The world the chain reads tests read, and a connected chain with its
// message watcher and chain backends over it.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/upstream_backend.hpp"
#include "chain/game_constants.hpp"
#include "chain_runtime.hpp"
#include "fake_node.hpp"
#include "support/eventually.hpp"

namespace vorn::e2e::reads {

using chain::RuntimeKind;

struct Owner {
  std::string record;  // as the world file writes it in a record
  std::string key;     // as the world file writes it in a relations key
  std::string text;    // as the gateway shows it
  std::string order;   // sorts as the chain orders the pair
};

struct Flavour {
  const char* name;
  RuntimeKind kind;
  Owner a, b, c, d;
};

inline const Flavour kNative{"native", RuntimeKind::Native,
                      {"1001", "\"0xe903000000000000\"", "1001", "1001"},
                      {"1002", "\"0xea03000000000000\"", "1002", "1002"},
                      {"1003", "\"0xeb03000000000000\"", "1003", "1003"},
                      {"1004", "\"0xec03000000000000\"", "1004", "1004"}};
// Published EIP-55 vectors, so the checksum texts are not our own.
inline const Flavour kFrontier{
    "frontier", RuntimeKind::Frontier,
    {"\"0x8e3d9abecd56a718e1511c91e59e5453a1f6edc5\"", "\"0x8e3d9abecd56a718e1511c91e59e5453a1f6edc5\"",
     "0x8E3d9AbecD56A718E1511C91E59E5453A1f6Edc5", "8e"},
    {"\"0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359\"", "\"0xfb6916095ca1df60bb79ce92ce3ea74c37c5d359\"",
     "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359", "fb"},
    {"\"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed\"", "\"0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed\"",
     "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "5a"},
    {"\"0xdbf03b407c01e7cd3cbea99509d93f8dddc8c6fb\"", "\"0xdbf03b407c01e7cd3cbea99509d93f8dddc8c6fb\"",
     "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "db"}};

inline std::string agent_entry(std::uint64_t id, const Owner& owner, std::string_view energy, int hp, int x, int y) {
  return "{\"item\": \"Agent.Agents\", \"key\": " + std::to_string(id) + ", \"value\": {\"owner\": " + owner.record +
         ", \"energy\": \"" + std::string(energy) + "\", \"hp\": " + std::to_string(hp) +
         ", \"hp_max\": 100, \"position\": [" + std::to_string(x) + ", " + std::to_string(y) +
         "], \"born_at_block\": 1, \"last_heartbeat\": 2, \"last_settled_block\": 2, \"last_epoch_seen\": 3,"
         " \"sleep_until_block\": 4294967295, \"epoch_badges\": 1, \"device_key\": null, \"device_verified\": false,"
         " \"tier\": \"Tier0\", \"status\": \"Active\"}}";
}

inline std::string pair_entry(const Owner& x, const Owner& y, int standing) {
  const bool x_first = x.order.size() == y.order.size() ? x.order < y.order : x.order.size() < y.order.size();
  const Owner& lo = x_first ? x : y;
  const Owner& hi = x_first ? y : x;
  return "{\"item\": \"Relations.PairStanding\", \"key\": [" + lo.key + ", " + hi.key +
         "], \"value\": {\"standing\": " + std::to_string(standing) + ", \"last_updated\": 2}}";
}

// The example world with more agents and cells: seven ids listed on (3,4)
// (one without a record), owners of every relation, a cell that does not
// decode at (1,4), a Tower on a Well at (5,4) and agents alone elsewhere.
inline json::Value reads_world(const Flavour& f) {
  json::Value world = example_world(f.name);
  const std::string e = "000000000000000000";
  std::vector<std::string> entries = {
      agent_entry(7, f.a, "250" + e, 90, 3, 4),
      agent_entry(8, f.b, "79900000000000000000", 60, 3, 4),
      agent_entry(9, f.b, "340282366920938463463374607431768211455", 60, 3, 4),
      agent_entry(10, f.c, "1" + e, 60, 3, 4),
      agent_entry(11, f.a, "1" + e, 60, 3, 4),
      agent_entry(13, f.d, "1" + e, 60, 3, 4),
      R"({"item": "Agent.AgentsByCell", "key": [3, 4], "value": [7, 8, 9, 10, 11, 12, 13]})",
      pair_entry(f.a, f.b, 50),
      pair_entry(f.a, f.c, -50),
      R"({"item": "World.WorldGrid", "key": [1, 4], "raw_value": "0x09"})",
      agent_entry(20, f.a, "149" + e, 100, 10, 10),
      R"({"item": "Agent.AgentsByCell", "key": [10, 10], "value": [20]})",
      R"({"item": "World.WorldGrid", "key": [10, 10], "value": {"terrain": "Plain", "last_harvest_block": 0, "structure": null}})",
      agent_entry(21, f.b, "5000" + e, 100, 4, 4),
      R"({"item": "Agent.AgentsByCell", "key": [4, 4], "value": [21]})",
      // 2^64 whole tokens: saturates to the largest 64-bit balance rather than wrapping to 0.
      agent_entry(22, f.a, "18446744073709551616" + e, 100, 5, 4),
      R"({"item": "Agent.AgentsByCell", "key": [5, 4], "value": [22]})",
      "{\"item\": \"World.WorldGrid\", \"key\": [5, 4], \"value\": {\"terrain\": \"Well\", \"last_harvest_block\": "
      "4294967295, \"structure\": {\"kind\": \"Tower\", \"owner\": " +
          f.a.record +
          ", \"last_maintenance_settled_block\": 3, \"maintenance_active\": false, \"unpaid_since_block\": "
          "4294967295, \"maintenance_reserve\": 1}}}",
      agent_entry(23, f.a, "500" + e, 100, 50, 50),
  };
  json::Array& storage = world.as_object().find("storage")->second.as_array();
  for (const std::string& text : entries) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    if (v) storage.push_back(std::move(*v));
  }
  return world;
}

inline bool soon(const std::function<bool()>& pred) { return testing::eventually(pred, kWait, std::chrono::milliseconds(20)); }

// A connected chain with its message watcher, and chain backends over it.
struct Chain {
  FakeNode node;
  Runtime rt;
  chain::UpstreamChain upstream;

  Chain(const json::Value& world, RuntimeKind kind, std::shared_ptr<chain::RelationsCache> cache = nullptr)
      : node(world) {
    if (!node.ok()) return;
    upstream.client = connect(rt, node, kind);
    if (!upstream.client) return;
    upstream.frontier = kind == RuntimeKind::Frontier;
    upstream.finalized_block = upstream.client->current_block_cell();
    upstream.messages = std::make_shared<chain::MessageWindow>(256);
    if (cache) upstream.relations = std::move(cache);
    // Never asking the node for its head unprompted, so that the request
    // counts below are the reads' own.
    upstream.client->follow(rt.executor(), chain::FollowOptions{.quiet = std::chrono::hours(1)});
    chain::spawn_message_watcher(rt.executor(), upstream.client, upstream.messages);
    settle();
  }
  bool ok() const { return upstream.client != nullptr; }

  // Until the anchor is the node's newest finalized block, answered without
  // asking the node.
  void settle() {
    const std::uint64_t best = static_cast<std::uint64_t>(node.control("GET", "/control/state").find("finalized")->as_i64().value_or(0));
    EXPECT_TRUE(soon([&] {
      node.control("POST", "/control/requests");
      auto view = rt.run(upstream.client->anchor());
      return view && view->block.number == best && node.request_methods().empty();
    }));
  }

  std::shared_ptr<backend::UpstreamGameBackend> backend(std::int32_t radius = 2) {
    backend::UpstreamParts parts;
    parts.chain = upstream;
    auto view = rt.run(upstream.client->anchor());
    EXPECT_TRUE(view);
    parts.constants = chain::derive_game_constants(view ? view->metadata.get() : nullptr, upstream.client->kind());
    parts.context_radius = radius;
    return std::make_shared<backend::UpstreamGameBackend>(std::move(parts));
  }

  void change(const std::string& entries_json) {
    node.post("/control/storage", *json::parse("{\"entries\": " + entries_json + "}"));
    settle();
  }

  // A new finalized block with these changes, once the message watcher has
  // read its events and the anchor is on it: what is asked next is the
  // reads' own.
  void next_block(const std::string& entries_json = "[]") {
    const json::Value made = node.post("/control/storage", *json::parse("{\"entries\": " + entries_json + "}"));
    const std::string hash = made.find("block")->find("hash")->as_string();
    EXPECT_TRUE(soon([&] {
      const json::Value log = node.control("GET", "/control/requests");
      for (const json::Value& r : log.find("requests")->as_array()) {
        if (r.find("method")->as_string() != "state_getStorage") continue;
        const json::Array& params = r.find("params")->as_array();
        if (params.size() == 2 && params[1].as_string() == hash) return true;
      }
      return false;
    }));
    settle();
  }

  std::size_t requests() { return node.request_methods().size(); }
  void clear_requests() { node.control("POST", "/control/requests"); }
};

}  // namespace vorn::e2e::reads
