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

// The newest messages of one chain, oldest first, behind a blocking lock
// that is never held across a suspension. A holder that unwinds by an
// exception poisons it for good.
class MessageWindow {
 public:
  struct Held {
    std::deque<ChainMessage> entries;
    // The client's chain generation (see `ChainClient::chain_generation`)
    // the entries are of; only the watcher changes it, with the entries.
    std::uint64_t chain = 0;
  };

  explicit MessageWindow(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const { return capacity_; }

  // Runs `f` on what the window holds, under the lock.
  template <class F>
  auto with_held(F&& f) -> std::expected<decltype(f(std::declval<Held&>())), Error> {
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
    if constexpr (std::is_void_v<decltype(f(held_))>) {
      f(held_);
      return {};
    } else {
      return f(held_);
    }
  }

 private:
  std::size_t capacity_;
  std::mutex mutex_;
  bool poisoned_ = false;
  Held held_;
};

// Copies of the newest max(limit, 1) entries, oldest first. With `chain`,
// none while the window still holds another chain's messages (the watcher
// has not yet taken a block of the chain the client follows): a reader never
// gets the messages of a chain the node no longer serves.
std::expected<std::vector<ChainMessage>, Error> read_recent_messages(MessageWindow& window, std::size_t limit,
                                                                     std::optional<std::uint64_t> chain = std::nullopt);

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
  // whole, under one lock, what it held of that chain, as the messages of
  // the client's chain generation `chain`; that chain is no longer kept here,
  // and its last block taken is returned. Without, the window is left as it
  // is, for the next chain's first block to replace.
  std::expected<std::optional<BlockRef>, Error> turn(MessageWindow& window, std::optional<BlockRef> leaving,
                                                    std::optional<std::size_t> back, std::uint64_t chain);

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
// outage. It names each turn to another genesis once, saying which of the
// two it did. When a block cannot be read it logs why and tries that block
// again after a pause (1 s doubling up to 30 s, cut short when the node's
// link comes back); when it cannot tell whether the chain is one followed
// before, within 2 s.
void spawn_message_watcher(const boost::asio::any_io_executor& executor, std::shared_ptr<ChainClient> client,
                           std::shared_ptr<MessageWindow> window);

// The messages of one block's events, the block of the client's chain
// generation `chain`, appended to the window, trimmed to its capacity; when
// the window holds another chain's messages, they replace them under the same
// lock, so no reader sees two chains' messages. An event that does not fit
// the message shapes is skipped with a WARN naming the block. Exposed for
// tests.
std::expected<void, Error> append_block_messages(MessageWindow& window, std::uint64_t block,
                                                 const std::vector<BlockEvent>& events, std::uint64_t chain = 0);

}  // namespace vorn::chain
