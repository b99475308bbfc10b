// The gateway's own work per storage key in one state_queryStorageAt
// exchange (not a test): the request's text, the answer's parse, the hex of
// every key and value, the answers put in the keys' order. The node is a
// loopback transport that answers at once with a text made beforehand, so
// what is timed is the client's side alone.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "chain/chain_backend.hpp"
#include "platform/crypto/hex.hpp"

namespace {

using namespace vorn;
namespace asio = boost::asio;

const std::string kBlock = "0x" + std::string(64, 'b');

class CannedNode final : public rpc::Transport {
 public:
  CannedNode(asio::io_context& io, std::string methods, std::string storage)
      : io_(io), methods_(std::move(methods)), storage_(std::move(storage)) {}
  asio::any_io_executor executor() const override { return io_.get_executor(); }
  void start(OnMessage m, OnClosed c) override {
    deliver_ = std::move(m);
    closed_ = std::move(c);
  }
  void send(std::string message) override {
    // The id is the first number after "id": in the client's text.
    const std::size_t at = message.find("\"id\":") + 5;
    const std::string id = message.substr(at, message.find_first_of(",}", at) - at);
    const std::string& result = message.find("rpc_methods") != std::string::npos ? methods_ : storage_;
    asio::post(io_, [this, text = R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}"]() mutable {
      deliver_(std::move(text));
    });
  }
  void close() override {}

 private:
  asio::io_context& io_;
  std::string methods_, storage_;
  OnMessage deliver_;
  OnClosed closed_;
};

// `n` keys of 48 bytes, two in three with a value of 80 bytes, the others none.
std::vector<scale::Bytes> keys_of(std::size_t n) {
  std::vector<scale::Bytes> keys;
  for (std::size_t i = 0; i < n; ++i) {
    scale::Bytes k(48, 0x26);
    for (std::size_t b = 0; b < 8; ++b) k[40 + b] = static_cast<std::uint8_t>(i >> (8 * b));
    keys.push_back(std::move(k));
  }
  return keys;
}

std::string answer_of(const std::vector<scale::Bytes>& keys) {
  std::string changes;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!changes.empty()) changes += ",";
    changes += "[\"0x" + crypto::to_hex(keys[i]) + "\",";
    changes += i % 3 == 2 ? std::string("null") : "\"0x" + crypto::to_hex(scale::Bytes(80, static_cast<std::uint8_t>(i))) + "\"";
    changes += "]";
  }
  return R"([{"block":")" + kBlock + R"(","changes":[)" + changes + "]}]";
}

void StorageMany(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const std::vector<scale::Bytes> keys = keys_of(n);
  asio::io_context io;
  auto client = std::make_shared<rpc::Client>(
      std::make_unique<CannedNode>(io, R"({"methods":["state_queryStorageAt"]})", answer_of(keys)));
  auto backend = chain::legacy_rpc_backend(client);
  auto once = [&]() {
    bool ok = false;
    auto task = [&]() -> asio::awaitable<void> {
      auto got = co_await backend->storage_many(keys, kBlock);
      ok = got && got->size() == n;
    };
    asio::co_spawn(io, task(), asio::detached);
    io.restart();
    io.run();
    return ok;
  };
  if (!once()) state.SkipWithError("the exchange failed");
  for (auto _ : state) benchmark::DoNotOptimize(once());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(StorageMany)->Arg(89)->Arg(300)->Unit(benchmark::kMicrosecond);

}  // namespace
