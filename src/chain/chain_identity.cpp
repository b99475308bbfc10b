// What a connection to the node showed of the chain it serves (its genesis,
// or our current block on its chain) and of how it hashes its blocks (their
// headers' hash, or its own): the shortcuts the client takes on that word,
// and their end when the node says otherwise (see chain_client.hpp).

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "chain/chain_client.hpp"
#include "platform/log.hpp"

namespace vorn::chain {

namespace asio = boost::asio;

bool no_word(const Error& e) {
  if (link_failure(e) != nullptr) return true;
  for (const Error* at = &e; at != nullptr; at = at->cause()) {
    if (rpc::unanswered(*at)) return true;
  }
  return false;
}

const Error* untold_chain(const Error& e) {
  for (const Error* at = &e; at != nullptr; at = at->cause()) {
    if (at->message().starts_with(kUntoldChain)) return at;
  }
  return nullptr;
}

asio::awaitable<ChainClient::Standing> ChainClient::replacing(const std::optional<AnchoredView>& latest,
                                                             const BlockRef& head, bool* vouched, WaitsUntil waits,
                                                             const std::string& parent) {
  const std::uint64_t on = backend_->connection();
  if (genesis_changed()) co_return Standing::Replaces;
  // Holding our current block, or a child of it, the connection serves our chain.
  if (latest && head.hash == latest->block.hash) {
    held(on);
    *vouched = true;
    co_return Standing::Late;
  }
  if (latest && !parent.empty() && head.number == latest->block.number + 1 && parent == latest->block.hash) {
    held(on);
    co_return Standing::Newer;
  }
  // A new connection may lead to a node started again on another chain; one
  // whose chain could not be told is asked again.
  bool retell = false;
  {
    std::lock_guard lock(mutex_);
    retell = untold_on(on) != nullptr;
  }
  auto genesis = co_await check_genesis(false, retell, waits);
  if (genesis_changed()) co_return Standing::Replaces;
  if (!latest) co_return Standing::Newer;
  const BlockRef& ours = latest->block;
  bool shown = false;
  bool computed = false;
  {
    std::lock_guard lock(mutex_);
    shown = shown_on(on);
    computed = computed_locked(ours);
  }
  if (shown && head.number > ours.number) co_return Standing::Newer;
  auto hash = co_await backend_->block_hash(ours.number, waits);
  if (hash && *hash) {
    bool holds = **hash == ours.hash;
    if (!holds && shown && computed) {
      // Our hash was its header's: the node names the same block its own way.
      learned(ours, **hash);
      holds = true;
    }
    if (holds) {
      held(on);
      if (head.number > ours.number) co_return Standing::Newer;
      *vouched = true;
      co_return Standing::Late;
    }
  }
  // Why the genesis is not known on this connection, if it failed.
  auto genesis_failure = [&]() -> Error {
    if (!genesis) return genesis.error();
    std::lock_guard lock(mutex_);
    return genesis_failure_ && genesis_failure_->on == on ? genesis_failure_->why
                                                          : Error("its genesis hash is not known on this connection");
  };
  if (!hash) {
    // Unknown counts as held, but is no word that it is; nor, on a
    // connection that has not shown its chain, that it is ours.
    if (shown || no_word(hash.error())) co_return Standing::Late;
    co_return untold(on, "nor the hash of the finalized block " + std::to_string(ours.number) + " we follow",
                     genesis_failure());
  }
  // Another chain, or a chain of ours the node's finality left: the genesis
  // tells (asked again, unless it has just failed to answer).
  bool failed_here = !genesis;
  {
    std::lock_guard lock(mutex_);
    failed_here = failed_here || (genesis_failure_ && genesis_failure_->on == on && !shown_on(on));
  }
  if (!failed_here && !genesis->asked) {
    auto again = co_await check_genesis(true, false, waits);
    if (genesis_changed()) co_return Standing::Replaces;
    if (!again) genesis = std::move(again);
  }
  {
    std::lock_guard lock(mutex_);
    shown = shown_on(on);
  }
  if (!shown) {
    if (!genesis && no_word(genesis.error())) co_return Standing::Late;
    co_return untold(on, "and it does not hold the finalized block " + std::to_string(ours.number) + " we follow",
                     genesis_failure());
  }
  log::warn(log::kChain, "the node no longer holds the finalized block we follow; following its chain from its head",
            {{"block", ours.number}, {"hash", ours.hash}, {"node_head", head.number}});
  co_return Standing::Replaces;
}

ChainClient::Standing ChainClient::untold(std::uint64_t on, const std::string& besides, Error cause) {
  std::lock_guard lock(mutex_);
  // Appended, not added up: g++ 12 warns falsely on a chain of `+` here.
  std::string text(kUntoldChain);
  text.append(": its genesis hash cannot be asked, ").append(besides);
  untold_ = Untold{on, Error(std::move(text), std::move(cause))};
  return Standing::Untold;
}

void ChainClient::held(std::uint64_t on) {
  std::lock_guard lock(mutex_);
  held_on_ = on;
  if (untold_ && untold_->on == on) untold_.reset();
}

bool ChainClient::shown_on(std::uint64_t on) const {
  return !genesis_changed_ && ((genesis_ && genesis_on_ == on) || held_on_ == on);
}

const Error* ChainClient::untold_on(std::uint64_t on) const {
  return untold_ && untold_->on == on ? &untold_->why : nullptr;
}

const Error* ChainClient::untold_lately(std::uint64_t on) const {
  return untold_ && untold_->on == on && std::chrono::steady_clock::now() - untold_->at < kRetell ? &untold_->why
                                                                                                  : nullptr;
}

ChainClient::HeaderHashes ChainClient::header_hashes() const {
  std::lock_guard lock(mutex_);
  return header_hashes_;
}

BlockRef ChainClient::resolved(const BlockRef& block) const {
  std::lock_guard lock(mutex_);
  auto it = corrections_.find(block.hash);
  return it != corrections_.end() ? it->second : block;
}

AnchoredView ChainClient::resolved_view(const AnchoredView& view) const {
  AnchoredView out = view;
  out.block = resolved(view.block);
  return out;
}

bool ChainClient::unknown_block(const Error& e) {
  for (const Error* at = &e; at != nullptr; at = at->cause()) {
    if (rpc::node_error(*at) && at->message().find("UnknownBlock") != std::string::npos) return true;
  }
  return false;
}

bool ChainClient::computed_locked(const BlockRef& block) const {
  auto it = known_.find(block.number);
  return it != known_.end() && it->second.computed && it->second.hash == block.hash;
}

Async<RuntimeVersion> ChainClient::version_at(BlockRef& block, WaitsUntil waits) {
  auto got = co_await backend_->runtime_version(block.hash, waits);
  if (got || !unknown_block(got.error())) co_return got;
  auto right = co_await correct(block, waits);
  if (!right) co_return got;
  block = std::move(*right);
  co_return co_await backend_->runtime_version(block.hash, waits);
}

asio::awaitable<std::optional<BlockRef>> ChainClient::correct(const BlockRef& block, WaitsUntil waits) {
  async::AsyncMutex* correcting = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (auto it = corrections_.find(block.hash); it != corrections_.end()) co_return it->second;
    if (!computed_locked(block)) co_return std::nullopt;
    if (!correcting_) correcting_ = std::make_unique<async::AsyncMutex>(co_await asio::this_coro::executor);
    correcting = correcting_.get();
  }
  // One look-up for the reads that met the block together, but none held
  // past its bound.
  auto guard = co_await correcting->lock_until(waits);
  {
    std::lock_guard lock(mutex_);
    if (auto it = corrections_.find(block.hash); it != corrections_.end()) co_return it->second;
    if (!computed_locked(block)) co_return std::nullopt;
  }
  auto got = co_await backend_->block_hash(block.number, waits);
  if (!got || !*got || **got == block.hash) co_return std::nullopt;
  learned(block, **got);
  co_return BlockRef{std::move(**got), block.number};
}

