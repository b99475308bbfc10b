/*
 * Serves reads of chain state anchored at finalized blocks, sharing metadata, head checks and
 * storage answers among concurrent readers. anchor hands out the current view, or asks the node
 * when that view is not freshly confirmed. set_current publishes a new head and wakes next_head,
 * from which FinalizedBlocks fills in the numbers between heads. Storage reads go through the
 * cache and, for several keys, through read_shared to the backend. mutex_ guards the chain state
 * and flights_mutex_ the shared reads; both are released before a coroutine suspends. chain_
 * counts chain replacements, and a storage answer is cached under the count taken before its
 * request.
 */
#include "chain/chain_client.hpp"

#include <algorithm>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/wake.hpp"
#include "platform/log.hpp"
#include "platform/metadata/storage.hpp"

namespace vorn::chain {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

Async<BlockRef> FinalizedBlocks::next() {
  for (;;) {
    if (!todo_.empty()) {
      const std::uint64_t n = todo_.front();
      std::string hash;
      if (n == head_.number) {
        hash = head_.hash;
      } else if (auto known = client_->known_hash(n, chain_)) {
        hash = std::move(*known);
      } else {
        auto got = co_await client_->backend().block_hash(n);
        if (!got) co_return std::unexpected(got.error().context("block hash of finalized block " + std::to_string(n)));
        if (!*got) co_return std::unexpected(Error("the node knows no finalized block " + std::to_string(n)));
        hash = std::move(**got);
      }
      // The number leaves the queue once its hash is in hand, so after a failed request the next
      // call tries the same block again.
      todo_.pop_front();
      last_ = n;
      co_return BlockRef{std::move(hash), n};
    }
    auto next = co_await client_->next_head(last_, chain_);
    if (!next) co_return std::unexpected(next.error());
    ChainClient::Head head = std::move(*next);
    // The old chain's last number means nothing on the new one: counting restarts at the new head,
    // with no blocks below it filled in.
    if (head.chain != chain_) {
      chain_ = head.chain;
      last_.reset();
    }
    const std::uint64_t n = head.block.number;
    if (last_ && n <= *last_) continue;
    std::uint64_t from = last_ ? *last_ + 1 : n;
    // Both ends count: after block 7, head 10 queues 8, 9 and 10. When the gap holds more than
    // kMaxFill numbers, the newest kMaxFill are queued and the older ones are left out.
    if (n - from >= kMaxFill) from = n - kMaxFill + 1;
    for (std::uint64_t k = from; k <= n; ++k) todo_.push_back(k);
    head_ = std::move(head.block);
  }
}

// Reading a head and its metadata here makes creation fail early on a node that cannot serve them.
// The view is then dropped and does not become latest_; what remains for later reads is the
// decoded metadata, kept by spec version.
Async<std::shared_ptr<ChainClient>> ChainClient::create(std::shared_ptr<ChainBackend> backend, RuntimeKind kind,
                                                       ReadCacheBounds reads) {
  auto client = std::make_shared<ChainClient>(std::move(backend), kind, reads);
  auto head = co_await client->backend_->finalized_head();
  if (!head) co_return std::unexpected(head.error().context("read the finalized head"));
  auto view = co_await client->anchor_at(*head);
  if (!view) co_return std::unexpected(view.error().context("load the runtime metadata"));
  co_return client;
}

std::uint64_t ChainClient::chain_generation() const {
  std::lock_guard lock(mutex_);
  return chain_;
}

// Looks in metadata_by_spec_ before and after waiting for the loading mutex, since the holder may
// have fetched this very version meanwhile. The identity noted at the start decides at the end
// whether the result may be shared.
Async<std::shared_ptr<const metadata::Metadata>> ChainClient::metadata_for(const std::string& at,
                                                                          std::uint32_t spec_version,
                                                                          WaitsUntil waits) {
  async::AsyncMutex* loading = nullptr;
  std::uint64_t identity = 0;
  {
    std::lock_guard lock(mutex_);
    identity = identity_;
    if (auto it = metadata_by_spec_.find(spec_version); it != metadata_by_spec_.end()) co_return it->second;
    // Awaiting this_coro::executor completes without suspending, so mutex_ is not held across a
    // suspension here.
    if (!metadata_loading_) metadata_loading_ = std::make_unique<async::AsyncMutex>(co_await asio::this_coro::executor);
    loading = metadata_loading_.get();
  }
  // One fetch at a time, so that the follower and a reader meeting a new
  // runtime together fetch its metadata once; a read whose bound passes
  // meanwhile asks for itself.
  auto guard = co_await loading->lock_until(waits);
  {
    std::lock_guard lock(mutex_);
    if (auto it = metadata_by_spec_.find(spec_version); it != metadata_by_spec_.end()) co_return it->second;
  }
  auto bytes = co_await backend_->metadata(at, waits);
  if (!bytes) co_return std::unexpected(bytes.error());
  metadata_fetches_.fetch_add(1);
  auto decoded = metadata::decode_metadata(*bytes);
  if (!decoded) co_return std::unexpected(decoded.error().context("decode runtime metadata"));
  auto shared = std::make_shared<const metadata::Metadata>(std::move(*decoded));
  std::lock_guard lock(mutex_);
  // Fetched while the node turned out to serve another chain: which chain
  // it came from is unknown, so it answers this read only.
  if (identity != identity_) co_return shared;
  // A reader whose bound ran out may have fetched the same version in parallel. emplace keeps the
  // first entry, and the later reader returns that one and drops its own copy.
  auto [it, fresh] = metadata_by_spec_.emplace(spec_version, std::move(shared));
  co_return it->second;
}

// The runtime version is worked out from neighbouring known blocks where possible, which saves a
// request; otherwise the node is asked. The metadata is then read at the same resolved block, and
// the caller's bound travels on in the view for its storage reads.
Async<AnchoredView> ChainClient::anchor_at(const BlockRef& at, WaitsUntil waits) {
  BlockRef block = resolved(at);
  std::optional<RuntimeVersion> version;
  {
    std::lock_guard lock(mutex_);
    version = known_version(block);
  }
  if (!version) {
    auto asked = co_await version_at(block, waits);
    if (!asked) co_return std::unexpected(asked.error().context("runtime version"));
    version = std::move(*asked);
  }
  auto meta = co_await metadata_for(block.hash, version->spec_version, waits);
  if (!meta) co_return std::unexpected(meta.error().context("runtime metadata"));
  co_return AnchoredView{block, version->spec_version, std::move(*meta), version->transaction_version, waits};
}

// Expects mutex_ held. A known block answers for itself if the hash matches; one between two known
// neighbours takes their versions if both agree. With 100 and 104 known at spec 5 and equal
// transaction versions, block 102 is spec 5 too; were 104 at spec 6, the change could lie on
// either side of 102, so there is no answer. Beyond the highest known block there is none either.
std::optional<RuntimeVersion> ChainClient::known_version(const BlockRef& block) const {
  auto above = known_.upper_bound(block.number);
  if (above != known_.begin()) {
    auto at = std::prev(above);
    if (at->first == block.number) {
      if (at->second.hash != block.hash) return std::nullopt;
      return RuntimeVersion{{}, at->second.spec_version, at->second.transaction_version};
    }
    if (above != known_.end() && at->second.spec_version == above->second.spec_version &&
        at->second.transaction_version == above->second.transaction_version) {
      return RuntimeVersion{{}, at->second.spec_version, at->second.transaction_version};
    }
  }
  return std::nullopt;
}

// Expects mutex_ held. Past kKnownBlocks the lowest number goes, which is the new entry itself
// when it lies below the others.
void ChainClient::remember(const BlockRef& block, std::uint32_t spec_version, std::uint32_t transaction_version,
                           bool computed) {
  known_[block.number] = Known{block.hash, spec_version, transaction_version, computed};
  if (known_.size() > kKnownBlocks) known_.erase(known_.begin());
}

// The chain count guards against mixing chains: the same number may have another hash after a
// replacement, so a caller with an old count gets none.
std::optional<std::string> ChainClient::known_hash(std::uint64_t number, std::uint64_t chain) const {
  std::lock_guard lock(mutex_);
  if (chain != chain_) return std::nullopt;
  auto it = known_.find(number);
  if (it == known_.end()) return std::nullopt;
  return it->second.hash;
}

// Expects mutex_ held. Gives the current view only while the node's word for it is fresh:
// confirmed 9.9 s ago it is served, at kLinkSilence (10 s) exactly it is not. The confirmation
// must also belong to the present connection, unless shown_on accepts that one.
std::optional<AnchoredView> ChainClient::confirmed_view(WaitsUntil waits) const {
  const std::uint64_t on = backend_->connection();
  if (!latest_ || genesis_changed_ || (confirmed_on_ != on && !shown_on(on)) ||
      Clock::now() - confirmed_at_ >= kLinkSilence) {
    return std::nullopt;
  }
  AnchoredView view = *latest_;
  view.waits = waits;
  return view;
}

// Tries the stored view first, then queues behind head_asking_ and tries again, because the reader
// ahead may have just refreshed it. Only a reader that still finds nothing goes to the node, and
// the head it gets is weighed against latest_ before it can become current.
Async<AnchoredView> ChainClient::anchor(WaitsUntil waits) {
  async::AsyncMutex* asking = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (unreadable_runtime_) co_return std::unexpected(*unreadable_runtime_);
    if (auto view = confirmed_view(waits)) co_return std::move(*view);
    if (const Error* why = untold_lately(backend_->connection())) co_return std::unexpected(*why);
    if (!head_asking_) head_asking_ = std::make_unique<async::AsyncMutex>(co_await asio::this_coro::executor);
    asking = head_asking_.get();
  }
  // One reader asks the node at a time: on a node that allows each
  // connection a few answers, every reader asking for itself uses them up.
  // One whose bound passes behind the others asks for itself: on such a
  // node the queue would outlast every bound.
  auto guard = co_await asking->lock_until(waits);
  std::optional<AnchoredView> latest;
  bool lately = false;
  {
    std::lock_guard lock(mutex_);
    if (unreadable_runtime_) co_return std::unexpected(*unreadable_runtime_);
    if (auto view = confirmed_view(waits)) co_return std::move(*view);
    if (const Error* why = untold_lately(backend_->connection())) co_return std::unexpected(*why);
    latest = latest_;
    lately = latest_ && !genesis_changed_ && Clock::now() - confirmed_at_ < kLinkSilence;
  }
  if (lately) {
    // A new connection, the current block confirmed lately on an earlier
    // one: what this one has to show is its chain, not its head. One that
    // gives no answer to that gives none to the head either.
    auto genesis = co_await check_genesis(false, false, waits);
    if (!genesis && no_word(genesis.error())) co_return std::unexpected(genesis.error());
    std::lock_guard lock(mutex_);
    if (auto view = confirmed_view(waits)) co_return std::move(*view);
  }
  // Before the follower's first head, on a new connection whose chain is
  // not shown yet (a node that was started again may have another chain),
  // or when the node has not vouched for the current block lately.
  const std::uint64_t on = backend_->connection();
  auto head = co_await backend_->finalized_head(waits);
  if (!head) co_return std::unexpected(head.error());
  bool vouched = false;
  const Standing standing = co_await replacing(latest, *head, &vouched, waits);
  if (standing == Standing::Untold) {
    std::lock_guard lock(mutex_);
    const Error* why = untold_on(on);
    co_return std::unexpected(why != nullptr ? *why : Error(std::string(kUntoldChain)));
  }
  // The head just read does not supersede the current view, so the reader gets that view with its
  // own bound. latest is dereferenced here, so this standing presupposes that one was passed to
  // replacing.
  if (standing == Standing::Late) {
    if (vouched) confirmed(on);
    AnchoredView view = *latest;
    view.waits = waits;
    co_return view;
  }
  auto view = co_await anchor_at(*head, waits);
  if (!view) co_return std::unexpected(view.error());
  // Without an earlier current view the result goes to this reader alone, and latest_ stays empty
  // until set_current is reached by another way.
  if (latest) set_current(*view, on, standing == Standing::Replaces);
  co_return view;
}

