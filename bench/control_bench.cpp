// Throughput of the submit pipeline, macros and the memory append on the
// in-memory backend, with the memory file on disk. Not a test.
//
//   bench_control_bench [turns]
//
// Figures are turns per second, except the append's time per call.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/in_memory_backend.hpp"
#include "control/control_state.hpp"
#include "control/macros.hpp"
#include "control/submit_pipeline.hpp"
#include "memory/memory_store.hpp"
#include "memory/turn_record.hpp"
#include "model/defaults.hpp"
#include "platform/async/blocking.hpp"

namespace asio = boost::asio;
using namespace vorn;
using Clock = std::chrono::steady_clock;

namespace {

// The state one measurement runs on, made afresh for each so that no world, history or file
// carries over. The io_context is declared first because the world and the control state are built
// on its executor, and it is therefore destroyed last. Coroutines hold an Env by reference, so the
// runner threads must be joined before it goes out of scope.
struct Env {
  asio::io_context io;
  std::shared_ptr<backend::SharedWorld> world = backend::new_in_memory_world(io.get_executor());
  std::shared_ptr<backend::GameBackend> game = std::make_shared<backend::InMemoryGameBackend>(world);
  model::CoreStateHandle core = model::new_core_state(model::Mode::Gateway);
  std::filesystem::path dir;
  std::shared_ptr<memory::MemoryStore> memory;
  std::shared_ptr<async::BlockingPool> pool = std::make_shared<async::BlockingPool>(2);
  std::shared_ptr<control::ControlState> control = control::new_control_state(io.get_executor());