void ChainClient::learned(const BlockRef& computed, const std::string& node_hash) {
  bool told = false;
  {
    std::lock_guard lock(mutex_);
    told = header_hashes_ != HeaderHashes::NotTheirs && computed.hash != node_hash;
    learned_locked(computed, node_hash);
  }
  if (told) {
    log::info(log::kChain, "the node's block hashes are not those of its headers; each head's hash is asked",
              {{"block", computed.number}, {"header_hash", computed.hash}, {"node_hash", node_hash}});
  }
}

void ChainClient::learned_locked(const BlockRef& computed, const std::string& node_hash) {
  if (computed.hash == node_hash) {
    if (header_hashes_ == HeaderHashes::Unchecked) header_hashes_ = HeaderHashes::Theirs;
    return;
  }
  header_hashes_ = HeaderHashes::NotTheirs;
  corrections_[computed.hash] = BlockRef{node_hash, computed.number};
  if (corrections_.size() > kCorrections) corrections_.erase(corrections_.begin());
  // The other hashes computed so are asked again where they are needed;
  // the current block's stays until a read or the next header shows it.
  for (auto it = known_.begin(); it != known_.end();) {
    if (it->first == computed.number && it->second.hash == computed.hash) {
      it->second.hash = node_hash;
      it->second.computed = false;
      ++it;
    } else if (it->second.computed && !(latest_ && latest_->block.number == it->first)) {
      it = known_.erase(it);
    } else {
      ++it;
    }
  }
  if (latest_ && latest_->block.hash == computed.hash) latest_->block.hash = node_hash;
}

