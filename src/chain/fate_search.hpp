#pragma once
// The search of a transaction of unknown fate in the finalized blocks of its
// chain: within its submission's wait, and after its answer by one follow-up
// for all of them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "chain/chain_client.hpp"
#include "chain/submission.hpp"

namespace vorn::chain {

// Where a transaction of unknown fate stands after a look at its chain.
enum class Fate : std::uint8_t {
  Open,         // it may be in a block not searched yet
  Found,        // in `block`
  NotIncluded,  // no block of its era holds it, and its nonce is unused there
  Unknown,      // no block of its era holds it, yet its nonce was used: nothing more can tell
};

struct Tracked {
  Unsettled tx;
  Fate fate = Fate::Open;
  BlockRef block;
  std::optional<std::uint32_t> index;  // its place in `block`, when the search read its body
};

// What the chain told of a transaction it does not hold: "not included up
// to block N, the last its era allows" (NotIncluded) or "no block of its era
// up to block N holds it, yet its nonce was used" (Unknown).
std::string verdict_text(const Tracked& t);

// Within the wait: looks until the transaction's fate is settled or
// `deadline` comes (or the client closes).
boost::asio::awaitable<Tracked> find_landed(ChainClient& client, Unsettled tx,
                                            std::chrono::steady_clock::time_point deadline);

// The transactions answered with their fate unknown, followed on their own
// chain by one task until each is found or its era has ended there: every
// new finalized block is read once for all of them, a failed read pauses
// (1 s doubling to 30 s, less when the node's link is back), and nothing is
// asked while the chain stands still or another chain is served. The task
// runs only while something is followed and ends with the client.
class FateFollowUp : public std::enable_shared_from_this<FateFollowUp> {
 public:
  // Called once, on the task, when its fate is known: found (with the
  // receipt of the block holding it, once its chain can be read there, or
  // with why not once its era is long over), not included, or unknown for
  // good.
  using Known = std::function<void(const Tracked&, const SubmitReceipt&)>;

  FateFollowUp(std::shared_ptr<ChainClient> client, boost::asio::any_io_executor executor)
      : client_(std::move(client)), executor_(std::move(executor)) {}

  // Any thread. A transaction of the same hash followed already is replaced.
  void follow(Unsettled tx, Known known);
  // A new submission of the same transaction owns its verdict from now on:
  // its follow-up ends unreported. Any thread.
  void settle(const Hash32& hash);
  std::size_t followed() const;

 private:
  struct Entry {
    std::uint64_t id = 0;
    Unsettled tx;
    Known known;
  };
  boost::asio::awaitable<void> run();

  std::shared_ptr<ChainClient> client_;
  boost::asio::any_io_executor executor_;
  mutable std::mutex mutex_;  // guards everything below
  std::map<Hash32, Entry> entries_;
  std::uint64_t next_id_ = 0;
  bool running_ = false;
};

}  // namespace vorn::chain
