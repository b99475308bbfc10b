#pragma once
// Brings the chain side up once at start-up: the specification, the runtime
// flavour, the transport and chain client, the signer, the message watcher,
// and the wait for a first finalized block.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "chain/chain_client.hpp"
#include "chain/chain_spec.hpp"
#include "chain/light_client.hpp"
#include "chain/message_watcher.hpp"
#include "chain/relations.hpp"
#include "chain/signer.hpp"
#include "chain/fate_search.hpp"
#include "platform/async/blocking.hpp"
#include "platform/rpc/client.hpp"

namespace vorn::chain {

inline constexpr std::size_t kMessageCapacity = 256;

struct UpstreamChain {
  std::shared_ptr<ChainClient> client;
  std::shared_ptr<const UpstreamSigner> signer;
  // "0x" and 40 lower-case hex digits; none for a native signer the
  // frontier rules cannot derive.
  std::optional<std::string> evm_address;
  // The client's current block (the newest finalized block the node has announced).
  std::shared_ptr<std::atomic<std::uint64_t>> finalized_block;
  std::shared_ptr<MessageWindow> messages;
  // The running light client on its road; none with a WebSocket node.
  std::shared_ptr<EmbeddedLightClient> light_client;
  std::size_t message_capacity = kMessageCapacity;
  bool frontier = false;
  std::shared_ptr<RelationsCache> relations = std::make_shared<RelationsCache>();
  // One sequence for every transaction of the signer: actions and registrations.
  std::shared_ptr<NonceSequence> nonces;
  // Every transaction of the signer answered with its fate unknown.
  std::shared_ptr<FateFollowUp> follow_ups;
};

struct ConnectOptions {
  std::chrono::milliseconds websocket_wait{20'000};
  std::chrono::milliseconds light_client_wait{120'000};
  std::chrono::milliseconds poll{250};
  // The light-client bridge; found at its fixed places when none.
  std::optional<rpc::ChildCommand> bridge;
  // Where a WebSocket node's connection runs: its socket, the JSON-RPC
  // client's bookkeeping and the parsing of answers. The caller's executor
  // when none.
  std::optional<boost::asio::any_io_executor> node_executor;
};

boost::asio::awaitable<std::expected<UpstreamChain, Error>> connect_upstream_chain(const UpstreamConfig& config,
                                                                                   SpecDownloader download,
                                                                                   async::BlockingPool& pool,
                                                                                   ConnectOptions options = {});

// The JSON-RPC client of a first connection to a WebSocket node; a
// replacement connection keeps its options.
std::shared_ptr<rpc::Client> node_rpc_client(std::unique_ptr<rpc::Transport> transport);

// The flavour whose accounts the chain's metadata declares: 20-byte
// accounts are frontier, 32-byte ones native; none when System.Account's key
// is neither.
std::optional<RuntimeKind> metadata_flavour(const metadata::Metadata& metadata);

// The first non-zero value of the cell, read at once and then every `poll`;
// none once `deadline` has passed.
boost::asio::awaitable<std::optional<std::uint64_t>> wait_first_finalized_block(
    std::shared_ptr<std::atomic<std::uint64_t>> cell, std::chrono::milliseconds poll,
    std::chrono::steady_clock::time_point deadline);

}  // namespace vorn::chain