void ChainClient::confirmed(std::uint64_t on) {
  std::lock_guard lock(mutex_);
  confirmed_on_ = on;
  confirmed_at_ = Clock::now();
}

// Publishes a view. Without replace, a number at or below the current one is ignored, so latest_
// only moves up: with 12 current, a late 11 or a second 12 changes nothing. With replace the
// number may fall, as on a chain started again.
void ChainClient::set_current(const AnchoredView& view, std::uint64_t on, bool replace, bool computed) {
  std::vector<std::shared_ptr<Signal>> woken;
  {
    std::lock_guard lock(mutex_);
    if (!replace && latest_ && latest_->block.number >= view.block.number) return;
    if (replace) {
      ++chain_;
      genesis_changed_ = false;
      hinted_.reset();
      // The new chain may give the old block hashes other states.
      reads_.forget(chain_);
      known_.clear();
    }
    remember(view.block, view.spec_version, view.transaction_version, computed);
    latest_ = view;
    // The bound belonged to the reader that made this view; kept here, it would leak into views
    // handed to others.
    latest_->waits.reset();
    confirmed_on_ = on;
    confirmed_at_ = Clock::now();
    current_->store(view.block.number);
    woken.swap(waiters_);
  }
  // Sent after the lock is released, because a woken next_head takes mutex_ again at once.
  for (const auto& w : woken) w->try_send(boost::system::error_code{});
}

