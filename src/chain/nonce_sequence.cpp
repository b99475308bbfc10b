/*
 * Works out the nonce a signer's next transaction takes and the block its era is born at. The
 * sequence holds two marks, one after the last hand-over and one after the highest landing, and
 * raises the node's count to them while the connection is the same. The read-ahead spawns two
 * tasks, one for the nonce and one for the best chain, which write into one shared object and
 * signal its channels. The caller then waits for the best chain within a deadline, passes it to
 * the choice of the era's birth block, and takes the nonce under the sequence's lock.
 */
#include "chain/nonce_sequence.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "chain/signer.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/crypto/ss58.hpp"

namespace vorn::chain {

// The highest of the node's count and the marks learnt on this connection. With the node at 5 and
// nonce 6 handed over here, the answer is 7; asked for another connection, it is 5.
std::uint64_t NonceSequence::next(std::uint64_t node_nonce, std::uint64_t connection) const {
  std::uint64_t n = node_nonce;
  for (const auto& learnt : {after_last_, after_landed_}) {
    if (learnt && learnt->connection == connection) n = std::max(n, learnt->next);
  }
  return n;
}

void NonceSequence::handed_over(std::uint64_t nonce, std::uint64_t connection) {
  ++changes_;
  after_last_ = Learnt{nonce + 1, connection};
}

void NonceSequence::lost(std::uint64_t nonce) {
  ++changes_;
  // With 7 and 8 handed over the mark is 9: losing 7 leaves it, losing 8 clears it.
  if (after_last_ && after_last_->next == nonce + 1) after_last_.reset();
}

void NonceSequence::landed(std::uint64_t nonce, std::uint64_t connection) {
  ++changes_;
  // Within one connection the mark never falls: 4 landing after 6 leaves it at 7. A landing on
  // another connection replaces it, even with a lower one.
  if (!after_landed_ || after_landed_->connection != connection || after_landed_->next <= nonce) {
    after_landed_ = Learnt{nonce + 1, connection};
  }
}

std::optional<std::uint64_t> decode_nonce_reply(scale::ByteView reply) {
  if (reply.size() != 2 && reply.size() != 4 && reply.size() != 8) return std::nullopt;
  std::uint64_t n = 0;
  // From the last byte down, so the first ends up lowest: 2C 01 gives 1, then 1 * 256 + 44 = 300.
  for (std::size_t i = reply.size(); i-- > 0;) n = n << 8 | reply[i];
  return n;
}

// Arguments are named first: g++ 12 mishandles temporaries with destructors
// inside a co_await.
Async<std::uint64_t> node_nonce(ChainClient& client, const Bytes& account) {
  std::string text;
  if (account.size() == 32) {
    std::array<std::uint8_t, 32> id{};
    std::copy(account.begin(), account.end(), id.begin());
    text = crypto::ss58_address(id);
  } else {
    text = to_hex(account);
  }
  auto next = co_await client.backend().account_next_index(text);
  // The outer test is for a failed call, the inner for a call that succeeded without a nonce; both
  // go on to the runtime.
  if (next && *next) co_return **next;
  const std::string best;
  auto reply = co_await client.backend().runtime_call("AccountNonceApi_account_nonce", account, best);
  const std::optional<std::uint64_t> nonce = reply ? decode_nonce_reply(*reply) : std::nullopt;
  if (nonce) co_return *nonce;
  Error runtime = reply ? Error(fmt::format("AccountNonceApi_account_nonce answered {} bytes, no nonce", reply->size()))
                        : std::move(reply.error());
  if (next) co_return std::unexpected(std::move(runtime));
  co_return std::unexpected(Error(fmt::format("{}; {}", next.error().chain(), runtime.chain())));
}

namespace {

// The node's best chain; the runtime version of the best block's parent is
// asked only when finality seems to lag (by the current block, as the
// anchor is not known yet), since only then may the era be born there.
boost::asio::awaitable<std::optional<BestChain>> best_chain_of(ChainClient& client) {
  auto header = co_await client.backend().best_header();
  // Block 0 has no parent, and the subtraction below would wrap.
  if (!header || header->number == 0) co_return std::nullopt;
  BestChain best;
  best.best = header->number;
  best.parent = BlockRef{std::move(header->parent_hash), header->number - 1};
  if (best.best > client.current_block() + kMaxFinalityLag) {
    auto version = co_await client.backend().runtime_version(best.parent.hash);
    // A failed read leaves the version empty, which `era_birth` takes as another runtime.
    if (version) best.version = std::move(*version);
  }
  co_return best;
}

}  // namespace

std::shared_ptr<NonceReadAhead> NonceReadAhead::start(const boost::asio::any_io_executor& executor,
                                                      std::shared_ptr<ChainClient> client,
                                                      const UpstreamSigner& signer, const NonceSequence& nonces) {
  // Both taken before the question goes out: whatever is learnt later makes
  // the answer stale.
  const std::uint64_t changes = nonces.changes();
  const std::uint64_t connection = client->backend().connection();
  std::shared_ptr<NonceReadAhead> ahead(new NonceReadAhead(executor, changes, connection));
  // The task owns copies of the account and both pointers, so `signer` need not outlive this call.
  auto ask = [ahead, client, account = transaction_signer(signer).account]() -> boost::asio::awaitable<void> {
    auto reading = node_nonce(*client, account);
    ahead->nonce_ = co_await std::move(reading);
    // The channel buffers one signal, so an answer that comes before `take` waits is not missed.
    ahead->done_.try_send(boost::system::error_code{});
    {
      std::lock_guard lock(ahead->mutex_);
      ahead->nonce_in_ = Clock::now();
    }
    ahead->wake();
  };
  auto ask_best = [ahead, client]() -> boost::asio::awaitable<void> {
    auto reading = best_chain_of(*client);
    std::optional<BestChain> best = co_await std::move(reading);
    {
      std::lock_guard lock(ahead->mutex_);
      ahead->best_ = std::move(best);
      // Set for an empty answer too, so that a waiter stops at once instead of sitting out its
      // deadline.
      ahead->best_in_ = true;
    }
    ahead->wake();
  };
  boost::asio::co_spawn(executor, std::move(ask), boost::asio::detached);
  boost::asio::co_spawn(executor, std::move(ask_best), boost::asio::detached);
  return ahead;
}

boost::asio::awaitable<std::optional<BestChain>> NonceReadAhead::best_chain() {
  return wait_best(asked_ + kBestWait, true);
}

boost::asio::awaitable<std::optional<BestChain>> NonceReadAhead::best_chain_by(Clock::time_point deadline) {
  return wait_best(deadline, false);
}

boost::asio::awaitable<std::optional<BestChain>> NonceReadAhead::wait_best(Clock::time_point deadline,
                                                                           bool by_nonce) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  std::optional<Clock::time_point> armed;
  for (;;) {
    Clock::time_point until = deadline;
    {
      std::lock_guard lock(mutex_);
      if (best_in_) co_return best_;
      if (by_nonce && nonce_in_) {
        // A nonce in after 40 ms allows the best chain until 140 ms from the question, one after
        // 300 ms until 600 ms; one after 1500 ms would allow 3000, and the deadline caps it.
        until = std::min(until, *nonce_in_ + std::max<Clock::duration>(*nonce_in_ - asked_, kBestGrace));
      }
    }
    if (Clock::now() >= until) co_return std::nullopt;
    // Setting a new expiry cancels the wait before it, whose handler then sees an error and wakes
    // nobody.
    if (armed != until) {
      armed = until;
      timer.expires_at(until);
      timer.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->wake();
      });
    }
    // A wake says only that something changed, and may be left from earlier; the loop checks the
    // state again.
    co_await wake_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
}

BlockRef era_birth(const AnchoredView& view, const std::optional<BestChain>& best) {
  // Anchored at 100, a best block of 105 keeps the era at 100; 106 moves it to 105 if the runtime
  // matches.
  if (!best || best->best <= view.block.number + kMaxFinalityLag) return view.block;
  const bool same_runtime = best->version && best->version->spec_version == view.spec_version &&
                            best->version->transaction_version == view.transaction_version;
  return same_runtime ? best->parent : view.block;
}

bool era_refusal(std::string_view node_text) {
  return node_text.find("Transaction has a bad signature") != std::string_view::npos ||
         node_text.find("Transaction has an ancient birth block") != std::string_view::npos;
}

boost::asio::awaitable<std::optional<Result<std::uint64_t>>> NonceReadAhead::take(const NonceSequence& nonces,
                                                                                 std::uint64_t connection) {
  // A stale answer is given up before any wait. The signal awaited below is sent once and consumed
  // here, so a read-ahead is taken once.
  if (!holds(changes_, connection_, nonces, connection)) co_return std::nullopt;
  co_await done_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  // Nothing can be learnt meanwhile: the caller holds the lock.
  co_return nonce_;
}

}  // namespace vorn::chain
