#pragma once
// A gateway over the in-memory backend, driven in process through the router
// that start-up builds: no socket, one io_context, one blocking thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "backend/in_memory_backend.hpp"
#include "control/control_state.hpp"
#include "gateway/gateway_state.hpp"
#include "gateway/router.hpp"
#include "memory/memory_store.hpp"
#include "model/core_state.hpp"
#include "model/defaults.hpp"
#include "platform/http/server.hpp"
#include "platform/log.hpp"
#include "settings/store.hpp"
#include "support/run_async.hpp"

namespace vorn::gateway::testing {

namespace asio = boost::asio;

// Log lines written while it lives.
class CapturedLog {
 public:
  CapturedLog() {
    log::Options options;
    options.no_color = "1";
    options.sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_, true);
    log::init(options);
  }
  ~CapturedLog() { log::init(log::Options{}); }
  std::string text() const { return out_.str(); }
  std::vector<std::string> lines_with(std::string_view needle) const {
    std::vector<std::string> found;
    std::istringstream in(out_.str());
    for (std::string line; std::getline(in, line);) {
      if (line.find(needle) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  std::ostringstream out_;
};

struct Options {
  std::string bound = "1";
  std::optional<std::filesystem::path> memory_dir;
  bool loopback_listener = true;
  std::uint64_t tick_interval_ms = 1200;
  bool agent_id_explicit = false;

  Options& with_bound(std::string id) { bound = std::move(id); return *this; }
  Options& unbound() { bound = std::string(kUnboundAgentId); return *this; }
  Options& with_memory_dir(std::filesystem::path dir) { memory_dir = std::move(dir); return *this; }
  Options& non_local_listener() { loopback_listener = false; return *this; }
  Options& with_tick_interval(std::uint64_t ms) { tick_interval_ms = ms; return *this; }
  Options& explicit_agent_id() { agent_id_explicit = true; return *this; }
};

inline const char* const kNamespace = "vorn:memory-chain:none:memory-dev";

class Gateway {
 public:
  explicit Gateway(Options options = {}) : pool_(std::make_shared<async::BlockingPool>(1)) {
    auto ex = io_.get_executor();
    world_ = backend::new_in_memory_world(ex);
    if (options.bound != kUnboundAgentId) {
      world_->world.agents.insert_or_assign(options.bound, model::default_agent_snapshot(options.bound));
    }
    memory_ = std::make_shared<memory::MemoryStore>(options.memory_dir, 2048);
    core_ = model::new_core_state(model::Mode::Gateway);
    control_ = control::new_control_state(ex);
    GatewayState state{
        .agent_id = options.bound,
        .memory_namespace = kNamespace,
        .memory_dir = options.memory_dir.value_or(std::filesystem::path()),
        .tick_interval_ms = options.tick_interval_ms,
        .memory_window = 2048,
        .memory_chain_id = "memory-chain",
        .settings = settings::new_settings_store(ex, "settings.json", {}),
        .faucet_base_url = std::nullopt,
        .faucet_api_key = std::nullopt,
        .core_state = core_,
        .backend = std::make_shared<backend::InMemoryGameBackend>(world_),
        .bound_agent_id = std::make_shared<BoundAgent>(ex, options.bound),
        .memory_store = memory_,
        .control = control_,
        .key_store_lock = std::make_shared<async::AsyncMutex>(ex),
        .agent_id_explicit = options.agent_id_explicit,
        .chain_backend = settings::ChainBackendKind::Memory,
        .blocking_pool = pool_,
        .loopback_listener = options.loopback_listener,
    };
    router_ = build_router(std::move(state));
  }
  ~Gateway() { pool_->join(); }

  http::Response call(http::Request req) {
    if (req.peer.port() == 0) req.peer = {asio::ip::make_address("127.0.0.1"), 40000};
    auto task = [](std::shared_ptr<http::RequestHandler> router, http::Request r) -> asio::awaitable<http::Response> {
      co_return co_await router->handle(r);
    };
    return vorn::testing::run_async(io_, task(router_, std::move(req)));
  }

  http::Response get(std::string target) {
    http::Request req;
    req.method = "GET";
    req.target = std::move(target);
    return call(std::move(req));
  }

  // A JSON body with its content type; `admin` adds the local-capability header.
  http::Response post_json(std::string target, std::string body, bool admin = false) {
    http::Request req;
    req.method = "POST";
    req.target = std::move(target);
    req.headers.add("Content-Type", "application/json");
    if (admin) req.headers.add("x-vorn-local-agent", "1");
    req.body = std::move(body);
    return call(std::move(req));
  }

  http::Response del(std::string target) {
    http::Request req;
    req.method = "DELETE";
    req.target = std::move(target);
    return call(std::move(req));
  }

  backend::InMemoryWorld& world() { return world_->world; }
  memory::MemoryStore& memory() { return *memory_; }
  model::SharedCoreState& core() { return *core_; }
  control::ControlState& control() { return *control_; }

 private:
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

inline std::string content_type(const http::Response& r) { return std::string(r.headers.get("content-type").value_or("")); }

// The status and body of an ApiError answer, or of any JSON answer.
#define EXPECT_JSON_ANSWER(res, want_status, want_body)          \
  do {                                                           \
    const auto& res_ = (res);                                    \
    EXPECT_EQ(res_.status, want_status);                         \
    EXPECT_EQ(res_.body, want_body);                             \
    EXPECT_EQ(::vorn::gateway::testing::content_type(res_), "application/json"); \
  } while (0)

#define EXPECT_TEXT_ANSWER(res, want_status, want_body)          \
  do {                                                           \
    const auto& res_ = (res);                                    \
    EXPECT_EQ(res_.status, want_status);                         \
    EXPECT_EQ(res_.body, want_body);                             \
    EXPECT_EQ(::vorn::gateway::testing::content_type(res_), "text/plain; charset=utf-8"); \
  } while (0)

}  // namespace vorn::gateway::testing