// hinted_at_ moves only when the number rises, so it tells when the highest block was first noted,
// not last repeated. The lock is dropped before set_current, which takes mutex_ itself.
void ChainClient::note_finalized(const AnchoredView& view, std::uint64_t on) {
  {
    std::lock_guard lock(mutex_);
    if (!hinted_ || *hinted_ < view.block.number) {
      hinted_ = view.block.number;
      hinted_at_ = Clock::now();
    }
  }
  set_current(view, on);
}

// Tells whether a block noted by way of note_finalized is still ahead of the announced heads. With
// 120 hinted, announced 118 gives 120 if the hint dates from noted_by or earlier; a younger hint
// gives none but is kept. Announced 120 or more settles the hint and clears it.
std::optional<std::uint64_t> ChainClient::hint_past(std::uint64_t announced, Clock::time_point noted_by) {
  std::lock_guard lock(mutex_);
  if (!hinted_) return std::nullopt;
  if (*hinted_ <= announced) {
    hinted_.reset();
    return std::nullopt;
  }
  if (hinted_at_ > noted_by) return std::nullopt;
  return hinted_;
}

void ChainClient::drop_hint() {
  std::lock_guard lock(mutex_);
  hinted_.reset();
}

// Returns the newest head, not the next number, so heads published between two calls are skipped.
Async<ChainClient::Head> ChainClient::next_head(std::optional<std::uint64_t> after, std::uint64_t chain) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Signal> signal;
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return std::unexpected(*closed_);
      if (latest_ && (chain_ != chain || !after || latest_->block.number > *after)) {
        co_return Head{latest_->block, chain_};
      }
      // Registered under the same lock as the check above: a head published in between would
      // otherwise find no waiter, and this one would sleep until the next. The buffer of one holds
      // a signal sent before the receive begins.
      signal = std::make_shared<Signal>(ex, 1);
      waiters_.push_back(signal);
    }
    co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

