#pragma once
// Signed submission: one runtime call signed by the connection's signer,
// handed to the node with a status watch, followed to its finalized block
// within 30 seconds, and judged by that block's events.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "chain/chain_client.hpp"
#include "chain/events.hpp"
#include "chain/extrinsic.hpp"
#include "chain/nonce_sequence.hpp"

namespace vorn::chain {

class UpstreamSigner;
class FateFollowUp;

struct SubmitReceipt {
  std::string status;  // "finalized" or "finalized_with_error"
  std::string extrinsic_hash;
  std::string block_hash;
  std::optional<std::string> error;
  bool success = false;
  // The events applying the transaction emitted, when they could be read.
  std::vector<BlockEvent> events;
};

// How far a submission that ended before a receipt got.
enum class SubmitStage : std::uint8_t {
  NotSent,   // it ended before the node was asked to take it
  Refused,   // the node refused it, or dropped it or found it invalid later
  TimedOut,  // not finalized in time: our wait ran out, or the node gave up on its block
  Lost,      // the status watch ended, or the node dropped it after passing it on: fate unknown
  Expired,   // the node took it and lost it: its era ran out on its chain with its nonce unused
  Unknown,   // no block of its era holds it, yet its nonce was used: nothing more can tell
  Unjudged,  // finalized in a block of its chain whose events could not be read or decoded there
};

// Whether a submission that ended at `stage` left its transaction's fate
// unknown: neither refused nor judged, so it may still land or have run.
constexpr bool leaves_fate_unknown(SubmitStage stage) {
  return stage == SubmitStage::TimedOut || stage == SubmitStage::Lost || stage == SubmitStage::Unknown ||
         stage == SubmitStage::Unjudged;
}

// A handed-over transaction whose fate was still unknown when its answer was
// given: where it may yet be found.
struct Unsettled {
  Hash32 hash{};
  TxHasher hasher = TxHasher::Blake2_256;
  std::uint64_t searched_to = 0;  // no finalized block up to this one holds it
  std::string searched_hash;      // that block's hash, once one was searched
  std::uint64_t last_block = 0;   // its era lets no later block hold it
  // Its chain: only a node serving this genesis can tell its fate.
  std::string genesis;
  // Its signer's account and nonce: a nonce still unused at the era's last
  // block is the second witness that it was not included.
  Bytes account;
  std::uint64_t nonce = 0;
  // Where its chain finalized it, when that block's events could not be
  // read yet: only they can judge it.
  std::optional<BlockRef> found;
};

// A submission that ended before a receipt. Once the transaction was handed
// to the node its hash is known: it may still land.
struct SubmitFailure {
  Error error;
  std::optional<std::string> tx_hash;
  SubmitStage stage = SubmitStage::NotSent;
  // Set when it may still land and the client is not closing.
  std::optional<Unsettled> unsettled{};
  // Unjudged: the block holding it (bare hex), and the index of the event
  // there that could not be decoded, when that was why.
  std::optional<std::string> block_hash{};
  std::optional<std::size_t> undecodable_event{};
};

// How long a handed-over transaction is followed to its finalized block
// before it is answered, and how long the reads that judge it are retried.
inline constexpr std::chrono::milliseconds kFinalizationWait{30'000};

// A hash as the node writes it ("0x"-prefixed, any case), in the receipt's
// form.
std::string receipt_hash(std::string_view node_hash);

// The text of a DispatchError value, by the kinds of the runtime's type and
// the pallet errors of its metadata.
Result<std::string> dispatch_error_text(const metadata::Metadata& m, const scale::Value& error);

// Finds the transaction in its finalized block and judges it by that
// block's events. Only its own chain (`genesis`) is a witness: every read is
// made at the block's hash, which names a block of that chain alone, and
// retried until `deadline`. Fails, with why, when that chain could not tell
// in time: the fate stays unknown. The anchor moves to the block only while
// the node names `genesis`. Events of the block that cannot be decoded
// judge nothing either: it fails with why, and `undecodable`, when given,
// learns the index of the event that could not be decoded. Its `index` in
// the block, when the caller read the block's body already, is not read
// again.
Async<SubmitReceipt> classify(ChainClient& client, SubmitReceipt r, const std::string& block_hash,
                              std::optional<std::uint64_t> number, const Hash32& tx_hash, TxHasher hasher,
                              const std::string& genesis, std::chrono::steady_clock::time_point deadline,
                              std::optional<std::uint32_t> index = std::nullopt,
                              std::optional<std::size_t>* undecodable = nullptr);

// The answer's text for a transaction its chain finalized in `block` whose
// verdict could not be read there.
std::string unjudged_text(const std::string& tx_hash, const std::string& block, const Error& why);

// Checks the signer against the client's flavour, then signs, submits,
// waits and classifies; with the node's nonce read ahead when given. A watch
// that ends early, or a status that leaves the fate open, is not the
// transaction's end: the finalized blocks of its chain after the one it was
// signed at are searched for it within the same wait, as they are for a
// submission whose answer was lost after it was written. One not found in
// time, and a finalized one whose chain cannot be read in time, end with
// their fate unknown and followed. A
// transaction of the same hash that `follow_ups` follows is settled at the
// hand-over.
boost::asio::awaitable<std::expected<SubmitReceipt, SubmitFailure>> submit_with_signer(
    ChainClient& client, const UpstreamSigner& signer, NonceSequence& nonces, const RuntimeCall& call,
    std::shared_ptr<NonceReadAhead> read_ahead = nullptr, FateFollowUp* follow_ups = nullptr);

}  // namespace vorn::chain
