#pragma once
// The nonce sequence of one signer, the node's nonce read ahead of the
// submission that needs it, and where a transaction's era is born.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "chain/chain_client.hpp"
#include "chain/extrinsic.hpp"
#include "platform/async/async_mutex.hpp"

namespace vorn::chain {

class UpstreamSigner;

// The nonces of one signer. The node decides: its account next-index counts
// our transactions in unfinalized blocks and in its pool. Until a node shows
// a transaction we just handed over, the one after it is used, and never one
// at or below the last we saw land; both only while requests go to the
// connection they were learnt on, since a node started again may have
// forgotten them. The lock is held from reading the nonce to the node's
// answer to the hand-over: two submissions never sign one nonce.
class NonceSequence {
 public:
  explicit NonceSequence(boost::asio::any_io_executor ex) : mutex_(std::move(ex)) {}
  async::AsyncMutex& mutex() { return mutex_; }

  // All under the lock.
  std::uint64_t next(std::uint64_t node_nonce, std::uint64_t connection) const;
  void handed_over(std::uint64_t nonce, std::uint64_t connection);
  // A transaction that will not land gives its nonce back, unless later
  // ones were signed meanwhile; the node's nonce decides again.
  void lost(std::uint64_t nonce);
  // A transaction whose fate is unknown (its watch ended or ran out): it may
  // be gone, so the next nonce is the node's alone, and nothing of ours waits
  // behind a nonce that will never be used.
  void in_doubt() {
    ++changes_;
    after_last_.reset();
  }
  void landed(std::uint64_t nonce, std::uint64_t connection);

  // Counts what was learnt (each of the four above), so that a node nonce
  // asked before the lock is known to have been asked since the last of it.
  // Any time.
  std::uint64_t changes() const { return changes_.load(); }

 private:
  struct Learnt {
    std::uint64_t next = 0;
    std::uint64_t connection = 0;
  };
  std::atomic<std::uint64_t> changes_{0};
  async::AsyncMutex mutex_;
  std::optional<Learnt> after_last_;
  std::optional<Learnt> after_landed_;
};

// Where the node's best chain would have a transaction's era born: the best
// block's parent (the best block itself may yet be replaced), with the
// runtime version in force there when it was asked.
struct BestChain {
  std::uint64_t best = 0;  // the best block's number
  BlockRef parent;
  std::optional<RuntimeVersion> version;
};

// Finality may lag the node's best block by this many blocks before an era
// is born on the best chain instead of at the anchored block.
inline constexpr std::uint64_t kMaxFinalityLag = 5;

// The node's word on the signer's next nonce, asked before the nonce lock
// so that it travels beside the submission's other reads instead of after
// them, and the node's best chain, asked beside it. Under the lock the nonce
// stands in for a read of its own only when nothing was learnt by the
// sequence since it was asked and requests still go to the connection it
// was asked on; else the nonce is read there as always. Reading ahead
// changes nothing: a submission that stops before the wire leaves the
// sequence as it was.
class NonceReadAhead : public std::enable_shared_from_this<NonceReadAhead> {
 public:
  using Clock = std::chrono::steady_clock;
  // The most the best chain is waited for, from its question.
  static constexpr std::chrono::milliseconds kBestWait{2'000};
  // Once the nonce is in, the best chain is waited for no longer than the
  // nonce took (at least this): both went out together.
  static constexpr std::chrono::milliseconds kBestGrace{100};

  // Asks at once, on `executor`.
  static std::shared_ptr<NonceReadAhead> start(const boost::asio::any_io_executor& executor,
                                               std::shared_ptr<ChainClient> client, const UpstreamSigner& signer,
                                               const NonceSequence& nonces);
  // Under the nonce lock: the answer once it came (the nonce, or why the node
  // gave none), when it still holds; none when it went stale.
  boost::asio::awaitable<std::optional<Result<std::uint64_t>>> take(const NonceSequence& nonces,
                                                                    std::uint64_t connection);
  // The best chain, when its answer came within its bound (kBestWait, less
  // once the nonce is in); none when it did not or the node could not say.
  boost::asio::awaitable<std::optional<BestChain>> best_chain();
  // The same answer, waited for until `deadline` whatever the nonce did:
  // what a late answer still tells. Nothing is asked again.
  boost::asio::awaitable<std::optional<BestChain>> best_chain_by(Clock::time_point deadline);
  Clock::time_point asked_at() const { return asked_; }

  // Whether a nonce asked with the sequence at `changes` and on `asked_on`
  // still holds now.
  static bool holds(std::uint64_t changes, std::uint64_t asked_on, const NonceSequence& nonces,
                    std::uint64_t connection) {
    return changes == nonces.changes() && asked_on == connection;
  }

 private:
  using Done = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  NonceReadAhead(const boost::asio::any_io_executor& executor, std::uint64_t changes, std::uint64_t connection)
      : done_(executor, 1), wake_(executor, 1), changes_(changes), connection_(connection) {}
  // Until the best chain is in or `deadline` (moved earlier by the nonce's
  // answer when `by_nonce`) has passed. One waiter at a time.
  boost::asio::awaitable<std::optional<BestChain>> wait_best(Clock::time_point deadline, bool by_nonce);
  void wake() { wake_.try_send(boost::system::error_code{}); }

  Done done_;
  Done wake_;  // the best chain or the nonce came in, or a wait's time is up
  const std::uint64_t changes_;
  const std::uint64_t connection_;
  const Clock::time_point asked_ = Clock::now();
  Result<std::uint64_t> nonce_ = 0;  // written before `done_` is signalled, read after
  std::mutex mutex_;                    // guards the three below
  bool best_in_ = false;
  std::optional<BestChain> best_;
  std::optional<Clock::time_point> nonce_in_;
};

// The block a transaction's era is born at. The anchored block, unless the
// node's best block is more than kMaxFinalityLag ahead of it: an era born
// there could be dead before the node sees it, so it is born at the best
// block's parent instead, as long as that block runs the anchored runtime
// (the call and the versions signed are the anchored runtime's).
BlockRef era_birth(const AnchoredView& view, const std::optional<BestChain>& best);

// Whether an era born at `birth` is dead for a node whose best block is
// `best`: the node checks a transaction for the block after its best.
constexpr bool era_dead_at(std::uint64_t birth, std::uint64_t best) { return best + 1 >= birth + kMortalPeriod; }

// Whether the node's text of a refused submission may mean a dead era: a
// signature over another block's hash than the era's birth block now has, or
// a birth block the node no longer (or not yet) knows.
bool era_refusal(std::string_view node_text);

// Decodes the reply of AccountNonceApi_account_nonce: 2, 4 or 8 bytes
// little-endian.
std::optional<std::uint64_t> decode_nonce_reply(scale::ByteView reply);

// The signer's next nonce as the node counts it: its account next-index
// where it serves one (transactions in unfinalized blocks and in its pool
// included), else the runtime's nonce at the best block. The runtime is asked
// once also when the next-index fails or runs out of time, so that the
// nonce is waited for one request bound and one fallback at most. Fails with
// the node's own cause.
Async<std::uint64_t> node_nonce(ChainClient& client, const Bytes& account);

}  // namespace vorn::chain
