/*
 * Requests are built on the test's thread, spawned as coroutines on an io_context that a second
 * thread runs, and waited for through a future. They pass through the router into a backend that
 * forwards to an in-memory world unless a knob overrides the answer. The gateway keeps shared
 * handles to the state it gives the router, so a test can arrange the world and inspect turns,
 * core state and binding. Knobs and plain containers have no lock, so they are touched while no
 * request or task is using them.
 */
#pragma once
// A gateway over the in-memory world, driven in process through the router
// that start-up builds. The io_context runs on a thread of its own, so the
// background tasks (macros, autopilot) run while the test waits and polls.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "backend/in_memory_backend.hpp"
#include "control/control_state.hpp"
#include "gateway/gateway_state.hpp"
#include "gateway/router.hpp"
#include "memory/memory_store.hpp"
#include "model/core_state.hpp"
#include "model/defaults.hpp"
#include "platform/http/server.hpp"
#include "platform/json/reader.hpp"
#include "settings/store.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/forwarding_backend.hpp"
#include "support/in_process_gateway.hpp"
#include "support/scratch_dir.hpp"

namespace vorn::gateway::routes6 {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using vorn::testing::CapturedLog;
using vorn::testing::content_type;
using vorn::testing::ScratchDir;
using vorn::testing::slurp;

// The in-memory backend with faults and chain-like behaviour to order. Knobs
// are set before the request that uses them.
class TestBackend final : public vorn::testing::ForwardingBackend {
 public:
  using Gas = std::expected<std::optional<json::u128>, chain::ChainError>;

  using ForwardingBackend::ForwardingBackend;

  // Called at every snapshot read, with the count of reads so far (from 1).
  std::function<void(int)> on_snapshot;
  // Takes effect once a submit has been attempted, so the snapshot read before an action succeeds
  // and the one after it fails.
  std::optional<chain::ChainError> snapshot_error_after_submit;
  std::optional<chain::ChainError> submit_error;
  // Replaces the result of a submit that succeeded. The inner backend has still carried out the
  // action, and its own errors pass through unchanged.
  std::optional<model::SubmitResult> submit_result;
  // Wins over `active_agent` when both are set.
  std::optional<chain::ChainError> active_agent_error;
  std::optional<std::string> active_agent;
  // A chain reports the agent it just registered as the signer's active one.
  bool registered_agent_becomes_active = false;
  // The outer optional says whether the knob is set at all; when it is empty the inner backend
  // answers. Assigning std::nullopt clears the knob, so a signer without a balance needs an empty
  // `std::optional<json::u128>()` instead.
  std::optional<Gas> gas;
  std::optional<chain::ChainError> register_error;
  std::chrono::milliseconds register_delay{0};
  // Counts attempts, including those that end in an ordered error. It is atomic because the test's
  // thread reads what the io thread increments.
  std::atomic<int> register_calls{0};
  std::atomic<int> submit_calls{0};

  backend::Async<model::AgentSnapshot> agent_snapshot(const std::string& id) override {
    const int n = ++snapshot_reads_;
    // The hook runs before the fault check, so a knob that it sets already applies to this same
    // read.
    if (on_snapshot) on_snapshot(n);
    if (snapshot_error_after_submit && submit_calls > 0) co_return std::unexpected(*snapshot_error_after_submit);
    co_return co_await inner_.agent_snapshot(id);
  }
  backend::Async<model::SubmitResult> submit_action(model::ActionRequest request) override {
    ++submit_calls;
    // Recorded before any fault, so a refused action is listed too. The copy is needed because the
    // request is moved into the inner backend below.
    submitted.push_back(request);
    // An ordered error returns before the inner backend is called, so the world stays as it was.
    if (submit_error) co_return std::unexpected(*submit_error);
    auto op = inner_.submit_action(std::move(request));
    auto inner = co_await std::move(op);
    if (inner && submit_result) co_return *submit_result;
    co_return inner;
  }
  backend::Async<std::string> register_agent() override {
    ++register_calls;
    if (register_delay.count() > 0) {
      // The timer suspends this coroutine without blocking the thread, so other requests can run
      // during the delay.
      asio::steady_timer timer(co_await asio::this_coro::executor, register_delay);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (register_error) co_return std::unexpected(*register_error);
    auto id = co_await inner_.register_agent();
    // Set after the inner registration has succeeded, so a failed one never produces an active
    // agent.
    if (id && registered_agent_becomes_active) active_agent = *id;
    co_return id;
  }
  backend::Async<std::optional<json::u128>> gas_balance() override {
    if (gas) co_return *gas;
    co_return co_await inner_.gas_balance();
  }
  backend::Async<std::optional<std::string>> active_agent_of_signer() override {
    if (active_agent_error) co_return std::unexpected(*active_agent_error);
    if (active_agent) co_return active_agent;
    co_return co_await inner_.active_agent_of_signer();
  }

  // Has no lock: read it when no submit can be under way.
  std::vector<model::ActionRequest> submitted;

 private:
  std::atomic<int> snapshot_reads_{0};
};

inline constexpr const char* kNamespace = vorn::testing::kMemoryNamespace;

struct Options {
  // Unless this is the unbound marker, the constructor also puts a default agent with this id into
  // the world.
  std::string bound = "1";
  settings::SavedSettings saved{};
  // Relative to the fixture's folder unless absolute.
  std::filesystem::path settings_path = "config/vorn-standalone-api-settings.json";
};

class Gateway {
 public:
  explicit Gateway(Options options = {})
      : work_(asio::make_work_guard(io_)), pool_(std::make_shared<async::BlockingPool>(1)) {
    auto ex = io_.get_executor();
    world_ = backend::new_in_memory_world(ex);
    if (options.bound != kUnboundAgentId) {
      world_->world.agents.insert_or_assign(options.bound, model::default_agent_snapshot(options.bound));
    }
    backend_ = std::make_shared<TestBackend>(world_);
    settings_path_ =
        options.settings_path.is_absolute() ? options.settings_path : dir_.path() / options.settings_path;
    GatewayState state =
        vorn::testing::in_memory_gateway_state(ex, options.bound, settings_path_, backend_, pool_, std::move(options.saved));
    state.memory_dir = dir_.path() / "memory";
    state.memory_store = std::make_shared<memory::MemoryStore>(dir_.path() / "memory", 2048);
    // The handles are copied out before the state is moved into the router. From then on the test
    // and the routes share the same objects.
    memory_ = state.memory_store;
    core_ = state.core_state;
    control_ = state.control;
    bound_ = state.bound_agent_id;
    router_ = build_router(std::move(state));
    // Started last, so no handler can run while members are still being set up.
    thread_ = std::thread([this] { io_.run(); });
  }