  Env() {
    // The agent that move_north() acts for has to exist before the first turn.
    world->world.agents.insert_or_assign("1", model::default_agent_snapshot("1"));
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the directory name can be read from tmpl only
    // after this call.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    memory = std::make_shared<memory::MemoryStore>(dir, 256);
  }
  ~Env() { std::filesystem::remove_all(dir); }
};

model::ActionRequest move_north() {
  json::Value payload = json::object();
  payload.set("direction", "n");
  return model::ActionRequest{"1", "move", std::move(payload), "bench"};
}

// How much of a turn is played, to see where its time goes.
enum class Depth { PipelineOnly, WithRecord, WithFile };
// Read by turns() on the runner threads without a lock. That works because main() changes it only
// between runs, when no runner is alive.
Depth g_depth = Depth::WithFile;

// Turns as a background task plays them: submit lock, pipeline, record, append.
asio::awaitable<void> turns(Env& env, int n) {
  for (int i = 0; i < n; ++i) {
    // Held until the end of the pass, through pipeline, record and file write, so tasks sharing an
    // Env play their turns one after another. More tasks therefore measure contention for this
    // lock, not parallel turns.
    auto guard = co_await env.control->submit_lock->lock();
    auto pipeline = control::run_submit_pipeline(move_north(), env.core, env.game,
                                                 control::ValidationMode::AllowedActions);
    auto outcome = co_await std::move(pipeline);
    // An error ends the process, so a failed turn can't inflate the rate.
    if (!outcome) std::abort();
    // Leaves out the record, the append and the resume_cancellation() at the end of the pass; the
    // lock is released here as well.
    if (g_depth == Depth::PipelineOnly) continue;
    memory::TurnRecord record =
        memory::build_turn_record("submit", json::object(), &outcome->snapshot_before, &outcome->snapshot_after,
                                  &outcome->submit_result, std::nullopt, 0, true);
    // Updates the memory and returns the file write as work still to be done. At WithRecord that
    // work is dropped, so no line reaches the disk.
    auto work = env.memory->append_turn_in_memory("bench", std::move(record));
    if (work && g_depth == Depth::WithFile) {
      auto write = async::run_blocking(*env.pool, [w = std::move(*work)] { w.run(); });
      // The coroutine waits for the pool while still holding the submit lock, so the file lines
      // keep the order of the turns.
      co_await std::move(write);
    }
    co_await control::resume_cancellation();
  }
}

double run_turns(int tasks, int total, int threads) {
  Env env;
  std::vector<std::future<void>> done;
  const auto begin = Clock::now();
  // The tasks are spawned before any runner starts, since without a work guard io.run() would
  // return at once on an idle context. The division drops a remainder: 100 turns over 16 tasks
  // make 6 each, and the result below counts the 96 really played.
  for (int t = 0; t < tasks; ++t) done.push_back(asio::co_spawn(env.io, turns(env, total / tasks), asio::use_future));
  std::vector<std::thread> runners;
  for (int i = 0; i < threads; ++i) runners.emplace_back([&] { env.io.run(); });
  for (auto& r : runners) r.join();
  // Rethrows whatever exception ended a task.
  for (auto& d : done) d.get();
  const double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  return (total / tasks) * tasks / secs;
}

double macro_turns(int steps, int threads) {
  Env env;
  // Here the runners start before there is work, and the context can fall idle between polls, so a
  // guard keeps io.run() from returning.
  auto work = asio::make_work_guard(env.io);
  std::vector<std::thread> runners;
  for (int i = 0; i < threads; ++i) runners.emplace_back([&] { env.io.run(); });
  control::MacroRunValues values;
  values.agent_id = "1";
  for (int i = 0; i < steps; ++i) values.steps.push_back(control::MacroStep{"move", move_north().payload});
  values.memory_namespace = "bench";
  values.core = env.core;
  values.backend = env.game;
  values.memory = env.memory;
  values.blocking_pool = env.pool;
  const auto begin = Clock::now();
  auto started = asio::co_spawn(env.io, control::start_macro_run(env.control->macros, std::move(values)), asio::use_future);
  // This result covers the start alone; the steps go on afterwards, which is why the status is
  // polled below.
  if (!started.get()) std::abort();
  for (;;) {
    auto status = asio::co_spawn(env.io, control::read_macro_status(env.control->macros), asio::use_future).get();
    // Not running is not enough by itself: the status must also know its steps and the namespace
    // must hold turns, so a state from before the run isn't taken for its end. Polling each
    // millisecond can add about that much to the measured time.
    if (!status.running && status.total_steps && env.memory->turns("bench")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double secs = std::chrono::duration<double>(Clock::now() - begin).count();
  // Letting go of the guard allows io.run() to return, and the joins must finish before env is
  // destroyed.
  work.reset();
  for (auto& r : runners) r.join();
  return steps / secs;
}

// Appends on the calling thread, with neither the pool nor the io_context involved, so the figure
// is the plain cost of one append.
double append_micros(int n) {
  Env env;
  memory::TurnRecord record;
  record.op = "submit";
  record.detail = json::object();
  const auto begin = Clock::now();
  for (int i = 0; i < n; ++i) env.memory->append_turn_blocking("bench", record);
  return std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / n;
}

// One hop to the blocking pool and back with nothing to do there.
double pool_round_trip_micros(int n) {
  asio::io_context io;
  async::BlockingPool pool(2);
  auto hops = [&pool, n]() -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) {
      auto hop = async::run_blocking(pool, [] {});
      co_await std::move(hop);
    }
  };
  // The coroutine is only queued here and first runs inside io.run(), so starting the clock
  // afterwards misses none of the hops.
  auto done = asio::co_spawn(io, hops, asio::use_future);
  const auto begin = Clock::now();
  io.run();
  done.get();
  return std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 20000;
  // The first three figures run the same loop with one more stage each time, so the difference in
  // time per turn is the cost of that stage. If, say, 50000 turns/s fell to 25000, a turn went
  // from 20 to 40 us and the stage costs 20 us.
  g_depth = Depth::PipelineOnly;
  std::printf("pipeline only, 1 task:               %.0f\n", run_turns(1, total, 1));
  g_depth = Depth::WithRecord;
  std::printf("pipeline and record, no file, 1 task: %.0f\n", run_turns(1, total, 1));
  g_depth = Depth::WithFile;
  std::printf("pipeline turns/s, 1 task:            %.0f\n", run_turns(1, total, 1));
  std::printf("pipeline turns/s, 16 tasks, 4 threads: %.0f\n", run_turns(16, total, 4));
  std::printf("macro turns/s, tick 0, 1 thread:      %.0f\n", macro_turns(total, 1));
  std::printf("macro turns/s, tick 0, 4 threads:     %.0f\n", macro_turns(total, 4));
  std::printf("memory append with its file line:     %.1f us\n", append_micros(total));
  std::printf("blocking pool round trip:             %.1f us\n", pool_round_trip_micros(total));
  return 0;
}
