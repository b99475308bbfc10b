#pragma once
// A gateway binary on the rpc backend against its own loopback game node,
// and the small readers of JSON answers the chain tests share.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "chain_flavours.hpp"
#include "fake_node.hpp"
#include "harness.hpp"
#include "live_gateway.hpp"

namespace vorn::e2e {

// The example world of a flavour, with enough gas for a registration.
inline json::Value world_of(const Flavour& f) {
  json::Value w = example_world(f.name);
  json::Value balances = json::object();
  balances.set(f.evm_address, json::Value("2000000000000000000"));
  w.set("eth_balances", std::move(balances));
  return w;
}

// Without the signer's active agent, and with the next agent id set.
inline json::Value unregistered(json::Value w, std::uint64_t next_id) {
  json::Value storage = *w.find("storage");
  json::Array kept;
  for (json::Value& e : storage.as_array()) {
    const std::string item = member_text(e, "item");
    if (item == "Agent.ActiveAgentByOwner") continue;
    if (item == "Agent.NextAgentId") e.set("value", json::Value(static_cast<unsigned long long>(next_id)));
    kept.push_back(std::move(e));
  }
  w.set("storage", json::Value(std::move(kept)));
  return w;
}

// A test node and a gateway binary of one flavour on it.
class ChainGateway {
 public:
  ChainGateway(const Flavour& f, json::Value world, EnvList env = {}) : flavour_(f), env_(std::move(env)), node_(world) {
    if (node_.ok()) start_gateway();
  }

  // A new gateway process in place of the running one, on the same node.
  void start_gateway() {
    gw_ = std::make_unique<LiveGateway>();
    EnvList env = env_;
    env.insert(env.begin(), {"VORN_SIGNER_URI", std::string(flavour_.signer_uri)});
    gw_->start_with(chain_args(flavour_, node_.ws_url()), std::move(env), "127.0.0.1",
                    std::string("vorn-local:") + flavour_.evm_address + ":mirk-world-box");
  }

  bool ok() const { return node_.ok() && gw_ && gw_->port() != 0; }
  FakeNode& node() { return node_; }
  LiveGateway& gw() { return *gw_; }

  HttpResponse submit(const std::string& body, const std::string& agent = "7") {
    return gw_->call(post("/v1/agents/" + agent + "/submit", body, false));
  }

  // Every transaction the node received, in arrival order.
  std::vector<json::Value> extrinsics() {
    json::Value answer = node_.control("GET", "/control/extrinsics");
    const json::Value* list = answer.find("extrinsics");
    return list != nullptr && list->is_array() ? list->as_array() : std::vector<json::Value>{};
  }
  json::Value last_extrinsic() {
    auto all = extrinsics();
    EXPECT_FALSE(all.empty());
    return all.empty() ? json::Value() : all.back();
  }
  void fault(const std::string& body) { node_.control("POST", "/control/faults", body); }

 private:
  const Flavour& flavour_;
  EnvList env_;
  FakeNode node_;
  std::unique_ptr<LiveGateway> gw_;
};

inline std::string text_at(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (std::string_view key : path) {
    at = at->is_object() ? at->find(key) : nullptr;
    if (at == nullptr) return "<absent>";
  }
  if (at->is_string()) return at->as_string();
  return json::to_compact(*at);
}

}  // namespace vorn::e2e
