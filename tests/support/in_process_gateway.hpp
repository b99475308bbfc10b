#pragma once
// What the in-process gateway fixtures share: the state start-up builds for
// the in-memory backend, requests as a loopback client sends them, and the
// check of an answer.

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "backend/game_backend.hpp"
#include "control/control_state.hpp"
#include "gateway/gateway_state.hpp"
#include "memory/memory_store.hpp"
#include "model/core_state.hpp"
#include "platform/async/async_mutex.hpp"
#include "platform/async/blocking.hpp"
#include "platform/http/server.hpp"
#include "settings/store.hpp"

namespace vorn::testing {

inline constexpr const char* kMemoryNamespace = "vorn:memory-chain:none:memory-dev";

// Agent `bound` on the in-memory chain backend, no memory folder, no faucet,
// a loopback listener; fixtures change what their tests need.
inline gateway::GatewayState in_memory_gateway_state(const boost::asio::any_io_executor& ex, const std::string& bound,
                                                     std::filesystem::path settings_path,
                                                     std::shared_ptr<backend::GameBackend> game,
                                                     std::shared_ptr<async::BlockingPool> pool,
                                                     settings::SavedSettings saved = {}) {
  return gateway::GatewayState{
      .agent_id = bound,
      .memory_namespace = kMemoryNamespace,
      .memory_dir = {},
      .tick_interval_ms = 1200,
      .memory_window = 2048,
      .memory_chain_id = "memory-chain",
      .settings = settings::new_settings_store(ex, std::move(settings_path), std::move(saved)),
      .faucet_base_url = std::nullopt,
      .faucet_api_key = std::nullopt,
      .core_state = model::new_core_state(model::Mode::Gateway),
      .backend = std::move(game),
      .bound_agent_id = std::make_shared<gateway::BoundAgent>(ex, bound),
      .memory_store = std::make_shared<memory::MemoryStore>(std::nullopt, 2048),
      .control = control::new_control_state(ex),
      .key_store_lock = std::make_shared<async::AsyncMutex>(ex),
      .agent_id_explicit = false,
      .chain_backend = settings::ChainBackendKind::Memory,
      .blocking_pool = std::move(pool),
      .loopback_listener = true,
  };
}

inline http::Request request(std::string method, std::string target) {
  http::Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  return req;
}

// A POST with a JSON body; `admin` adds the local-capability header.
inline http::Request json_post(std::string target, std::string body, bool admin = false) {
  http::Request req = request("POST", std::move(target));
  req.headers.add("Content-Type", "application/json");
  if (admin) req.headers.add("x-vorn-local-agent", "1");
  req.body = std::move(body);
  return req;
}

// A request that names no peer comes from a loopback client.
inline http::Request from_loopback(http::Request req) {
  if (req.peer.port() == 0) req.peer = {boost::asio::ip::make_address("127.0.0.1"), 40000};
  return req;
}

inline boost::asio::awaitable<http::Response> answer(std::shared_ptr<http::RequestHandler> router, http::Request req) {
  co_return co_await router->handle(req);
}

inline std::string content_type(const http::Response& r) {
  return std::string(r.headers.get("content-type").value_or(""));
}

}  // namespace vorn::testing

// The status, body and content type of an answer.
#define VORN_EXPECT_ANSWER(res, want_status, want_body, want_type)     \
  do {                                                                 \
    const auto& res_ = (res);                                          \
    EXPECT_EQ(res_.status, want_status);                               \
    EXPECT_EQ(res_.body, want_body);                                   \
    EXPECT_EQ(::vorn::testing::content_type(res_), want_type);         \
  } while (0)
