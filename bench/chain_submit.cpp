// Signed submissions per second against the loopback test node, which
// applies and finalizes each transaction at once: one signer, N in flight,
// the nonces pipelined by the signer's nonce sequence. Each submission is
// the whole road: anchor, nonce, sign, hand-over, watch to finality, block
// search and events.
//
//   cmake --build <build> --target bench_chain_submit
//   <build>/bench_chain_submit

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "chain/chain_client.hpp"
#include "chain/signer.hpp"
#include "chain/submission.hpp"
#include "platform/rpc/websocket.hpp"

namespace {

namespace asio = boost::asio;
using namespace vorn;

// The test node on a free port, until the benchmark ends.
class Node {
 public:
  Node() {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    const std::string dir = std::string(VORN_SOURCE_DIR) + "/tests/fakenode";
    std::vector<std::string> args = {"node", dir + "/fakenode.mjs", "--world", dir + "/worlds/native.json",
                                     "--port", "0", "--ignore-stdin"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  }
  ~Node() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// A coroutine of its own: the frame holds the arguments.
asio::awaitable<void> submit_one(std::shared_ptr<chain::ChainClient> client, const chain::UpstreamSigner* signer,
                                 chain::NonceSequence* nonces, chain::RuntimeCall call, std::atomic<int>* failed) {
  auto r = co_await chain::submit_with_signer(*client, *signer, *nonces, call);
  if (!r || !r->success) failed->fetch_add(1);
}

void Submissions(benchmark::State& state) {
  const int in_flight = static_cast<int>(state.range(0));
  Node node;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });

  auto connect = [url = node.url()]() -> chain::Async<std::shared_ptr<chain::ChainClient>> {
    auto t = co_await rpc::connect_websocket(url);
    if (!t) co_return std::unexpected(t.error());
    auto rpc_client = std::make_shared<rpc::Client>(std::move(*t));
    co_return co_await chain::ChainClient::create(chain::legacy_rpc_backend(rpc_client), chain::RuntimeKind::Native);
  };
  auto client = asio::co_spawn(io, connect(), asio::use_future).get();
  auto signer = chain::build_upstream_signer(chain::RuntimeKind::Native, "//Alice", std::nullopt);
  if (!client || !signer) {
    state.SkipWithError("no chain client or signer");
  } else {
    chain::NonceSequence nonces(io.get_executor());
    // A heartbeat changes nothing in the world, so every one succeeds.
    const chain::RuntimeCall call{"Action", "submit_heartbeat", {scale::Value::uint(7)}};
    std::atomic<int> failed{0};
    for (auto _ : state) {
      std::vector<std::future<void>> done;
      for (int i = 0; i < in_flight; ++i) {
        done.push_back(asio::co_spawn(io, submit_one(*client, &*signer, &nonces, call, &failed), asio::use_future));
      }
      for (auto& f : done) f.get();
    }
    state.SetItemsProcessed(state.iterations() * in_flight);
    state.counters["failed"] = failed.load();
  }
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
}
BENCHMARK(Submissions)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
