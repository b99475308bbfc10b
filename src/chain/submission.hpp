#pragma once
// Signed submission: one runtime call signed by the connection's signer,
// handed to the node with a status watch, followed to its finalized block
// within 30 seconds, and judged by that block's events.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chain/chain_client.hpp"
#include "chain/events.hpp"
#include "chain/extrinsic.hpp"
#include "platform/async/async_mutex.hpp"

namespace vorn::chain {

class UpstreamSigner;

struct SubmitReceipt {
  std::string status;  // "finalized" or "finalized_with_error"
  std::string extrinsic_hash;
  std::string block_hash;
  std::optional<std::string> error;
  bool success = false;
  // The events applying the transaction emitted, when they could be read.
  std::vector<BlockEvent> events;
};

// A submission that ended before a receipt. Once the transaction was handed
// to the node its hash is known: it may still land.
struct SubmitFailure {
  Error error;
  std::optional<std::string> tx_hash;
};

// The nonces of one signer. The chain's nonce at the finalized block lags
// behind transactions still in the pool or in unfinalized blocks, so the
// next nonce is the larger of the chain's and the one after the last
// transaction handed over. The lock is held from reading the nonce to the
// node's answer to the hand-over: two submissions never sign one nonce.
class NonceSequence {
 public:
  explicit NonceSequence(boost::asio::any_io_executor ex) : mutex_(std::move(ex)) {}
  async::AsyncMutex& mutex() { return mutex_; }

  // Under the lock.
  std::uint64_t next(std::uint64_t chain_nonce) const {
    return after_last_ && *after_last_ > chain_nonce ? *after_last_ : chain_nonce;
  }
  void handed_over(std::uint64_t nonce) { after_last_ = nonce + 1; }
  // A transaction that will not land gives its nonce back, unless later
  // ones were signed meanwhile; the chain's nonce decides again.
  void lost(std::uint64_t nonce);

 private:
  async::AsyncMutex mutex_;
  std::optional<std::uint64_t> after_last_;
};

// How long a handed-over transaction is followed to its finalized block.
inline constexpr std::chrono::milliseconds kFinalizationWait{30'000};

// Decodes the reply of AccountNonceApi_account_nonce: 2, 4 or 8 bytes
// little-endian.
std::optional<std::uint64_t> decode_nonce_reply(scale::ByteView reply);

// The text of a DispatchError value, by the kinds of the runtime's type and
// the pallet errors of its metadata.
Result<std::string> dispatch_error_text(const metadata::Metadata& m, const scale::Value& error);

// Checks the signer against the client's flavour, then signs, submits,
// waits and classifies.
boost::asio::awaitable<std::expected<SubmitReceipt, SubmitFailure>> submit_with_signer(
    ChainClient& client, const UpstreamSigner& signer, NonceSequence& nonces, const RuntimeCall& call);

}  // namespace vorn::chain