// The first reason stands, and later calls do nothing. closed_ is set before the waiters are
// woken, so next_head finds it on its next round and fails instead of waiting again.
void ChainClient::close(Error why) {
  std::vector<std::shared_ptr<Signal>> woken;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = why;
    woken.swap(waiters_);
  }
  backend_->close(std::move(why));
  for (const auto& w : woken) w->try_send(boost::system::error_code{});
}

bool ChainClient::closed() const {
  std::lock_guard lock(mutex_);
  return closed_.has_value();
}

FinalizedBlocks ChainClient::finalized_blocks(std::optional<std::uint64_t> after) {
  return FinalizedBlocks(shared_from_this(), after, chain_generation());
}

// Retries once, and only when the node does not know the block: correct looks for the right one
// and the read is repeated there. If that fails too, the caller sees the first error, not the one
// from the correction.
Async<std::optional<Bytes>> ChainClient::storage(const AnchoredView& asked, const Bytes& key) {
  AnchoredView view = resolved_view(asked);
  auto got = co_await storage_once(view, key);
  if (got || !unknown_block(got.error())) co_return got;
  auto right = co_await correct(view.block, view.waits);
  if (!right) co_return got;
  view.block = std::move(*right);
  co_return co_await storage_once(view, key);
}

Async<std::vector<std::optional<Bytes>>> ChainClient::storage_many(const AnchoredView& asked,
                                                                   std::span<const Bytes> keys) {
  AnchoredView view = resolved_view(asked);
  auto got = co_await storage_many_once(view, keys);
  if (got || !unknown_block(got.error())) co_return got;
  auto right = co_await correct(view.block, view.waits);
  if (!right) co_return got;
  view.block = std::move(*right);
  co_return co_await storage_many_once(view, keys);
}

