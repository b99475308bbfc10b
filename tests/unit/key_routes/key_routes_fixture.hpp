/*
 * Turns short request specs into HTTP requests, runs them through a gateway's handler as
 * coroutines, and hands back the answers. A spec goes through `request` and then into `call` or
 * `call_concurrently`. Both use the same io_context and router, so they must follow one another
 * and never overlap. Everything the gateway writes stays in one scratch folder, where a test can
 * plant or read files between calls.
 */
#pragma once
// A gateway over the in-memory backend with its settings file in a scratch
// folder and a configurable faucet, driven in process through the router.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "backend/in_memory_backend.hpp"
#include "gateway/gateway_state.hpp"
#include "gateway/router.hpp"
#include "model/defaults.hpp"
#include "platform/http/server.hpp"
#include "platform/json/writer.hpp"
#include "settings/store.hpp"
#include "support/captured_log.hpp"
#include "support/in_process_gateway.hpp"
#include "support/run_async.hpp"
#include "support/scratch_dir.hpp"

namespace vorn::gateway::testing {

namespace asio = boost::asio;

using vorn::testing::ScratchDir;
using vorn::testing::slurp;
using vorn::testing::spit;

// Every log line written while it lives, at every level.
class CapturedLog : public vorn::testing::CapturedLog {
 public:
  CapturedLog() : vorn::testing::CapturedLog("trace") {}
};

// Both values replace what the state came with, so one left unset clears it.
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
    // Replaces an agent "1" that is already in the world; the state below is built for the same
    // id.
    world->world.agents.insert_or_assign("1", model::default_agent_snapshot("1"));
    GatewayState state = vorn::testing::in_memory_gateway_state(
        ex, "1", settings_path(), std::make_shared<backend::InMemoryGameBackend>(world), pool_);
    state.faucet_base_url = std::move(options.faucet_base_url);
    state.faucet_api_key = std::move(options.faucet_api_key);
    // The faucet values have to be set before this line, because the state moves into the router
    // and the fixture keeps no handle to it.
    router_ = build_router(std::move(state));
  }
  // The body runs before any member is destroyed, so the pool is joined while the router,
  // io_context and scratch folder still exist.
  ~Gateway() { pool_->join(); }

  std::filesystem::path settings_path() const { return dir_.path() / "settings.json"; }
  std::filesystem::path key_store() const { return dir_.path() / "generated-eth-keys.json"; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  http::Response call(http::Request req) {
    return vorn::testing::run_async(io_, vorn::testing::answer(router_, vorn::testing::from_loopback(std::move(req))));
  }

  // All at once on four runtime threads; answers in request order.
  std::vector<http::Response> call_concurrently(std::vector<http::Request> reqs) {
    // Sized up front so that it never reallocates: each handler writes only its own element, which
    // needs no lock, and the threads are joined before the vector is returned.
    std::vector<http::Response> out(reqs.size());
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      asio::co_spawn(io_, vorn::testing::answer(router_, vorn::testing::from_loopback(std::move(reqs[i]))),
                     [&out, i](std::exception_ptr e, http::Response r) {
                       // A coroutine that throws leaves its slot as a default-constructed
                       // response; the exception is not passed on.
                       if (!e) out[i] = std::move(r);
                     });
    }
    // An io_context that ran out of work in an earlier call stays stopped, and run() would return
    // at once. The coroutines are queued before the threads start, so each thread finds work or
    // ends when none is left.
    io_.restart();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back([this] { io_.run(); });
    for (auto& t : threads) t.join();
    return out;
  }

 private:
  // Declared first and so destroyed last, after everything that may use files in it.
  ScratchDir dir_{"vorn-key-routes"};
  asio::io_context io_;
  std::shared_ptr<async::BlockingPool> pool_;
  std::shared_ptr<http::RequestHandler> router_;
};

// The defaults describe an admin request from loopback, so a test names only what it changes.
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
  // An empty string still counts as a body and brings the content type; only nullopt leaves out
  // both.
  if (spec.json_body) {
    req.headers.add("Content-Type", "application/json");
    req.body = *spec.json_body;
  }
  if (spec.admin) req.headers.add("x-vorn-local-agent", "1");
  req.peer = {asio::ip::make_address(spec.peer), 40001};
  return req;
}

// A missing header and an empty one both give "".
inline std::string header(const http::Response& r, std::string_view name) {
  return std::string(r.headers.get(name).value_or(""));
}

// `append_string` adds the quotes and escapes, so a message `a"b` ends up as `"a\"b"`.
inline std::string error_body(std::string_view code, std::string_view message) {
  std::string out = "{\"code\":";
  json::append_string(out, code);
  out += ",\"message\":";
  json::append_string(out, message);
  out += "}";
  return out;
}

}  // namespace vorn::gateway::testing