  // The order matters. Stopping the tasks goes through the router and needs the io thread alive,
  // so it comes before io_.stop(). The thread is joined before the members go away, since
  // destroying a joinable std::thread ends the process, and the pool is joined once the io thread
  // can no longer hand it work.
  ~Gateway() {
    // Background tasks end before the runtime goes away.
    stop_tasks();
    work_.reset();
    io_.stop();
    thread_.join();
    pool_->join();
  }

  void stop_tasks() {
    http::Request cancel = admin_post("/v1/agents/" + bound_id() + "/macros/cancel");
    http::Request stop = admin_post("/v1/agents/" + bound_id() + "/autopilot/stop");
    // A registration may have changed the binding, so the id is read now rather than taken from
    // the options. An unbound gateway refuses these routes, so the calls are skipped.
    if (bound_id() != kUnboundAgentId) {
      call(std::move(cancel));
      call(std::move(stop));
    }
  }

  // Blocks until the answer is ready and rethrows what the handler throws. Never call it on the io
  // thread: the future would wait for work that only this thread can do. The same holds for the
  // helpers built on it and for run().
  http::Response call(http::Request req) {
    auto answer = vorn::testing::answer(router_, vorn::testing::from_loopback(std::move(req)));
    return asio::co_spawn(io_, std::move(answer), asio::use_future).get();
  }

  // Runs one coroutine on the gateway's runtime and waits for its value.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  http::Response get(std::string target) { return call(vorn::testing::request("GET", std::move(target))); }

  static http::Request admin_post(std::string target) {
    http::Request req = vorn::testing::request("POST", std::move(target));
    req.headers.add("x-vorn-local-agent", "1");
    return req;
  }

  http::Response post_json(std::string target, std::string body, bool admin = false) {
    return call(vorn::testing::json_post(std::move(target), std::move(body), admin));
  }

  http::Response post_admin(std::string target, std::string body) { return post_json(std::move(target), std::move(body), true); }

  std::string bound_id() {
    // The handle is passed as a parameter and not captured, because a coroutine's parameters live
    // in its frame while captures belong to the lambda object. The lock is awaited so that the id
    // is not read in the middle of a rebinding.
    auto read = [](std::shared_ptr<BoundAgent> b) -> asio::awaitable<std::string> {
      auto guard = co_await b->lock.lock();
      co_return b->agent_id;
    };
    return run(read(bound_));
  }

  // A read that yields no value counts as no turns.
  std::vector<memory::TurnRecord> turns() const { return memory_->turns(kNamespace).value_or(std::vector<memory::TurnRecord>{}); }

  // Polls `pred` until it holds or `limit` passes: a failure limit, with
  // room for a sanitizer build on a loaded machine.
  static bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
    return vorn::testing::eventually(pred, limit, 5ms);
  }

  TestBackend& backend() { return *backend_; }
  backend::InMemoryWorld& world() { return world_->world; }
  model::SharedCoreState& core() { return *core_; }
  control::ControlState& control() { return *control_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::filesystem::path& settings_path() const { return settings_path_; }
  asio::io_context& io() { return io_; }

 private:
  // Declared first and so destroyed last: the folder outlives the members that keep files in it.
  ScratchDir dir_{"routes6"};
  // Must stay above the members that hold its executor, so that they are built after it and
  // destroyed before it.
  asio::io_context io_;
  // Keeps run() from returning while no request is pending; without it the thread could end before
  // the first call.
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<async::BlockingPool> pool_;
  std::shared_ptr<backend::SharedWorld> world_;
  std::shared_ptr<TestBackend> backend_;
  std::shared_ptr<memory::MemoryStore> memory_;
  model::CoreStateHandle core_;
  std::shared_ptr<control::ControlState> control_;
  std::shared_ptr<BoundAgent> bound_;
  std::filesystem::path settings_path_;
  std::shared_ptr<http::RequestHandler> router_;
  std::thread thread_;
};

// Text that is not JSON marks the test as failed but does not stop it; the caller goes on with a
// default value.
inline json::Value parse_json(const std::string& text) {
  auto v = json::parse(text);
  if (!v) ADD_FAILURE() << "not JSON: " << text;
  return v ? *v : json::Value();
}

// Also demands the JSON content type, so a plain-text answer has to be checked by hand.
#define EXPECT_ANSWER(res, want_status, want_body) VORN_EXPECT_ANSWER(res, want_status, want_body, "application/json")

}  // namespace vorn::gateway::routes6
