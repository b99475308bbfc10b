#pragma once
// What the gateway needs of a chain node, one method per question, with the
// legacy JSON-RPC methods (served by full nodes, the light client and the
// local runtime runner alike) as the first implementation.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chain/header.hpp"
#include "chain/runtime_version.hpp"
#include "platform/error.hpp"
#include "platform/rpc/client.hpp"
#include "platform/scale/scale.hpp"

namespace vorn::chain {

using scale::Bytes;
template <class T>
using Async = boost::asio::awaitable<std::expected<T, Error>>;

struct BlockRef {
  std::string hash;  // "0x" and 64 lower-case hex digits, as the node writes it
  std::uint64_t number = 0;
  bool operator==(const BlockRef&) const = default;
};

// The node's best block as its header gives it: its number and its
// parent's hash (a header does not carry its own).
struct BestHeader {
  std::uint64_t number = 0;
  std::string parent_hash;  // as BlockRef::hash
};

// A block as the node gives it by its hash: its header's number and parent,
// and its extrinsics, each as its encoded bytes.
struct BlockBody {
  std::uint64_t number = 0;
  std::string parent_hash;  // as BlockRef::hash
  std::vector<Bytes> extrinsics;
};

// A WebSocket node's connection that sends nothing this long while requests
// wait on it is lost, whatever its pings do; the node's finalized head is
// asked with this bound, and a current block the node has not confirmed for
// this long is not served as current.
inline constexpr std::chrono::milliseconds kLinkSilence{10'000};

// Until when the requests of one caller (the reads of one answer) may wait,
// together, for the link's next attempt when they meet it down; past it they
// fail at once with the cause. None: each request waits for the next attempt.
using WaitsUntil = std::optional<std::chrono::steady_clock::time_point>;

// New finalized headers as the node announces them: numbers may jump. Beside
// them, where the node streams it, the runtime version of its best block.
class HeadStream {
 public:
  explicit HeadStream(rpc::Subscription heads, std::optional<rpc::Subscription> versions = std::nullopt)
      : sub_(std::move(heads)), versions_(std::move(versions)) {}
  // The next announced header, or none once `deadline` has passed without one.
  Async<std::optional<Header>> next_until(std::chrono::steady_clock::time_point deadline);
  // The newest version the node streamed before the headers given so far
  // (the version notifications are read before each header is), if any
  // since the last call.
  std::optional<RuntimeVersion> take_version() { return std::exchange(version_, std::nullopt); }

 private:
  rpc::Subscription sub_;
  std::optional<rpc::Subscription> versions_;
  std::optional<RuntimeVersion> version_;
};

// Why a submission has no status watch. Only the node's error answer, or a
// request that met a closed connection before it was written, says that the
// node does not hold it; after a lost answer it may well have taken it.
struct WatchFailure {
  Error error;
  bool may_hold = true;
};

class ChainBackend {
 public:
  virtual ~ChainBackend() = default;

  // When the node's head is `current` (by its hash), its number is not asked.
  virtual Async<BlockRef> finalized_head(WaitsUntil waits = {}, const BlockRef* current = nullptr) = 0;
  // None when the node knows no block of that number.
  virtual Async<std::optional<std::string>> block_hash(std::uint64_t number, WaitsUntil waits = {}) = 0;
  // The number of the block with that hash; fails for a block the node does not know.
  virtual Async<std::uint64_t> block_number(const std::string& hash) = 0;
  // The header of the node's best block, finalized or not.
  virtual Async<BestHeader> best_header() = 0;
  virtual Async<RuntimeVersion> runtime_version(const std::string& at, WaitsUntil waits = {}) = 0;
  // The chain's name as the node gives it (system_chain).
  virtual Async<std::string> chain_name() = 0;
  // The prefixed metadata bytes ("meta", version, body).
  virtual Async<Bytes> metadata(const std::string& at, WaitsUntil waits = {}) = 0;
  virtual Async<std::optional<Bytes>> storage(const Bytes& key, const std::string& at, WaitsUntil waits = {}) = 0;
  // One answer per key, in the order of the keys.
  virtual Async<std::vector<std::optional<Bytes>>> storage_many(std::span<const Bytes> keys, const std::string& at,
                                                                WaitsUntil waits = {}) = 0;
  // At the block with hash `at`, or at the node's best block when `at` is empty.
  virtual Async<Bytes> runtime_call(std::string_view method, const Bytes& args, const std::string& at) = 0;
  // The next nonce of an account (its text as the node takes it), counting
  // its transactions in unfinalized blocks and in the pool; none when the
  // node does not list the method.
  virtual Async<std::optional<std::uint64_t>> account_next_index(const std::string& account) = 0;
  // Changes whenever requests start going to a new connection: what a node
  // told us of its pool holds for that connection only.
  virtual std::uint64_t connection() const = 0;
  // The block's extrinsics, each as its encoded bytes; none when the node
  // knows no such block.
  virtual Async<std::optional<std::vector<Bytes>>> block_body(const std::string& at) = 0;
  // The same with its header's number and parent (one request).
  virtual Async<std::optional<BlockBody>> block(const std::string& at) = 0;
  virtual Async<HeadStream> subscribe_finalized_heads() = 0;
  // Status notifications of one submitted extrinsic, as the node words them.
  virtual boost::asio::awaitable<std::expected<rpc::Subscription, WatchFailure>> submit_and_watch(
      const Bytes& extrinsic) = 0;
  // Waits `pause` at most: less when the link comes back from a loss, and
  // not at all once closed. What rides the link (the head subscription, the
  // watcher, the transaction follow-ups) pauses here after a failure, so it
  // resumes the moment the node is back instead of on a pause of its own.
  virtual boost::asio::awaitable<void> pause_unless_back(std::chrono::milliseconds pause) = 0;
  // Ends the node connection for good: what waits on it (requests, head
  // streams, transaction watches) fails at once with a closed-connection
  // error carrying `why`, as does everything asked later; nothing connects
  // again. Safe from any thread.
  virtual void close(Error why) = 0;
};

// Opens a new transport to the same node.
using Reconnect = std::function<boost::asio::awaitable<std::expected<std::unique_ptr<rpc::Transport>, Error>>()>;

// Over `client`; once its transport has closed, the next request connects
// anew through `reconnect` (when given) instead of failing for good, with a
// WARN naming `node` and why the old connection ended.
std::shared_ptr<ChainBackend> legacy_rpc_backend(std::shared_ptr<rpc::Client> client, Reconnect reconnect = {},
                                                 std::string node = {});

// The failure of a request that met no live connection to the node, the
// link being down and not yet made again ("the node at ... is unreachable"
// over why, of a node that refuses or fails to connect; "the node at ...
// closed its connection; waiting for the next one" of a node that served and
// ended it; "the node at ... is silent" of one whose connection was ended
// for answering no request), among `e` and its causes; null when the link
// was not the cause.
const Error* link_failure(const Error& e);

// "0x" and lower-case hex; the parser takes either case, with or without 0x.
std::string to_hex(scale::ByteView bytes);
std::expected<Bytes, Error> from_hex(std::string_view text);

}  // namespace vorn::chain
