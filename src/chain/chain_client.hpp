#pragma once
// The chain client of the connected chain: anchored views of finalized
// blocks with the metadata in force there (cached by spec version), storage
// by pallet and item, constants, block events, and the finalized blocks one
// by one with the gaps of the node's announcements filled.
//
// The client alone owns the current block: the newest finalized block the
// node has announced. Its follower (started by `follow`) moves it with every
// head of the node's finalized-head stream, asks the node when that stream
// goes quiet, and subscribes again when the stream ends or stalls. Nothing a
// consumer does (the message watcher lagging or retrying) holds it back;
// only our own finalized transactions move it besides (`note_finalized`).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "chain/block_read_cache.hpp"
#include "chain/chain_backend.hpp"
#include "chain/events.hpp"
#include "chain/runtime_kind.hpp"
#include "chain/storage_access.hpp"
#include "platform/async/async_mutex.hpp"
#include "platform/metadata/metadata.hpp"
#include "platform/scale/value.hpp"

namespace vorn::chain {

struct AnchoredView {
  BlockRef block;
  std::uint32_t spec_version = 0;
  std::shared_ptr<const metadata::Metadata> metadata;
  std::uint32_t transaction_version = 0;
  // The bound of the read this view was anchored for: its storage reads
  // wait for the link's next attempt until then only.
  WaitsUntil waits = {};
};

// The reads of one answer (a snapshot, a cell) wait for the link's next
// attempt this long in all, from their start.
inline constexpr std::chrono::milliseconds kReadWaits{2'000};
inline WaitsUntil read_waits() { return std::chrono::steady_clock::now() + kReadWaits; }
// The snapshots a submission reads, before and after it, wait longer: on a
// node that rations its answers they meet every reader's for the next
// connection, and losing that race fails the submission or hides its verdict.
inline constexpr std::chrono::milliseconds kSubmissionReadWaits{10'000};
inline WaitsUntil submission_read_waits() { return std::chrono::steady_clock::now() + kSubmissionReadWaits; }

struct StorageQuery {
  std::string_view pallet;
  std::string_view item;
  std::vector<scale::Value> keys;
};

struct FollowOptions {
  // With no announcement for about twice the chain's usual interval between
  // finalized heads, and never less than this, the node is asked for its
  // head (see ChainPace).
  std::chrono::milliseconds quiet{5'000};
  // A newer finalized block than the stream announced (the node's head, or
  // one of our transactions) that the stream still has not announced after
  // this long means the stream stalled.
  std::chrono::milliseconds grace{1'000};
  // While the streams keep stalling, the stall is logged no more often.
  std::chrono::milliseconds stall_warn_every{60'000};
  // Pauses between subscriptions the node refuses or leaves empty, and
  // between reads of a runtime whose metadata could not be read: the first,
  // doubling up to the last. A link that is down is the link's to pace: the
  // follower subscribes again the moment it is back.
  std::chrono::milliseconds first_pause{1'000};
  std::chrono::milliseconds max_pause{30'000};
};

class ChainClient;

// Why reads fail on a connection that has not shown it serves the chain we
// follow (its genesis could not be asked, and it does not hold our current
// block), and that failure among `e` and its causes (null when it was not).
inline constexpr std::string_view kUntoldChain = "the chain the node serves cannot be told";
const Error* untold_chain(const Error& e);

// Whether `e` (or a cause of it) got no word from the node: the link down, a
// connection that ended before its answer, or a request past its bound.
bool no_word(const Error& e);

// Every finalized block after the last one delivered, in order: when the
// anchor moves from 10 to 13, 11 and 12 come first. A gap wider than kMaxFill
// delivers only its newest kMaxFill blocks. When the node's chain is
// replaced (a node started again from genesis), delivery goes on from the
// new chain's head.
class FinalizedBlocks {
 public:
  static constexpr std::uint64_t kMaxFill = 4096;

  FinalizedBlocks(std::shared_ptr<ChainClient> client, std::optional<std::uint64_t> after, std::uint64_t chain)
      : client_(std::move(client)), last_(after), chain_(chain) {}

  Async<BlockRef> next();
  // The chain generation of the blocks delivered.
  std::uint64_t chain() const { return chain_; }

 private:
  std::shared_ptr<ChainClient> client_;
  std::optional<std::uint64_t> last_;
  std::uint64_t chain_;
  BlockRef head_;
  std::deque<std::uint64_t> todo_;
};

class ChainClient : public std::enable_shared_from_this<ChainClient> {
 public:
  ChainClient(std::shared_ptr<ChainBackend> backend, RuntimeKind kind, ReadCacheBounds reads = {})
      : backend_(std::move(backend)), kind_(kind), reads_(reads) {}

  // Creates the client and loads the metadata of the newest finalized block;
  // fails when the node cannot give it. `reads` bounds the values kept per
  // finalized block (`ReadCacheBounds::none()` keeps none).
  static Async<std::shared_ptr<ChainClient>> create(std::shared_ptr<ChainBackend> backend, RuntimeKind kind,
                                                    ReadCacheBounds reads = {});

  RuntimeKind kind() const { return kind_; }
  bool frontier() const { return kind_ == RuntimeKind::Frontier; }
  ChainBackend& backend() const { return *backend_; }

  // Starts the follower on `executor`; call once.
  void follow(const boost::asio::any_io_executor& executor, FollowOptions options = {});

  // The current block's number, 0 before the first; the cell is shared with
  // whoever waits on it and written by this client only.
  std::uint64_t current_block() const { return current_->load(); }
  std::shared_ptr<std::atomic<std::uint64_t>> current_block_cell() const { return current_; }
  // Counts the times the node's chain was found replaced.
  std::uint64_t chain_generation() const;

  // The current block; before the follower has one, the node's finalized
  // head, and so too when the node has not confirmed the current block on
  // this connection within kLinkSilence (a link that stopped answering
  // serves no old block as current). Fails while the newest announced block
  // runs a runtime whose metadata cannot be read, so nothing reads or signs
  // by an older one. The view carries `waits` for the reads made with it.
  Async<AnchoredView> anchor(WaitsUntil waits = {});
  // At `block`: its runtime version is asked of the node unless the heads
  // the follower took tell it (see `known_version`).
  Async<AnchoredView> anchor_at(const BlockRef& block, WaitsUntil waits = {});
  // A block known to be finalized (one holding our own transaction): the
  // anchor moves to it when it is newer, so what we did shows in what we read
  // next; a stream that has not announced it soon is treated as stalled.
  // `on`: the backend connection its block was read on.
  void note_finalized(const AnchoredView& view, std::uint64_t on);

  // Storage at the view's block (a finalized one, as every view's): what was
  // read there before comes from the read cache, the rest from the node (and
  // is kept). The same answers as the backend's, in the order of the keys.
  // A hash computed from the block's header that the node knows no block at
  // is read again at the node's own hash of that block.
  Async<std::optional<Bytes>> storage(const AnchoredView& view, const Bytes& key);
  Async<std::vector<std::optional<Bytes>>> storage_many(const AnchoredView& view, std::span<const Bytes> keys);
  const BlockReadCache& read_cache() const { return reads_; }

  Async<std::optional<Bytes>> fetch(const AnchoredView& view, std::string_view pallet, std::string_view item,
                                    std::span<const scale::Value> keys);
  // All keys at the one block, in one exchange where the node allows it.
  Async<std::vector<std::optional<Bytes>>> fetch_many(const AnchoredView& view, std::span<const StorageQuery> queries);
  // The fetched value or the entry's declared default, with its value type.
  Async<StorageValue> fetch_or_default(const AnchoredView& view, std::string_view pallet, std::string_view item,
                                       std::span<const scale::Value> keys);
  static Result<scale::ByteView> constant(const AnchoredView& view, std::string_view pallet, std::string_view name);

  // The raw System.Events value at the view's block (empty when absent).
  Async<Bytes> events_value(const AnchoredView& view);

  // The current blocks from the one after `after` (from the current one when
  // none), as the follower moves; needs `follow`.
  FinalizedBlocks finalized_blocks(std::optional<std::uint64_t> after);

  struct Head {
    BlockRef block;
    std::uint64_t chain = 0;  // the chain generation it belongs to
  };
  // The current block once it is past `after`, or at once when the chain
  // generation is no longer `chain`; fails once the client is closed.
  Async<Head> next_head(std::optional<std::uint64_t> after, std::uint64_t chain);

  // Ends the client for good (the gateway is stopping): the node connection
  // is closed with `why`, so every read, head stream and transaction watch
  // fails at once, the follower and the waits for a next head end, and
  // nothing connects again. Safe from any thread.
  void close(Error why);
  bool closed() const;

  // After a failed read: `pause` at most, less when the node's link comes
  // back, none once closed (see ChainBackend::pause_unless_back).
  boost::asio::awaitable<void> pause_unless_back(std::chrono::milliseconds pause) {
    return backend_->pause_unless_back(pause);
  }

  // The hash of block 0 of the chain the node serves: asked again on every
  // new connection, since a node started again may serve another chain.
  Async<std::string> genesis_hash();

  struct GenesisTurn {
    std::string from, to;
  };
  // The node's turn to another genesis since the last call, if any (from
  // the first genesis left to the newest): the message watcher names it
  // once it knows whether it follows that chain on from where it left it.
  std::optional<GenesisTurn> take_genesis_turn();

  // The hash of finalized block `number` of chain generation `chain`, when
  // the client made it current or the follower passed over it.
  std::optional<std::string> known_hash(std::uint64_t number, std::uint64_t chain) const;

  // How many times metadata was fetched from the node (for tests).
  std::size_t metadata_fetches() const { return metadata_fetches_.load(); }

  // `block` with the node's own hash when the one it carries was computed
  // from its header and the node has since named another.
  BlockRef resolved(const BlockRef& block) const;

  // Whether the node's block hashes are those of its headers (BLAKE2b-256 of
  // the SCALE header, see Header::hash): unknown until a head is checked;
  // then held across connections until the node shows otherwise (it knows
  // no block at a hash computed so, or a header names its parent by another
  // hash), and forgotten with its chain.
  enum class HeaderHashes { Unchecked, Theirs, NotTheirs };
  HeaderHashes header_hashes() const;

 private:
  class Follower;
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // The node's answer for `keys` at the view's block, kept in the cache; a
  // read of the same keys there begun while one is under way waits for its
  // answer instead of asking again.
  Async<std::vector<std::optional<Bytes>>> read_shared(const AnchoredView& view, std::span<const Bytes> keys,
                                                      std::uint64_t generation);
  // Storage at the view's hash as it is, the cache and shared reads included.
  Async<std::optional<Bytes>> storage_once(const AnchoredView& view, const Bytes& key);
  Async<std::vector<std::optional<Bytes>>> storage_many_once(const AnchoredView& view, std::span<const Bytes> keys);
  Async<std::shared_ptr<const metadata::Metadata>> metadata_for(const std::string& at, std::uint32_t spec_version,
                                                                WaitsUntil waits = {});
  // The node has just vouched for the current block on connection `on`.
  void confirmed(std::uint64_t on);
  // The current block as the node has lately confirmed it, on this
  // connection or, once this one has shown it serves the same chain, on an
  // earlier one; none when it has not. Under `mutex_`.
  std::optional<AnchoredView> confirmed_view(WaitsUntil waits) const;
  // Makes `view` current when it is newer (or, with `replace`, whatever it
  // is), as the node vouched for it on connection `on`, and wakes the
  // waiters; `computed`: its hash is its header's, not the node's word.
  // Under no lock.
  void set_current(const AnchoredView& view, std::uint64_t on, bool replace = false, bool computed = false);

  // How a finalized head of the node stands to the current block.
  enum class Standing {
    Late,      // a late word about the chain we follow (or the node cannot say)
    Newer,     // the next current block of the chain we follow
    Replaces,  // of a chain that replaces the one we follow
    Untold,    // of a chain this connection has not shown to be ours
  };
  // How `head` stands to `latest`; `parent`: its parent's hash, where its
  // header told it. `*vouched` says, with Late, whether the node showed it
  // holds `latest` (a look-up that failed shows nothing). With Untold, reads
  // on this connection fail with why (see `untold_`) until it shows its chain.
  boost::asio::awaitable<Standing> replacing(const std::optional<AnchoredView>& latest, const BlockRef& head,
                                             bool* vouched, WaitsUntil waits = {}, const std::string& parent = {});
  // Whether connection `on` has shown the chain it serves: by its genesis,
  // or by holding the current block. Under `mutex_`.
  bool shown_on(std::uint64_t on) const;
  // Connection `on` holds the current block. Under no lock.
  void held(std::uint64_t on);
  // Connection `on` cannot be told to serve our chain: its genesis failed
  // to answer (`cause`), and `besides` what else it did not show.
  Standing untold(std::uint64_t on, const std::string& besides, Error cause);
  // Why connection `on` cannot be taken for the chain we follow, if it
  // cannot. Under `mutex_`.
  const Error* untold_on(std::uint64_t on) const;
  // The same, while a read is not to ask again. Under `mutex_`.
  const Error* untold_lately(std::uint64_t on) const;

  // The runtime version at `block`; a hash computed from its header that
  // the node does not know is replaced by the node's own (in `block`).
  Async<RuntimeVersion> version_at(BlockRef& block, WaitsUntil waits = {});
  // Whether `e` is the node's answer that it knows no such block.
  static bool unknown_block(const Error& e);
  // After the node knew no block at `block`'s hash: when that hash was
  // computed from its header, the node's own hash of that block (asked).
  boost::asio::awaitable<std::optional<BlockRef>> correct(const BlockRef& block, WaitsUntil waits = {});
  // The node named `node_hash` for `computed`, whose hash came from its
  // header: when they differ, hashes computed so no longer hold. Under no lock.
  void learned(const BlockRef& computed, const std::string& node_hash);
  // Under `mutex_`.
  void learned_locked(const BlockRef& computed, const std::string& node_hash);
  bool computed_locked(const BlockRef& block) const;
  // The view at the node's hash of its block, when that is known to differ.
  AnchoredView resolved_view(const AnchoredView& view) const;
  // The noted block beyond `announced`, once it was noted by `noted_by`.
  std::optional<std::uint64_t> hint_past(std::uint64_t announced, std::chrono::steady_clock::time_point noted_by);
  void drop_hint();
  struct GenesisCheck {
    bool asked = false;    // the node was asked on this call
    bool changed = false;  // and named another genesis than the one followed
  };
  // Asks the node for its genesis when this connection has not been asked
  // yet (nor failed to answer, unless `needed`), or always with `again`.
  // Another genesis than before drops what was read of the old chain and
  // leaves the current block to be replaced.
  boost::asio::awaitable<std::expected<GenesisCheck, Error>> check_genesis(bool again, bool needed = false,
                                                                          WaitsUntil waits = {});
  bool genesis_changed() const;
  // Under `mutex_`.
  void remember(const BlockRef& block, std::uint32_t spec_version, std::uint32_t transaction_version,
                bool computed = false);
  // The runtime version at `block` when it was current, or when it lies
  // between two blocks made current on this chain that run the same
  // version (spec versions only grow). Under `mutex_`.
  std::optional<RuntimeVersion> known_version(const BlockRef& block) const;

  std::shared_ptr<ChainBackend> backend_;
  RuntimeKind kind_;
  std::shared_ptr<std::atomic<std::uint64_t>> current_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::size_t> metadata_fetches_{0};
  // Written by this client only: the values of views it read, forgotten
  // with the chain they belong to (see `set_current`).
  BlockReadCache reads_;
  struct Flight {
    std::optional<std::expected<std::vector<std::optional<Bytes>>, Error>> answer;  // set before the waiters wake
    std::vector<std::shared_ptr<Signal>> waiters;
    bool landed = false;
  };
  std::mutex flights_mutex_;
  // By chain generation, block and keys.
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights_;

  mutable std::mutex mutex_;  // guards everything below
  std::map<std::uint32_t, std::shared_ptr<const metadata::Metadata>> metadata_by_spec_;
  std::unique_ptr<async::AsyncMutex> metadata_loading_;  // one fetch of metadata at a time
  std::unique_ptr<async::AsyncMutex> head_asking_;       // one reader asking the node's head at a time
  std::unique_ptr<async::AsyncMutex> genesis_asking_;    // one ask of the genesis hash at a time
  std::optional<AnchoredView> latest_;
  // The blocks made current on chain generation `chain_`, and the heads of
  // the stream the follower passed over (a burst) whose hash and version
  // it knew: the newest kKnownBlocks of them.
  struct Known {
    std::string hash;
    std::uint32_t spec_version = 0;
    std::uint32_t transaction_version = 0;
    bool computed = false;  // the header's hash, not the node's word
  };
  static constexpr std::size_t kKnownBlocks = 1024;
  std::map<std::uint64_t, Known> known_;
  std::uint64_t confirmed_on_ = 0;  // the backend connection that last vouched for `latest_`
  std::chrono::steady_clock::time_point confirmed_at_;  // and when
  std::uint64_t chain_ = 0;
  // Why the newest announced block cannot be anchored to: its runtime's
  // metadata is unreadable.
  std::optional<Error> unreadable_runtime_;
  // The newest block we know finalized beyond what the stream announced.
  std::optional<std::uint64_t> hinted_;
  std::chrono::steady_clock::time_point hinted_at_;
  std::vector<std::shared_ptr<Signal>> waiters_;
  // The genesis of the chain followed, and the connection that last named it.
  std::optional<std::string> genesis_;
  std::optional<std::uint64_t> genesis_on_;
  std::optional<std::uint64_t> genesis_asked_on_;  // answered or not, unless it met no connection
  // The node named another genesis: the current block is of a chain it no
  // longer serves until the node's head replaces it (see `set_current`).
  bool genesis_changed_ = false;
  // The connection that last showed it serves our chain by holding the
  // current block (its genesis shows it by `genesis_on_`).
  std::optional<std::uint64_t> held_on_;
  // The connection whose chain could not be told, and why.
  struct Untold {
    std::uint64_t on = 0;
    Error why;
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
  };
  // Reads fail at once this long after a connection's chain could not be
  // told; then one asks its genesis again.
  static constexpr std::chrono::milliseconds kRetell{2'000};
  std::optional<Untold> untold_;
  std::optional<Untold> genesis_failure_;  // the last genesis ask the node failed, on its connection
  HeaderHashes header_hashes_ = HeaderHashes::Unchecked;
  // Hashes computed from headers that the node named otherwise, by the
  // computed hash: the newest kCorrections of them.
  static constexpr std::size_t kCorrections = 64;
  std::map<std::string, BlockRef, std::less<>> corrections_;
  std::unique_ptr<async::AsyncMutex> correcting_;  // one look-up of a corrected hash at a time
  std::optional<GenesisTurn> genesis_turn_;  // not yet taken
  // Counts genesis changes; metadata fetched under an older count is not kept.
  std::uint64_t identity_ = 0;
  std::optional<Error> closed_;  // why close() ended the client
};

}  // namespace vorn::chain
