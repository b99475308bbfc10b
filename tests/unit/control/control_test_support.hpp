#pragma once
// A multi-threaded runtime, a scripted game backend over the in-memory world,
// and a log capture, for the control tests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/in_memory_backend.hpp"
#include "control/autopilot.hpp"
#include "control/control_state.hpp"
#include "control/macros.hpp"
#include "memory/memory_store.hpp"
#include "model/core_state.hpp"
#include "model/defaults.hpp"
#include "platform/async/blocking.hpp"
#include "platform/log.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/forwarding_backend.hpp"

namespace vorn::control::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An io_context run by a few threads for the life of the object.
class Runtime {
 public:
  explicit Runtime(int threads = 3) : work_(asio::make_work_guard(io)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    work_.reset();
    io.stop();
    for (auto& t : threads_) t.join();
  }

  // Runs one coroutine on the runtime and waits for it; a coroutine that
  // hangs fails the test instead of hanging it.
  template <class T>
  T run(asio::awaitable<T> task, std::chrono::milliseconds limit = 5s) {
    auto result = asio::co_spawn(io, std::move(task), asio::use_future);
    if (result.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine timed out");
    return result.get();
  }

  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Polls `pred` until it holds or the limit passes: a failure limit, with
// room for a sanitizer build on a loaded machine.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  return vorn::testing::eventually(pred, limit, 1ms);
}

// The in-memory backend with hooks: it records which operations ran, can
// fail a given snapshot read, answer validation or submission as told, and
// hold submissions at a gate until the test lets each one through.
class ScriptedBackend final : public vorn::testing::ForwardingBackend {
 public:
  ScriptedBackend(std::shared_ptr<backend::SharedWorld> world, const asio::any_io_executor& ex)
      : ForwardingBackend(std::move(world)), gate_(ex, 64) {}

  std::function<void(int)> on_snapshot;  // with the 0-based index of the read, before it
  std::optional<int> fail_snapshot_at;   // that read fails with ReadFailed "snapshot down"
  std::optional<std::expected<model::ValidateResult, chain::ChainError>> validate_answer;
  std::optional<std::expected<model::SubmitResult, chain::ChainError>> submit_answer;
  bool gated = false;
  std::atomic<int> submits_started{0};

  // Lets one held submission through: refused with SubmitFailed, or on to the world.
  void release(bool refuse = false) { gate_.try_send(boost::system::error_code{}, refuse); }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  backend::Async<model::AgentSnapshot> agent_snapshot(const std::string& id) override {
    const int index = note("agent_snapshot");
    if (on_snapshot) on_snapshot(index);
    if (fail_snapshot_at && *fail_snapshot_at == index) {
      co_return std::unexpected(chain::ChainError::read_failed("snapshot down"));
    }
    co_return co_await inner_.agent_snapshot(id);
  }
  backend::Async<model::ValidateResult> validate_action(const model::AgentSnapshot& snapshot,
                                                        const model::ActionRequest& request) override {
    note("validate_action");
    if (validate_answer) co_return *validate_answer;
    co_return co_await inner_.validate_action(snapshot, request);
  }
  backend::Async<model::SubmitResult> submit_action(model::ActionRequest request) override {
    note("submit_action");
    ++submits_started;
    if (gated) {
      const bool refuse = co_await gate_.async_receive(asio::use_awaitable);
      if (refuse) co_return std::unexpected(chain::ChainError::submit_failed("gate refused"));
    }
    if (submit_answer) co_return *submit_answer;
    auto submit = inner_.submit_action(std::move(request));
    co_return co_await std::move(submit);
  }

 private:
  // The operation's 0-based index among the calls of its kind.
  int note(const std::string& op) {
    std::lock_guard lock(mu_);
    calls_.push_back(op);
    int index = -1;
    for (const auto& c : calls_) index += c == op ? 1 : 0;
    return index;
  }

  asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> gate_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Everything a control test needs, on one runtime. Members are declared so
// that the runtime goes last.
struct ControlEnv {
  explicit ControlEnv(model::Mode mode = model::Mode::Gateway, std::string agent = "1")
      : world(backend::new_in_memory_world(rt.io.get_executor())),
        backend(std::make_shared<ScriptedBackend>(world, rt.io.get_executor())),
        core(model::new_core_state(mode)),
        control(new_control_state(rt.io.get_executor())) {
    world->world.agents.insert_or_assign(agent, model::default_agent_snapshot(agent));
  }

  ~ControlEnv() {
    // Nothing may outlive the runtime's threads: let held submissions go,
    // stop both tasks and wait for them to end.
    backend->gated = false;
    for (int i = 0; i < 32; ++i) backend->release();
    auto macro_run = rt.run(current_run(*control->macros.task));
    auto autopilot_run = rt.run(current_run(*control->autopilot.task));
    rt.run(cancel_macro_run(control->macros));
    rt.run(stop_autopilot(control->autopilot));
    for (const auto& r : {macro_run, autopilot_run}) {
      if (r) {
        EXPECT_TRUE(eventually([&] { return r->finished(); })) << "a task did not end";
      }
    }
  }

  model::AgentSnapshot& agent(const std::string& id = "1") { return world->world.agents.at(id); }

  static asio::awaitable<std::shared_ptr<TaskRun>> current_run(TaskSlot& slot) {
    auto guard = co_await slot.lock.lock();
    co_return slot.run;
  }

  std::vector<memory::TurnRecord> turns(const std::string& ns = "ns") const {
    return memory->turns(ns).value_or(std::vector<memory::TurnRecord>{});
  }

  Runtime rt;
  std::shared_ptr<backend::SharedWorld> world;
  std::shared_ptr<ScriptedBackend> backend;
  model::CoreStateHandle core;
  std::shared_ptr<memory::MemoryStore> memory = std::make_shared<memory::MemoryStore>(std::nullopt, 100);
  std::shared_ptr<async::BlockingPool> pool = std::make_shared<async::BlockingPool>(1);
  std::shared_ptr<ControlState> control;
};

using vorn::testing::CapturedLog;

}  // namespace vorn::control::testing