Async<std::string> ChainClient::genesis_hash() {
  {
    std::lock_guard lock(mutex_);
    if (genesis_ && genesis_on_ == backend_->connection()) co_return *genesis_;
  }
  auto checked = co_await check_genesis(false, true);
  if (!checked) co_return std::unexpected(checked.error());
  std::lock_guard lock(mutex_);
  co_return *genesis_;
}

asio::awaitable<std::expected<ChainClient::GenesisCheck, Error>> ChainClient::check_genesis(bool again, bool needed,
                                                                                           WaitsUntil waits) {
  const std::uint64_t connection = backend_->connection();
  async::AsyncMutex* asking = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!again && genesis_ && genesis_on_ == connection) co_return GenesisCheck{};
    if (!genesis_asking_) genesis_asking_ = std::make_unique<async::AsyncMutex>(co_await asio::this_coro::executor);
    asking = genesis_asking_.get();
  }
  // One ask at a time: a caller that went on while another's ask was under
  // way would take the head of a new chain for the next block of the old.
  // One whose bound passes behind another's ask asks for itself, and the
  // ask still under way is no answer.
  auto guard = co_await asking->lock_until(waits);
  {
    std::lock_guard lock(mutex_);
    const bool known = genesis_ && genesis_on_ == connection;
    const bool asked = guard && genesis_asked_on_ == connection;
    if (!again && (known || (!needed && asked))) co_return GenesisCheck{};
    genesis_asked_on_ = connection;
  }
  auto got = co_await backend_->block_hash(0, waits);
  if (!got || !*got) {
    Error failure = got ? Error("the node knows no genesis block") : got.error().context("genesis hash");
    std::lock_guard lock(mutex_);
    // Met no connection: the one it was asked for, yet to be made, is not asked.
    if (!got && link_failure(got.error()) != nullptr) {
      if (genesis_asked_on_ == connection) genesis_asked_on_.reset();
    } else {
      genesis_failure_ = Untold{connection, failure};
    }
    co_return std::unexpected(std::move(failure));
  }
  {
    std::lock_guard lock(mutex_);
    genesis_on_ = connection;
    if (untold_ && untold_->on == connection) untold_.reset();
    if (!genesis_ || *genesis_ == **got) {
      genesis_ = **got;
      co_return GenesisCheck{true, false};
    }
    std::string before = std::exchange(*genesis_, **got);
    // Nothing read of the old chain holds: the new one may run a spec
    // version of the old with other metadata, and give block n its hash.
    ++identity_;
    metadata_by_spec_.clear();
    known_.clear();
    unreadable_runtime_.reset();
    genesis_changed_ = true;
    // Nor what was learned of how it hashes its headers.
    header_hashes_ = HeaderHashes::Unchecked;
    corrections_.clear();
    held_on_.reset();
    if (genesis_turn_) {
      genesis_turn_->to = **got;
    } else {
      genesis_turn_ = GenesisTurn{std::move(before), **got};
    }
  }
  co_return GenesisCheck{true, true};
}

std::optional<ChainClient::GenesisTurn> ChainClient::take_genesis_turn() {
  std::lock_guard lock(mutex_);
  return std::exchange(genesis_turn_, std::nullopt);
}

bool ChainClient::genesis_changed() const {
  std::lock_guard lock(mutex_);
  return genesis_changed_;
}

}  // namespace vorn::chain
