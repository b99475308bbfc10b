#include "chain/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log.hpp"
#include "platform/rpc/websocket.hpp"

namespace vorn::chain {

namespace asio = boost::asio;

asio::awaitable<std::optional<std::uint64_t>> wait_first_finalized_block(
    std::shared_ptr<std::atomic<std::uint64_t>> cell, std::chrono::milliseconds poll,
    std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    if (std::uint64_t n = cell->load(); n != 0) co_return n;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::nullopt;
    timer.expires_at(std::min(now + poll, deadline));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

namespace {

asio::awaitable<std::expected<std::shared_ptr<ChainClient>, Error>> websocket_client(const std::string& url,
                                                                                   RuntimeKind kind) {
  auto transport = co_await rpc::connect_websocket(url);
  if (!transport) co_return std::unexpected(transport.error());
  auto rpc_client = std::make_shared<rpc::Client>(std::move(*transport));
  Reconnect reconnect = [url]() { return rpc::connect_websocket(url); };
  auto backend = legacy_rpc_backend(std::move(rpc_client), std::move(reconnect));
  co_return co_await ChainClient::create(std::move(backend), kind);
}

}  // namespace

asio::awaitable<std::expected<UpstreamChain, Error>> connect_upstream_chain(const UpstreamConfig& config,
                                                                            SpecDownloader download,
                                                                            async::BlockingPool& pool,
                                                                            ConnectOptions options) {
  auto load = [&config, download = std::move(download)] { return load_chain_spec(config, download); };
  auto spec = co_await async::run_blocking(pool, std::move(load));
  if (!spec) co_return std::unexpected(spec.error());
  const bool frontier = is_frontier_runtime(config.runtime_mode, *spec);
  const RuntimeKind kind = runtime_kind(frontier);
  const bool websocket = config.chain_backend == settings::ChainBackendKind::Rpc;

  std::shared_ptr<ChainClient> client;
  if (websocket) {
    auto made = co_await websocket_client(config.ws_url, kind);
    if (!made) {
      co_return std::unexpected(made.error().context(std::string("connect ") + (frontier ? "frontier" : "native") +
                                                     " websocket client to " + config.ws_url));
    }
    client = std::move(*made);
  } else {
    if (!*spec) {
      co_return std::unexpected(Error(
          "the light-client connection needs a chain specification: set VORN_CHAIN_SPEC_PATH or "
          "VORN_CHAIN_SPEC_URL, or build with VORN_EMBED_MAINNET_DEFAULTS"));
    }
    std::string text = **spec;
    if (!config.bootnodes.empty()) {
      auto replaced = set_spec_boot_nodes(text, config.bootnodes);
      if (!replaced) co_return std::unexpected(Error("set light-client boot nodes: the chain specification is not a JSON object"));
      text = std::move(*replaced);
    }
    co_return std::unexpected(Error("start light client",
                                    Error("the embedded light client is not part of this build; use --chain-backend rpc")));
  }

  std::optional<std::string_view> uri, key;
  if (config.signer_uri) uri = *config.signer_uri;
  if (config.eth_private_key) key = *config.eth_private_key;
  auto signer = build_upstream_signer(kind, uri, key);
  if (!signer) co_return std::unexpected(signer.error());

  UpstreamChain chain;
  chain.client = client;
  chain.signer = std::make_shared<const UpstreamSigner>(std::move(*signer));
  chain.finalized_block = std::make_shared<std::atomic<std::uint64_t>>(0);
  chain.messages = std::make_shared<MessageWindow>(kMessageCapacity);
  chain.frontier = frontier;

  auto ex = co_await asio::this_coro::executor;
  spawn_message_watcher(ex, client, chain.finalized_block, chain.messages);

  const auto deadline =
      std::chrono::steady_clock::now() + (websocket ? options.websocket_wait : options.light_client_wait);
  auto at = co_await wait_first_finalized_block(chain.finalized_block, options.poll, deadline);
  if (!at) co_return std::unexpected(Error("wait for first finalized block"));
  log::info(log::kChain, "connected at finalized block " + std::to_string(*at));
  co_return chain;
}

}  // namespace vorn::chain
