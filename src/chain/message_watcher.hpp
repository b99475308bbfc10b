#pragma once
// The newest broadcast and directed messages of the game, kept from the
// events of finalized blocks by a background task.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "chain/chain_client.hpp"
#include "model/snapshot.hpp"
#include "platform/error.hpp"

namespace vorn::chain {

struct ChainMessage {
  model::MessageKind kind = model::MessageKind::Broadcast;
  std::uint64_t block = 0;
  std::uint64_t sender = 0;
  std::optional<std::uint64_t> recipient;
  model::Position position;
  std::string content;
  bool operator==(const ChainMessage&) const = default;
};

Error message_window_poisoned();

// The newest messages, oldest first, behind a blocking lock that is never
// held across a suspension. A holder that unwinds by an exception poisons it
// for good.
class MessageWindow {
 public:
  explicit MessageWindow(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }

  // Runs `f` on the entries under the lock.
  template <class F>
  auto with_entries(F&& f) -> std::expected<decltype(f(std::declval<std::deque<ChainMessage>&>())), Error> {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(message_window_poisoned());
    const int unwinding = std::uncaught_exceptions();
    struct Poison {
      MessageWindow& w;
      int unwinding;
      ~Poison() {
        if (std::uncaught_exceptions() > unwinding) w.poisoned_ = true;
      }
    } poison{*this, unwinding};
    if constexpr (std::is_void_v<decltype(f(entries_))>) {
      f(entries_);
      return {};
    } else {
      return f(entries_);
    }
  }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  bool poisoned_ = false;
  std::deque<ChainMessage> entries_;
};

// Copies of the newest max(limit, 1) entries, oldest first.
std::expected<std::vector<ChainMessage>, Error> read_recent_messages(MessageWindow& window, std::size_t limit);

model::WorldMessage to_world_message(ChainMessage m);

// What the window held of the chains the watcher left, each by the last
// block taken there, most recently left first. Only a few are kept, so
// memory stays bounded however often the node turns from chain to chain.
class LeftChains {
 public:
  static constexpr std::size_t kKept = 4;

  // The last blocks taken, most recently left first: a node whose chain holds
  // one of them serves that chain again.
  std::vector<BlockRef> lasts() const;
  // Turns the window from the chain it holds, left at `leaving` (none when no
  // block of it was taken), which is kept here from then on. With `back`, an
  // index into `lasts()` as it was before the call, the window gets back
  // whole, under one lock, what it held of that chain, which is no longer
  // kept here, and its last block taken is returned; without, the window is
  // left as it is, for the next chain's first block to replace.
  std::expected<std::optional<BlockRef>, Error> turn(MessageWindow& window, std::optional<BlockRef> leaving,
                                                    std::optional<std::size_t> back);

 private:
  struct Left {
    BlockRef last;
    std::deque<ChainMessage> messages;
  };
  std::deque<Left> left_;
};

// Starts the watcher and its first-block logger as detached tasks on
// `executor`. The watcher appends the messages of every finalized block the
// client follows (see `ChainClient::follow`) to `window`, in block order,
// and never mixes two chains: when the client follows another chain, the
// window starts afresh from that chain's head, unless the watcher followed
// that chain before; then the window gets back what it held of it and goes on
// from the last block taken there, the blocks since filled in as after an
// outage. When a block cannot be read it logs why and tries that block again
// after a pause (1 s doubling up to 30 s, cut short when the node's link
// comes back).
void spawn_message_watcher(const boost::asio::any_io_executor& executor, std::shared_ptr<ChainClient> client,
                           std::shared_ptr<MessageWindow> window);

// The messages of one block's events appended to the window, trimmed to its
// capacity; with `fresh` (the block is of another chain) they replace what the
// window held, under the same lock, so no reader sees two chains' messages
// nor an empty window between them. An event that does not fit the message
// shapes is skipped with a WARN naming the block. Exposed for tests.
std::expected<void, Error> append_block_messages(MessageWindow& window, std::uint64_t block,
                                                 const std::vector<BlockEvent>& events, bool fresh = false);

}  // namespace vorn::chain
