#include "chain/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "chain/link_schedule.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/rpc/websocket.hpp"
#include "platform/http/url.hpp"

namespace vorn::chain {

namespace asio = boost::asio;

std::shared_ptr<rpc::Client> node_rpc_client(std::unique_ptr<rpc::Transport> transport) {
  // A slow answer fails its own request only; a connection that sends
  // nothing while asked is lost even if its pings are answered (a hung node
  // process, a proxy in front of a dead one). The head is what every node
  // answers at once.
  return std::make_shared<rpc::Client>(
      std::move(transport), rpc::ClientOptions{.silence_bound = kLinkSilence, .probe_method = "chain_getFinalizedHead"});
}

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

std::optional<RuntimeKind> metadata_flavour(const metadata::Metadata& metadata) {
  const metadata::Pallet* system = metadata.pallet("System");
  const metadata::StorageEntry* account = system != nullptr ? system->storage_entry("Account") : nullptr;
  if (account == nullptr || !account->is_map) return std::nullopt;
  // AccountId32 and AccountId20 are a composite around one byte array.
  const metadata::Type* type = metadata.types.get(account->key);
  for (int depth = 0; type != nullptr && depth < 8; ++depth) {
    const metadata::TypeDef& def = type->def;
    if (def.kind == metadata::TypeDef::Kind::Composite && def.fields.size() == 1) {
      type = metadata.types.get(def.fields.front().type);
      continue;
    }
    if (def.kind != metadata::TypeDef::Kind::Array) return std::nullopt;
    const metadata::Type* element = metadata.types.get(def.element);
    if (element == nullptr || element->def.kind != metadata::TypeDef::Kind::Primitive ||
        element->def.primitive != metadata::Primitive::U8) {
      return std::nullopt;
    }
    if (def.length == 20) return RuntimeKind::Frontier;
    if (def.length == 32) return RuntimeKind::Native;
    return std::nullopt;
  }
  return std::nullopt;
}

namespace {

// What a node that has just begun to serve needs to give its first
// finalized block: a first connection made late in the bound has this long
// after it was made, though the bound has passed.
constexpr std::chrono::milliseconds kFirstBlockRoom{2'000};

// The room kept for a last attempt at a node that may be getting ready,
// and the least time any attempt is given for its upgrade and first answer.
constexpr std::chrono::milliseconds kLastAttempt{3'000};

// How long an attempt made `left` before the end of start-up's wait may go
// without its upgrade and a first answer: the link's silence bound while
// room for a last attempt remains after it, else the time that leaves that
// room, and the last attempt what is left.
std::chrono::milliseconds attempt_bound(std::chrono::steady_clock::duration left) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left);
  if (ms >= kLinkSilence + kLastAttempt) return kLinkSilence;
  if (ms >= 2 * kLastAttempt) return ms - kLastAttempt;
  return std::max(ms, kLastAttempt);
}

// A failure a node getting ready gives, somewhere in the chain: refused,
// declined for now or unanswered on connecting, or a connection closed (or
// ended for its silence) before the client could be made over it.
bool getting_ready(const Error& e) {
  for (const Error* at = &e; at != nullptr; at = at->cause()) {
    if (rpc::not_serving_yet(*at) || rpc::connection_closed(*at)) return true;
  }
  return false;
}

// One attempt: a connection, and the chain client made over it, with
// `until` for the upgrade and the first answer.
asio::awaitable<std::expected<std::shared_ptr<ChainClient>, Error>> attempt_client(
    const std::string& url, RuntimeKind kind, std::optional<asio::any_io_executor> on,
    std::chrono::steady_clock::time_point until) {
  const auto bound = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  auto connect = rpc::connect_websocket(url, rpc::WebSocketOptions{.connect_timeout = bound}, on);
  auto transport = co_await std::move(connect);
  if (!transport) co_return std::unexpected(transport.error());
  auto rpc_client = node_rpc_client(std::move(*transport));
  rpc_client->answer_by(until);
  // A node that takes the connection but hangs its upgrade is a refusing
  // one: an attempt waits no longer than the link's silence bound.
  Reconnect reconnect = [url, on]() {
    return rpc::connect_websocket(url, rpc::WebSocketOptions{.connect_timeout = kLinkSilence}, on);
  };
  auto backend = legacy_rpc_backend(std::move(rpc_client), std::move(reconnect), http::url_for_log(url));
  auto made = co_await ChainClient::create(backend, kind);
  // Given up: its link must not go on connecting by itself.
  if (!made) backend->close(made.error());
  co_return made;
}

// The chain client over a node that may not serve yet (one started beside
// the gateway, or getting ready behind a live socket): tried again on the
// link's schedule after every failure such a node gives, and a last time at
// `last` wherever the schedule's pauses end; the last attempt's failure is
// the answer. What waiting cannot mend ends it at once.
asio::awaitable<std::expected<std::shared_ptr<ChainClient>, Error>> websocket_client(
    const std::string& url, RuntimeKind kind, std::optional<asio::any_io_executor> on,
    std::chrono::steady_clock::time_point last) {
  LinkSchedule schedule;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (bool told = false;; told = true) {
    schedule.spend();
    const auto now = std::chrono::steady_clock::now();
    auto attempt = attempt_client(url, kind, on, now + attempt_bound(last - now));
    auto made = co_await std::move(attempt);
    if (made || !getting_ready(made.error())) co_return made;
    const auto next = schedule.failed();
    if (std::chrono::steady_clock::now() >= last) co_return made;
    if (!told) {
      log::info(log::kChain, "the node at " + http::url_for_log(url) + " does not serve yet; trying again",
                {{"reason", made.error().chain()}});
    }
    timer.expires_at(std::min(next, last));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The chain client over the light client. smoldot answers the chain's
// genesis hash at once, peers or not, so that request proves the channel;
// the runtime metadata is loaded with the first finalized block, which may
// be long in coming without peers.
asio::awaitable<std::expected<std::shared_ptr<ChainClient>, Error>> light_chain_client(EmbeddedLightClient& light,
                                                                                     RuntimeKind kind) {
  // The light client answers some requests only once it has peers, and one
  // may hold the next: its silence is no sign of a lost link.
  auto rpc_client = std::make_shared<rpc::Client>(light.take_transport(), rpc::ClientOptions{});
  auto genesis = co_await rpc_client->request("chainSpec_v1_genesisHash", json::array(), std::chrono::seconds(20));
  if (!genesis) co_return std::unexpected(genesis.error().context("chainSpec_v1_genesisHash"));
  log::info(rpc::kLightClientTarget, "light client answering",
            {{"genesis_hash", genesis->is_string() ? genesis->as_string() : json::to_compact(*genesis)}});
  auto backend = legacy_rpc_backend(std::move(rpc_client), light.reconnect(), "the light client");
  co_return std::make_shared<ChainClient>(std::move(backend), kind);
}

// A bridge that dies closes its pipes a moment before its exit is reaped:
// give the reaper that moment so start-up names how the bridge ended.
asio::awaitable<std::optional<rpc::ChildExit>> bridge_end(const EmbeddedLightClient& light,
                                                          std::chrono::milliseconds poll,
                                                          std::chrono::milliseconds within) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (auto ended = light.ended_before_serving()) co_return ended;
    if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    timer.expires_after(poll);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Error bridge_ended(const rpc::ChildExit& ended) {
  return Error("the light-client bridge ended during start-up (" + ended.describe() + ")");
}

}  // namespace

asio::awaitable<std::expected<UpstreamChain, Error>> connect_upstream_chain(const UpstreamConfig& config,
                                                                            SpecDownloader download,
                                                                            async::BlockingPool& pool,
                                                                            ConnectOptions options) {
  // The signer's EVM address follows the frontier rules in both flavours,
  // and is derived before the specification is read: a signer those rules
  // refuse is named first when the mode says frontier, and so is a bad
  // Ethereum key, given for that address. A native signer they cannot take
  // (a soft junction) simply has no address.
  std::optional<std::string_view> uri, key;
  if (config.signer_uri) uri = *config.signer_uri;
  if (config.eth_private_key) key = *config.eth_private_key;
  std::optional<std::string> evm_address;
  if (uri || key) {
    auto pair = build_frontier_signer(uri, key);
    if (pair) {
      evm_address = evm_address_of(pair->public_key);
    } else if (key || config.runtime_mode == settings::RuntimeMode::Frontier) {
      co_return std::unexpected(std::move(pair.error()));
    }
  }

  auto load = [&config, download = std::move(download)] { return load_chain_spec(config, download); };
  auto spec = co_await async::run_blocking(pool, std::move(load));
  if (!spec) co_return std::unexpected(spec.error());
  const bool frontier = is_frontier_runtime(config.runtime_mode, *spec);
  const RuntimeKind kind = runtime_kind(frontier);
  const bool websocket = config.chain_backend == settings::ChainBackendKind::Rpc;

  // The signer is checked by its own flavour's rules before anything is dialled.
  auto signer = build_upstream_signer(kind, uri, key);
  if (!signer) co_return std::unexpected(signer.error());

  std::shared_ptr<ChainClient> client;
  std::shared_ptr<EmbeddedLightClient> light;
  // On every failure after this point the bridge is ended at once, though
  // the message watcher may keep its client.
  struct StopOnFailure {
    std::shared_ptr<EmbeddedLightClient>* light;
    bool armed = true;
    ~StopOnFailure() {
      if (armed && *light) (*light)->stop();
    }
  } stop_on_failure{&light};
  std::optional<std::chrono::steady_clock::time_point> first_block_by;
  if (websocket) {
    log::info(log::kChain, "connecting to " + http::url_for_log(config.ws_url) + " and loading its runtime metadata",
              {{"flavour", frontier ? "frontier" : "native"}});
    // A node started beside the gateway has one bound to serve and give its
    // first finalized block; one that came in its last moment has a moment
    // more for that block.
    first_block_by = std::chrono::steady_clock::now() + options.websocket_wait;
    auto connect = websocket_client(config.ws_url, kind, options.node_executor, *first_block_by);
    auto made = co_await std::move(connect);
    if (!made) {
      co_return std::unexpected(made.error().context(std::string("connect ") + (frontier ? "frontier" : "native") +
                                                     " websocket client to " + http::url_for_log(config.ws_url)));
    }
    client = std::move(*made);
    first_block_by = std::max(*first_block_by, std::chrono::steady_clock::now() + kFirstBlockRoom);
  } else {
    if (!*spec) {
      co_return std::unexpected(Error(
          "the light-client connection needs a chain specification: set VORN_CHAIN_SPEC_PATH or "
          "VORN_CHAIN_SPEC_URL, or build with VORN_EMBED_MAINNET_DEFAULTS"));
    }
    std::string text = **spec;
    for (const std::string& b : config.bootnodes) {
      if (!dialable_boot_node(b)) {
        log::warn(rpc::kLightClientTarget, "the light client skips a boot node without /p2p/<peer id>",
                  {{"boot_node", b}});
      }
    }
    if (!config.bootnodes.empty()) {
      auto replaced = set_spec_boot_nodes(text, config.bootnodes);
      if (!replaced) co_return std::unexpected(Error("set light-client boot nodes: the chain specification is not a JSON object"));
      text = std::move(*replaced);
    }
    auto bridge = options.bridge ? std::expected<rpc::ChildCommand, Error>(*options.bridge)
                                 : rpc::find_light_client_bridge();
    if (!bridge) co_return std::unexpected(Error("start light client: " + bridge.error().chain()));
    log::info(rpc::kLightClientTarget, "starting the light client");
    auto started = co_await EmbeddedLightClient::start(std::move(text), std::move(*bridge));
    if (!started) co_return std::unexpected(Error("start light client: " + started.error().chain()));
    light = std::move(*started);
    auto made = co_await light_chain_client(*light, kind);
    if (!made) {
      if (auto ended = co_await bridge_end(*light, std::chrono::milliseconds(20), std::chrono::seconds(2))) {
        co_return std::unexpected(bridge_ended(*ended));
      }
      co_return std::unexpected(Error(std::string("create ") + (frontier ? "frontier" : "native") +
                                      " chain client over the light client: " + made.error().chain()));
    }
    client = std::move(*made);
  }

  UpstreamChain chain;
  chain.client = client;
  chain.signer = std::make_shared<const UpstreamSigner>(std::move(*signer));
  chain.evm_address = std::move(evm_address);
  chain.finalized_block = client->current_block_cell();
  chain.messages = std::make_shared<MessageWindow>(kMessageCapacity);
  chain.frontier = frontier;
  chain.light_client = light;

  auto ex = co_await asio::this_coro::executor;
  chain.nonces = std::make_shared<NonceSequence>(ex);
  chain.follow_ups = std::make_shared<FateFollowUp>(client, ex);
  client->follow(ex);
  spawn_message_watcher(ex, client, chain.messages);

  const auto bound = websocket ? options.websocket_wait : options.light_client_wait;
  log::info(log::kChain, fmt::format("waiting up to {} s for a first finalized block from {}",
                                     (bound.count() + 999) / 1000,
                                     websocket ? http::url_for_log(config.ws_url) : "the light client"));
  const auto deadline = first_block_by.value_or(std::chrono::steady_clock::now() + bound);
  std::optional<std::uint64_t> at;
  for (;;) {
    // Short rounds, so that a bridge that ends is seen within one poll.
    const auto round = light ? std::min(deadline, std::chrono::steady_clock::now() + options.poll) : deadline;
    at = co_await wait_first_finalized_block(chain.finalized_block, options.poll, round);
    if (at) break;
    if (light) {
      if (auto ended = light->ended_before_serving()) co_return std::unexpected(bridge_ended(*ended));
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(Error("wait for first finalized block"));
  }
  if (light) light->set_serving();
  stop_on_failure.armed = false;
  log::info(log::kChain, "connected at finalized block " + std::to_string(*at));
  co_return chain;
}

}  // namespace vorn::chain
