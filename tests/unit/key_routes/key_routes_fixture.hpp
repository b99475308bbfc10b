#pragma once
// A gateway over the in-memory backend with its settings file in a scratch
// folder and a configurable faucet, driven in process through the router.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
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

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-key-routes-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Every log line written while it lives, at every level.
class CapturedLog {
 public:
  CapturedLog() {
    log::Options options;
    options.filter = "trace";
    options.no_color = "1";
    options.sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_, true);
    log::init(options);
  }
  ~CapturedLog() { log::init(log::Options{}); }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

struct Options {
  std::optional<std::string> faucet_base_url;
  std::optional<std::string> faucet_api_key;
};

// The settings file is `settings.json` in the scratch folder, so the key
// store and the personality file lie there too.
class Gateway {
 public:
  explicit Gateway(Options options = {}) : pool_(std::make_shared<async::BlockingPool>(2)) {
    auto ex = io_.get_executor();
    auto world = backend::new_in_memory_world(ex);
    world->world.agents.insert_or_assign("1", model::default_agent_snapshot("1"));
    GatewayState state{
        .agent_id = "1",
        .memory_namespace = "vorn:memory-chain:none:memory-dev",
        .memory_dir = {},
        .tick_interval_ms = 1200,
        .memory_window = 2048,
        .memory_chain_id = "memory-chain",
        .settings = settings::new_settings_store(ex, settings_path(), {}),
        .faucet_base_url = std::move(options.faucet_base_url),
        .faucet_api_key = std::move(options.faucet_api_key),
        .core_state = model::new_core_state(model::Mode::Gateway),
        .backend = std::make_shared<backend::InMemoryGameBackend>(world),
        .bound_agent_id = std::make_shared<BoundAgent>(ex, "1"),
        .memory_store = std::make_shared<memory::MemoryStore>(std::nullopt, 2048),
        .control = control::new_control_state(ex),
        .key_store_lock = std::make_shared<async::AsyncMutex>(ex),
        .agent_id_explicit = false,
        .chain_backend = settings::ChainBackendKind::Memory,
        .blocking_pool = pool_,
        .loopback_listener = true,
    };
    router_ = build_router(std::move(state));
  }
  ~Gateway() { pool_->join(); }

  std::filesystem::path settings_path() const { return dir_.path() / "settings.json"; }
  std::filesystem::path key_store() const { return dir_.path() / "generated-eth-keys.json"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  http::Response call(http::Request req) {
    return vorn::testing::run_async(io_, answer(router_, prepared(std::move(req))));
  }

  // All at once on four runtime threads; answers in request order.
  std::vector<http::Response> call_concurrently(std::vector<http::Request> reqs) {
    std::vector<http::Response> out(reqs.size());
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      asio::co_spawn(io_, answer(router_, prepared(std::move(reqs[i]))),
                     [&out, i](std::exception_ptr e, http::Response r) {
                       if (!e) out[i] = std::move(r);
                     });
    }
    io_.restart();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([this] { io_.run(); });
    for (auto& t : threads) t.join();
    return out;
  }

 private:
  static http::Request prepared(http::Request req) {
    if (req.peer.port() == 0) req.peer = {asio::ip::make_address("127.0.0.1"), 40000};
    return req;
  }
  static asio::awaitable<http::Response> answer(std::shared_ptr<http::RequestHandler> router, http::Request r) {
    co_return co_await router->handle(r);
  }

  ScratchDir dir_;
  asio::io_context io_;
  std::shared_ptr<async::BlockingPool> pool_;
  std::shared_ptr<http::RequestHandler> router_;
};

struct RequestSpec {
  std::string method = "POST";
  std::string target;
  std::optional<std::string> json_body;  // sent with the JSON content type
  bool admin = true;
  std::string peer = "127.0.0.1";
};

inline http::Request request(const RequestSpec& spec) {
  http::Request req;
  req.method = spec.method;
  req.target = spec.target;
  req.headers.add("Host", "127.0.0.1:8790");
  if (spec.json_body) {
    req.headers.add("Content-Type", "application/json");
    req.body = *spec.json_body;
  }
  if (spec.admin) req.headers.add("x-vorn-local-agent", "1");
  req.peer = {asio::ip::make_address(spec.peer), 40001};
  return req;
}

inline std::string header(const http::Response& r, std::string_view name) {
  return std::string(r.headers.get(name).value_or(""));
}

inline std::string error_body(std::string_view code, std::string_view message) {
  std::string out = "{\"code\":";
  json::append_string(out, code);
  out += ",\"message\":";
  json::append_string(out, message);
  out += "}";
  return out;
}

}  // namespace vorn::gateway::testing