Async<std::optional<Bytes>> ChainClient::storage_once(const AnchoredView& view, const Bytes& key) {
  const std::string& at = view.block.hash;
  if (!reads_.enabled() || at.empty()) co_return co_await backend_->storage(key, at, view.waits);
  // Taken before the request: should the chain be replaced while the node answers, store_one sees
  // the outdated count and drops the value, though this reader still gets it.
  const std::uint64_t generation = chain_generation();
  std::optional<Bytes> known;
  const std::span<const Bytes> one(&key, 1);
  // An empty list means the key was found, so an empty known is a cached absence and a full
  // answer.
  if (reads_.lookup(generation, at, one, std::span<std::optional<Bytes>>(&known, 1)).empty()) co_return known;
  auto got = co_await backend_->storage(key, at, view.waits);
  if (got) reads_.store_one(generation, at, view.block.number, key, *got);
  co_return got;
}

Async<std::vector<std::optional<Bytes>>> ChainClient::storage_many_once(const AnchoredView& view,
                                                                        std::span<const Bytes> keys) {
  const std::string& at = view.block.hash;
  if (!reads_.enabled() || at.empty() || keys.empty()) co_return co_await backend_->storage_many(keys, at, view.waits);
  const std::uint64_t generation = chain_generation();
  std::vector<std::optional<Bytes>> out(keys.size());
  const std::vector<std::size_t> missing = reads_.lookup(generation, at, keys, out);
  if (missing.empty()) co_return out;
  if (missing.size() == keys.size()) co_return co_await read_shared(view, keys, generation);
  std::vector<Bytes> asked;
  asked.reserve(missing.size());
  // missing keeps the original positions: with keys A, B, C and B cached, it is {0, 2}, A and C
  // are asked, and their answers go to out[0] and out[2].
  for (std::size_t i : missing) asked.push_back(keys[i]);
  auto got = co_await read_shared(view, asked, generation);
  // A miscounted answer goes to the caller as it came: it is no answer for these keys.
  if (!got || got->size() != asked.size()) co_return got;
  for (std::size_t j = 0; j < missing.size(); ++j) out[missing[j]] = std::move((*got)[j]);
  co_return out;
}

