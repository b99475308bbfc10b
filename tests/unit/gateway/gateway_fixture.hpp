/*
 * Lets a test configure a gateway, send it requests and compare the answers in plain synchronous
 * code. Options gathers the settings through chained setters, and the Gateway constructor turns
 * them into a world, a state and a router. The state is moved into the router, but handles to its
 * store, core and control are kept, so a test can inspect or change what the handlers work on. The
 * request helpers all go through call, which presents the request as coming from loopback and runs
 * it on the gateway's own io_context.
 */
#pragma once
// A gateway over the in-memory backend, driven in process through the router
// that start-up builds: no socket, one io_context, one blocking thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "backend/in_memory_backend.hpp"
#include "control/control_state.hpp"
#include "gateway/gateway_state.hpp"
#include "gateway/router.hpp"
#include "memory/memory_store.hpp"
#include "model/core_state.hpp"
#include "model/defaults.hpp"
#include "platform/http/server.hpp"
#include "support/captured_log.hpp"
#include "support/in_process_gateway.hpp"
#include "support/run_async.hpp"

namespace vorn::gateway::testing {

namespace asio = boost::asio;
using vorn::testing::CapturedLog;
using vorn::testing::content_type;

// The defaults describe a gateway bound to agent "1" behind a loopback listener. Each setter
// returns the object itself, so calls chain even on a temporary; Gateway takes its Options by
// value and keeps no reference to it.
struct Options {
  std::string bound = "1";
  std::optional<std::filesystem::path> memory_dir;
  bool loopback_listener = true;
  std::uint64_t tick_interval_ms = 1200;
  bool agent_id_explicit = false;
  settings::ChainBackendKind chain_backend = settings::ChainBackendKind::Memory;

  Options& with_bound(std::string id) { bound = std::move(id); return *this; }
  Options& unbound() { bound = std::string(kUnboundAgentId); return *this; }
  Options& with_memory_dir(std::filesystem::path dir) { memory_dir = std::move(dir); return *this; }
  Options& non_local_listener() { loopback_listener = false; return *this; }
  Options& with_tick_interval(std::uint64_t ms) { tick_interval_ms = ms; return *this; }
  Options& explicit_agent_id() { agent_id_explicit = true; return *this; }
  // The state says a chain backend, while the world stays in memory.
  Options& as_chain_backend() { chain_backend = settings::ChainBackendKind::Rpc; return *this; }
};

inline const char* const kNamespace = vorn::testing::kMemoryNamespace;

class Gateway {
 public:
  explicit Gateway(Options options = {}) : pool_(std::make_shared<async::BlockingPool>(1)) {
    auto ex = io_.get_executor();
    world_ = backend::new_in_memory_world(ex);
    // The bound agent must exist in the world for its reads to succeed. The unbound placeholder is
    // not a real id, so nothing is inserted for it.
    if (options.bound != kUnboundAgentId) {
      world_->world.agents.insert_or_assign(options.bound, model::default_agent_snapshot(options.bound));
    }
    GatewayState state = vorn::testing::in_memory_gateway_state(
        ex, options.bound, "settings.json", std::make_shared<backend::InMemoryGameBackend>(world_), pool_);
    // The state takes a plain path, which is empty when no directory was given, while the store
    // below receives the optional itself.
    state.memory_dir = options.memory_dir.value_or(std::filesystem::path());
    state.tick_interval_ms = options.tick_interval_ms;
    state.memory_store = std::make_shared<memory::MemoryStore>(options.memory_dir, 2048);
    state.agent_id_explicit = options.agent_id_explicit;
    state.chain_backend = options.chain_backend;
    state.loopback_listener = options.loopback_listener;
    // These handles have to be copied before the state is moved into the router, because its
    // pointers cannot be relied on afterwards.
    memory_ = state.memory_store;
    core_ = state.core_state;
    control_ = state.control;
    router_ = build_router(std::move(state));
  }
  // The body runs before any member is destroyed, so the blocking thread is joined while the world
  // and the stores still exist.
  ~Gateway() { pool_->join(); }

  http::Response call(http::Request req) {
    // Handlers behind the loopback peer guard need a loopback peer address, which a request built
    // in process lacks until it is given one.
    return vorn::testing::run_async(io_, vorn::testing::answer(router_, vorn::testing::from_loopback(std::move(req))));
  }

  http::Response get(std::string target) { return call(vorn::testing::request("GET", std::move(target))); }

  // A JSON body with its content type; `admin` adds the local-capability header.
  http::Response post_json(std::string target, std::string body, bool admin = false) {
    return call(vorn::testing::json_post(std::move(target), std::move(body), admin));
  }

  http::Response del(std::string target) { return call(vorn::testing::request("DELETE", std::move(target))); }

  backend::InMemoryWorld& world() { return world_->world; }
  memory::MemoryStore& memory() { return *memory_; }
  model::SharedCoreState& core() { return *core_; }
  control::ControlState& control() { return *control_; }

 private:
  // Members are destroyed in reverse order. The io_context stays first so that it outlives the
  // world, which was given its executor, and the router.
  asio::io_context io_;
  std::shared_ptr<async::BlockingPool> pool_;
  std::shared_ptr<backend::SharedWorld> world_;
  std::shared_ptr<memory::MemoryStore> memory_;
  model::CoreStateHandle core_;
  std::shared_ptr<control::ControlState> control_;
  std::shared_ptr<http::RequestHandler> router_;
};

inline bool starts_with(const std::string& text, std::string_view head) { return text.starts_with(head); }
inline bool ends_with(const std::string& text, std::string_view tail) { return text.ends_with(tail); }

// The status and body of an ApiError answer, or of any JSON answer.
#define EXPECT_JSON_ANSWER(res, want_status, want_body) VORN_EXPECT_ANSWER(res, want_status, want_body, "application/json")

// Differs from the JSON variant in the content type alone; the charset is part of the expected
// value.
#define EXPECT_TEXT_ANSWER(res, want_status, want_body) \
  VORN_EXPECT_ANSWER(res, want_status, want_body, "text/plain; charset=utf-8")

}  // namespace vorn::gateway::testing
