#include "chain/fate_search.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "chain/nonce_sequence.hpp"
#include "chain/own_chain.hpp"
#include "platform/crypto/hex.hpp"

namespace vorn::chain {

namespace {

using Clock = std::chrono::steady_clock;

// After a look that read what there was, how often a transaction whose
// watch ended looks at the current block for a newer one (which costs the
// node nothing); after one that failed (most often a connection that ended
// under it), a pause from kHeadPause doubling to kSearchPause.
constexpr std::chrono::milliseconds kHeadPause{100};
constexpr std::chrono::milliseconds kSearchPause{800};

// Whether `t` has something to look at up to the current block `head`: a
// block not searched yet, or, once its era's last block was, the nonce there.
bool due(const Tracked& t, std::uint64_t head) {
  return t.fate == Fate::Open &&
         (t.tx.searched_to >= t.tx.last_block || t.tx.searched_to < std::min(head, t.tx.last_block));
}

// One look at the chain the node serves now: for the transactions signed
// for it, the finalized blocks after their `searched_to` up to the current
// block (and their era's last block), each read once for all of them; for
// those whose era's last block was searched, the signer's nonce there.
// Nothing is asked while there is nothing new to look at. The blocks are
// read from the newest down, each by its hash with its parent's: a hash
// names one block of one chain, and a finalized block's parent is
// finalized, so every answer counts whichever connection gives it and the
// search goes on across connections that end after a few answers. Only the
// newest block's hash is the follower's (while the chain it follows is the
// one the node names), or else asked of a connection that names the
// transactions' chain. A read that fails ends the look, keeping what it
// found.
Async<void> look(ChainClient& client, std::span<Tracked*> all) {
  if (std::none_of(all.begin(), all.end(), [&](const Tracked* t) { return due(*t, client.current_block()); })) {
    co_return Result<void>{};
  }
  const std::uint64_t chain = client.chain_generation();
  auto asking = ServedChain::ask(client);
  auto served = co_await std::move(asking);
  if (!served) co_return std::unexpected(served.error());
  // The current block and the follower's hashes are of the chain it
  // followed before the question.
  if (client.chain_generation() != chain) co_return std::unexpected(Error("the chain followed changed"));
  const std::uint64_t head = client.current_block();
  std::vector<Tracked*> ours;
  for (Tracked* t : all) {
    if (due(*t, head) && t->tx.genesis == served->genesis()) ours.push_back(t);
  }
  if (ours.empty()) co_return Result<void>{};
  const std::string genesis = served->genesis();
  // Each searches its blocks after `searched_to` up to `until`.
  auto until = [head](const Tracked* t) { return std::min(head, t->tx.last_block); };
  std::uint64_t top = 0;
  std::uint64_t bottom = UINT64_MAX;
  for (const Tracked* t : ours) {
    if (t->tx.searched_to >= until(t)) continue;
    top = std::max(top, until(t));
    bottom = std::min(bottom, t->tx.searched_to + 1);
  }
  std::string hash;
  if (bottom <= top) {
    if (auto known = client.known_hash(top, chain)) {
      hash = std::move(*known);
    } else {
      auto read_hash = [&client, top]() { return client.backend().block_hash(top); };
      auto asked = on_own_chain(client, genesis, read_hash);
      auto got = co_await std::move(asked);
      if (!got) co_return std::unexpected(got.error().context("block hash of finalized block " + std::to_string(top)));
      if (!*got) co_return std::unexpected(Error("the node knows no finalized block " + std::to_string(top)));
      hash = std::move(**got);
    }
  }
  // The hash of each transaction's `until`, once read.
  std::map<std::uint64_t, std::string> tops;
  for (std::uint64_t n = top; bottom <= top && n >= bottom; --n) {
    auto block = co_await client.backend().block(hash);
    if (!block) co_return std::unexpected(block.error().context("finalized block " + std::to_string(n)));
    if (!*block) co_return std::unexpected(Error("the node knows no finalized block " + hash));
    if ((*block)->number != n) {
      co_return std::unexpected(Error(fmt::format("the node gave block {} for finalized block {}", (*block)->number, n)));
    }
    const std::vector<Bytes>& body = (*block)->extrinsics;
    tops.emplace(n, hash);
    for (Tracked* t : ours) {
      if (t->fate != Fate::Open || n <= t->tx.searched_to || n > until(t)) continue;
      const auto holding = std::find_if(body.begin(), body.end(),
                                        [&](const Bytes& x) { return hash_with(t->tx.hasher, x) == t->tx.hash; });
      if (holding != body.end()) {
        t->fate = Fate::Found;
        t->block = BlockRef{hash, n};
        t->index = static_cast<std::uint32_t>(holding - body.begin());
      } else if (n == t->tx.searched_to + 1) {
        // Every block from here up to its last one is read.
        t->tx.searched_to = until(t);
        t->tx.searched_hash = tops.at(until(t));
      }
    }
    const bool lower = std::any_of(ours.begin(), ours.end(), [n](const Tracked* t) {
      return t->fate == Fate::Open && t->tx.searched_to + 1 < n;
    });
    if (!lower) break;
    hash = std::move((*block)->parent_hash);
  }
  // Bodies alone are no proof: a node may leave a transaction out of them.
  for (Tracked* t : ours) {
    if (t->fate != Fate::Open || t->tx.searched_to < t->tx.last_block) continue;
    auto reply = co_await client.backend().runtime_call("AccountNonceApi_account_nonce", t->tx.account,
                                                        t->tx.searched_hash);
    if (!reply) co_return std::unexpected(reply.error().context("account nonce at block " + t->tx.searched_hash));
    auto nonce = decode_nonce_reply(*reply);
    if (!nonce) co_return std::unexpected(Error("an account nonce reply of " + std::to_string(reply->size()) + " bytes"));
    t->fate = *nonce <= t->tx.nonce ? Fate::NotIncluded : Fate::Unknown;
  }
  co_return Result<void>{};
}

}  // namespace

std::string verdict_text(const Tracked& t) {
  if (t.fate == Fate::NotIncluded) {
    return fmt::format("not included up to block {}, the last its era allows", t.tx.last_block);
  }
  return fmt::format("no block of its era up to block {} holds it, yet its nonce was used", t.tx.last_block);
}

boost::asio::awaitable<Tracked> find_landed(ChainClient& client, Unsettled tx, Clock::time_point deadline) {
  Tracked t{std::move(tx), Fate::Open, {}, {}};
  std::chrono::milliseconds failed{0};
  for (;;) {
    if (client.closed()) co_return t;
    Tracked* one[] = {&t};
    auto looking = look(client, one);
    const bool read = (co_await std::move(looking)).has_value();
    failed = read ? std::chrono::milliseconds{0} : std::min(std::max(failed * 2, kHeadPause), kSearchPause);
    const auto pause = read ? kHeadPause : failed;
    if (t.fate != Fate::Open || Clock::now() + pause >= deadline) co_return t;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

void FateFollowUp::follow(Unsettled tx, Known known) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    const Hash32 hash = tx.hash;
    entries_.insert_or_assign(hash, Entry{++next_id_, std::move(tx), std::move(known)});
    start = !std::exchange(running_, true);
  }
  if (!start) return;
  auto self = shared_from_this();
  boost::asio::co_spawn(
      executor_, [self]() -> boost::asio::awaitable<void> { co_await self->run(); }, boost::asio::detached);
}

void FateFollowUp::settle(const Hash32& hash) {
  std::lock_guard lock(mutex_);
  entries_.erase(hash);
}

std::size_t FateFollowUp::followed() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

boost::asio::awaitable<void> FateFollowUp::run() {
  // A new entry was searched by its own wait up to about the current block,
  // so the first look can wait for a newer one.
  std::optional<std::uint64_t> after = client_->current_block();
  std::uint64_t chain = client_->chain_generation();
  std::chrono::milliseconds pause{0};
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (entries_.empty() || client_->closed()) {
        entries_.clear();
        running_ = false;
        co_return;
      }
    }
    if (pause.count() > 0) {
      co_await client_->pause_unless_back(pause);
    } else {
      auto next = co_await client_->next_head(after, chain);
      if (!next) continue;  // closed
      chain = next->chain;
      after = next->block.number;
    }
    std::vector<std::pair<std::uint64_t, Tracked>> copies;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [hash, e] : entries_) {
        copies.push_back(
            {e.id, e.tx.found ? Tracked{e.tx, Fate::Found, *e.tx.found, {}} : Tracked{e.tx, Fate::Open, {}, {}}});
      }
    }
    std::vector<Tracked*> all;
    for (auto& [id, t] : copies) all.push_back(&t);
    auto looked = co_await look(*client_, all);
    bool read_all = looked.has_value();
    for (auto& [id, t] : copies) {
      SubmitReceipt receipt;
      receipt.extrinsic_hash = crypto::to_hex(t.tx.hash);
      // Found in a block of its chain: judged by that block's events once
      // they can be read there, or given up on long after its era.
      bool unjudged = false;
      if (t.fate == Fate::Found) {
        receipt.block_hash = receipt_hash(t.block.hash);
        const auto number = t.block.number != 0 ? std::optional<std::uint64_t>(t.block.number) : std::nullopt;
        std::optional<std::size_t> undecodable;
        auto classifying = classify(*client_, receipt, t.block.hash, number, t.tx.hash, t.tx.hasher, t.tx.genesis,
                                    Clock::now(), t.index, &undecodable);
        auto judged = co_await std::move(classifying);
        // Only its own chain's height says its era is over. Events that do
        // not decode stay so: its era's end is its end; a read that fails
        // is given until long after.
        std::expected<std::string, Error> serving;
        if (!judged) serving = co_await client_->genesis_hash();
        const std::uint64_t given_up_at = t.tx.last_block + (undecodable ? 0 : kMortalPeriod);
        if (judged) {
          receipt = std::move(*judged);
        } else if (!serving || *serving != t.tx.genesis || client_->current_block() < given_up_at) {
          unjudged = true;
          read_all = false;
        } else {
          receipt.error = "its outcome could not be read on its chain: " + judged.error().chain();
        }
      }
      Known known;
      {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(t.tx.hash);
        // Settled, or followed anew, meanwhile.
        if (it == entries_.end() || it->second.id != id) continue;
        if (t.fate == Fate::Open) {
          it->second.tx = t.tx;
          continue;
        }
        if (unjudged) {
          it->second.tx.found = t.block;
          continue;
        }
        known = std::move(it->second.known);
        entries_.erase(it);
      }
      if (known) known(t, receipt);
    }
    pause = read_all ? std::chrono::milliseconds{0}
                     : std::min(std::max(pause * 2, std::chrono::milliseconds{1'000}), std::chrono::milliseconds{30'000});
  }
}

}  // namespace vorn::chain