// Lets identical reads under way at the same time share one request. The first to arrive with an
// id opens a flight and asks the node; the others wait on it and copy its answer. The key lists
// must match exactly, in order too; overlapping lists are asked separately.
Async<std::vector<std::optional<Bytes>>> ChainClient::read_shared(const AnchoredView& view,
                                                                  std::span<const Bytes> keys,
                                                                  std::uint64_t generation) {
  const std::string& at = view.block.hash;
  std::string id = std::to_string(generation) + at;
  for (const Bytes& k : keys) {
    // The length before each key keeps lists apart that join to the same bytes: "ab","c" and
    // "a","bc" differ through their lengths 2, 1 and 1, 2.
    const std::uint32_t n = static_cast<std::uint32_t>(k.size());
    id.append(reinterpret_cast<const char*>(&n), sizeof n);
    id.append(reinterpret_cast<const char*>(k.data()), k.size());
  }
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Flight> flight;
    std::shared_ptr<Signal> woken;
    {
      std::lock_guard lock(flights_mutex_);
      auto [it, fresh] = flights_.try_emplace(id);
      if (fresh) {
        it->second = std::make_shared<Flight>();
      } else {
        woken = std::make_shared<Signal>(ex, 1);
        it->second->waiters.push_back(woken);
      }
      flight = it->second;
    }
    if (woken) {
      // Not past our own bound: the flight may be another reader's, begun
      // later with a later one, or one's with none.
      boost::system::error_code ec;
      if (view.waits) {
        co_await async::wait_woken(woken, *view.waits);
      } else {
        std::tie(ec) = co_await woken->async_receive(asio::as_tuple(asio::use_awaitable));
      }
      bool landed = false;
      {
        std::lock_guard lock(flights_mutex_);
        // The answer is looked at before the cancellation state, so one that arrived in time is
        // used. With no answer and no landing, this reader's wait ended by itself; it leaves the
        // waiter list so that land neither signals it nor copies an answer for it.
        if (flight->answer) co_return *flight->answer;
        landed = flight->landed;
        if (!landed) std::erase(flight->waiters, woken);
      }
      const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
      if (ec || state.cancelled() != asio::cancellation_type::none) {
        co_return std::unexpected(Error("storage read cancelled"));
      }
      if (landed) continue;  // its reader was stopped before an answer: ask ourselves
      // Asked outside flights_, where the id may still belong to the slower flight; this reader
      // therefore stores the result itself.
      auto got = co_await backend_->storage_many(keys, at, view.waits);
      if (got && got->size() == keys.size()) reads_.store(generation, at, view.block.number, keys, *got);
      co_return got;
    }
    // However the read ends, the flight lands: a reader stopped on the way
    // (its route cancelled) must neither hold the others nor stay in the way.
    auto land = [this, &id, &flight](const std::expected<std::vector<std::optional<Bytes>>, Error>* answer) {
      std::vector<std::shared_ptr<Signal>> waiters;
      {
        std::lock_guard lock(flights_mutex_);
        // The copy is made only when somebody waits. Setting the answer, marking the landing and
        // erasing the id happen under one lock, so a waiter sees either a flight under way or a
        // finished one. Waiters hold the flight by shared_ptr, so it outlives its erasure.
        if (answer != nullptr && !flight->waiters.empty()) flight->answer = *answer;
        flight->landed = true;
        waiters.swap(flight->waiters);
        flights_.erase(id);
      }
      for (const auto& w : waiters) w->try_send(boost::system::error_code{});
    };
    std::expected<std::vector<std::optional<Bytes>>, Error> got = std::unexpected(Error("no answer"));
    try {
      got = co_await backend_->storage_many(keys, at, view.waits);
    } catch (...) {
      land(nullptr);
      throw;
    }
    // A read cut short by this reader's own cancellation answers only this
    // reader: the others ask again.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (!got && state.cancelled() != asio::cancellation_type::none) {
      land(nullptr);
      co_return got;
    }
    // Stored before landing, so a read that begins once the flight is gone can find the values in
    // the cache. An answer with the wrong count is not stored but still reaches the waiters as it
    // came.
    if (got && got->size() == keys.size()) reads_.store(generation, at, view.block.number, keys, *got);
    land(&got);
    co_return got;
  }
}

Async<std::optional<Bytes>> ChainClient::fetch(const AnchoredView& view, std::string_view pallet, std::string_view item,
                                               std::span<const scale::Value> keys) {
  auto key = metadata::storage_key(*view.metadata, pallet, item, keys);
  if (!key) co_return std::unexpected(key.error());
  co_return co_await storage(view, *key);
}

// The keys are built before anything is sent, so one query that yields no key fails the whole call
// without a request. Answers keep the order of the queries.
Async<std::vector<std::optional<Bytes>>> ChainClient::fetch_many(const AnchoredView& view,
                                                                 std::span<const StorageQuery> queries) {
  std::vector<Bytes> keys;
  keys.reserve(queries.size());
  for (const StorageQuery& q : queries) {
    auto key = metadata::storage_key(*view.metadata, q.pallet, q.item, q.keys);
    if (!key) co_return std::unexpected(key.error());
    keys.push_back(std::move(*key));
  }
  co_return co_await storage_many(view, keys);
}

// An absent value is not an error here: value_or_default resolves it from the view's own metadata,
// which matches the runtime at that block.
Async<StorageValue> ChainClient::fetch_or_default(const AnchoredView& view, std::string_view pallet,
                                                  std::string_view item, std::span<const scale::Value> keys) {
  auto got = co_await fetch(view, pallet, item, keys);
  if (!got) co_return std::unexpected(got.error());
  co_return value_or_default(*view.metadata, pallet, item, std::move(*got));
}

// Needs no request and no co_await: the answer comes from the metadata the view already holds.
Result<scale::ByteView> ChainClient::constant(const AnchoredView& view, std::string_view pallet, std::string_view name) {
  return metadata::constant_bytes(*view.metadata, pallet, name);
}

// An absent key gives empty bytes, so callers cannot tell it from a stored empty value; a failed
// read still comes back as an error.
Async<Bytes> ChainClient::events_value(const AnchoredView& view) {
  const Bytes& key = system_events_key();
  auto got = co_await storage(view, key);
  if (!got) co_return std::unexpected(got.error());
  co_return got->value_or(Bytes{});
}

}  // namespace vorn::chain
