#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/run_gateway.hpp"
#include "platform/http/server.hpp"

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  // Every connection holds a descriptor; the default soft limit is small.
  vorn::http::raise_descriptor_limit();
  // One io_context on a thread per core serves HTTP, the routes and the
  // chain client's callers: a smaller pool cost the HTTP routes. The
  // connection to a WebSocket node runs on a thread of its own instead of a
  // strand of that pool, whose threads spent most of a snapshot's reads
  // waking one another at every round trip: on its own thread, 16 clients'
  // snapshots took half the CPU each and came twice as fast. `node_io` is
  // never destroyed: tasks abandoned on `io` may still hold the connection,
  // and its own abandoned waits would complete into `io`; the process ends
  // right after both stop.
  static asio::io_context* node_io = nullptr;
  std::unique_ptr<asio::io_context> io;
  std::shared_ptr<vorn::async::BlockingPool> pool;
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  try {
    node_io = new asio::io_context(1);
    io = std::make_unique<asio::io_context>(static_cast<int>(workers));
    pool = std::make_shared<vorn::async::BlockingPool>(std::max(2u, workers));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }

  std::vector<std::string> args(argv, argv + argc);
  std::optional<std::expected<vorn::app::ExitStatus, vorn::Error>> outcome;
  vorn::app::ShutdownDeadline deadline;
  asio::co_spawn(*io, vorn::app::run_gateway(std::move(args), pool, deadline, node_io->get_executor()),
                 [&](std::exception_ptr ep, std::expected<vorn::app::ExitStatus, vorn::Error> r) {
                   if (ep) {
                     try {
                       std::rethrow_exception(ep);
                     } catch (const std::exception& e) {
                       r = std::unexpected(vorn::Error(e.what()));
                     } catch (...) {
                       r = std::unexpected(vorn::Error("unknown failure"));
                     }
                   }
                   outcome = std::move(r);
                   // Tasks still running (macros, autopilot, watcher) are abandoned.
                   io->stop();
                 });

  auto node_work = asio::make_work_guard(*node_io);
  std::thread node_thread([&] { node_io->run(); });
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&] { io->run(); });
  io->run();
  for (auto& t : threads) t.join();
  node_work.reset();
  node_io->stop();
  node_thread.join();
  // File work already on the blocking pool finishes before the process ends
  // (within the stop's time limit, once a stop signal has come).
  pool->join();
  // Abandoned tasks end here, under the stop's time limit: a light-client
  // bridge they still hold is given its grace period only within it.
  io.reset();
  deadline.finish();

  if (!outcome) return 1;
  if (!*outcome) {
    std::string text = vorn::app::render_fatal(outcome->error());
    std::fwrite(text.data(), 1, text.size(), stderr);
    return 1;
  }
  std::fflush(stdout);
  return (*outcome)->status;
}
