#include "chain/message_watcher.hpp"

#include <algorithm>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chain/chain_spec.hpp"
#include "platform/log.hpp"

namespace vorn::chain {

namespace asio = boost::asio;
using boost::system::error_code;

Error message_window_poisoned() {
  return Error("message_window poisoned: poisoned lock: another task failed inside");
}

std::expected<std::vector<ChainMessage>, Error> read_recent_messages(MessageWindow& window, std::size_t limit,
                                                                     std::optional<std::uint64_t> chain) {
  const std::size_t n = std::max<std::size_t>(limit, 1);
  return window.with_held([n, chain](MessageWindow::Held& held) {
    if (chain && held.chain != *chain) return std::vector<ChainMessage>();
    const std::size_t take = std::min(n, held.entries.size());
    return std::vector<ChainMessage>(held.entries.end() - static_cast<std::ptrdiff_t>(take), held.entries.end());
  });
}

model::WorldMessage to_world_message(ChainMessage m) {
  model::WorldMessage w;
  w.kind = m.kind;
  w.block = m.block;
  w.from_agent_id = std::to_string(m.sender);
  if (m.recipient) w.to_agent_id = std::to_string(*m.recipient);
  w.position = m.position;
  w.content = std::move(m.content);
  return w;
}

namespace {

// An integer of any width or sign whose value fits `max`.
std::optional<std::uint64_t> unsigned_field(const scale::Value& v, std::uint64_t max) {
  if (v.kind() == scale::Value::Kind::UInt) {
    if (v.as_uint() > max) return std::nullopt;
    return static_cast<std::uint64_t>(v.as_uint());
  }
  if (v.kind() == scale::Value::Kind::Int) {
    if (v.as_int() < 0 || static_cast<scale::u128>(v.as_int()) > max) return std::nullopt;
    return static_cast<std::uint64_t>(v.as_int());
  }
  // A newtype around an integer (an id type of the runtime).
  if (v.kind() == scale::Value::Kind::Composite && v.as_composite().values.size() == 1) {
    return unsigned_field(v.as_composite().values[0], max);
  }
  return std::nullopt;
}

std::optional<model::Position> position_field(const scale::Value& v) {
  if (v.kind() != scale::Value::Kind::Composite || v.as_composite().values.size() != 2) return std::nullopt;
  auto x = unsigned_field(v.as_composite().values[0], UINT32_MAX);
  auto y = unsigned_field(v.as_composite().values[1], UINT32_MAX);
  if (!x || !y) return std::nullopt;
  return model::Position{static_cast<std::int32_t>(static_cast<std::uint32_t>(*x)),
                         static_cast<std::int32_t>(static_cast<std::uint32_t>(*y))};
}

std::optional<std::string> content_field(const scale::Value& v) {
  if (v.kind() == scale::Value::Kind::Bytes) {
    const auto& b = v.as_bytes();
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
  if (v.kind() == scale::Value::Kind::String) return utf8_lossy(v.as_string());
  // A bounded vector is a newtype around the bytes.
  if (v.kind() == scale::Value::Kind::Composite && v.as_composite().values.size() == 1) {
    return content_field(v.as_composite().values[0]);
  }
  return std::nullopt;
}

// The message an event carries; none for events of other kinds, an error
// text for a message event of the wrong shape.
std::expected<std::optional<ChainMessage>, std::string> message_of(std::uint64_t block, const BlockEvent& e) {
  if (e.pallet != "Message") return std::nullopt;
  const bool broadcast = e.variant == "BroadcastMessage";
  if (!broadcast && e.variant != "DirectedMessage") return std::nullopt;
  const char* context = broadcast ? "decode broadcast event fields" : "decode directed event fields";
  const std::size_t want = broadcast ? 3 : 4;
  if (e.fields.size() != want) return std::unexpected(std::string(context));
  ChainMessage m;
  m.kind = broadcast ? model::MessageKind::Broadcast : model::MessageKind::Directed;
  m.block = block;
  auto sender = unsigned_field(e.fields[0], UINT64_MAX);
  if (!sender) return std::unexpected(std::string(context));
  m.sender = *sender;
  std::size_t next = 1;
  if (!broadcast) {
    auto recipient = unsigned_field(e.fields[1], UINT64_MAX);
    if (!recipient) return std::unexpected(std::string(context));
    m.recipient = *recipient;
    next = 2;
  }
  auto position = position_field(e.fields[next]);
  auto content = content_field(e.fields[next + 1]);
  if (!position || !content) return std::unexpected(std::string(context));
  m.position = *position;
  m.content = std::move(*content);
  return m;
}

void warn_skipped(std::uint64_t block, std::string_view why) {
  log::warn(log::kChain, "message watcher skipped an event of block " + std::to_string(block) + ": " + std::string(why));
}

// A one-shot report of the first block, or of why none came.
struct Bootstrap {
  using Channel = asio::experimental::concurrent_channel<void(error_code, std::optional<std::uint64_t>, std::string)>;
  std::shared_ptr<Channel> channel;
  bool pending = true;

  void send_block(std::uint64_t n) {
    if (!pending) return;
    pending = false;
    channel->try_send(error_code{}, n, std::string());
  }
  void send_error(std::string text) {
    if (!pending) return;
    pending = false;
    channel->try_send(error_code{}, std::nullopt, std::move(text));
  }
};

asio::awaitable<void> log_watcher_bootstrap(std::shared_ptr<Bootstrap::Channel> channel) {
  auto [ec, block, text] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    log::warn(log::kChain, "message watcher bootstrap channel closed");
  } else if (block) {
    log::info(log::kChain, "first finalized block " + std::to_string(*block));
  } else {
    log::warn(log::kChain, "message watcher bootstrap failed: " + text);
  }
}

// Why following stopped, and at which block when one could not be read.
struct Stop {
  Error error;
  std::optional<std::uint64_t> block;
  // Whether the chain the node serves is one left before is still unknown:
  // the window answers no messages until it is, so it is asked again soon.
  bool undecided = false;
};

struct Watcher {
  std::shared_ptr<ChainClient> client;
  std::shared_ptr<MessageWindow> window;
  Bootstrap bootstrap;
  std::optional<BlockRef> last_done;
  std::uint64_t chain = 0;  // the client's chain generation of `last_done`
  LeftChains left;
  bool fatal = false;       // a poisoned window: no restart can help
  bool progressed = false;

  std::optional<std::uint64_t> after() const {
    return last_done ? std::optional<std::uint64_t>(last_done->number) : std::nullopt;
  }

  // Which of the chains left the node serves now, if any: the one whose last
  // block taken is on its chain.
  asio::awaitable<std::expected<std::optional<std::size_t>, Error>> find_left() {
    const std::vector<BlockRef> lasts = left.lasts();
    for (std::size_t i = 0; i < lasts.size(); ++i) {
      auto hash = co_await client->backend().block_hash(lasts[i].number);
      if (!hash) co_return std::unexpected(hash.error());
      if (*hash == lasts[i].hash) co_return i;
    }
    co_return std::nullopt;
  }

  // Leaves the chain the window holds for the client's chain `generation`:
  // back where it was left when `back` names a chain left before; else the
  // window is replaced from the next block taken, that chain's head.
  std::expected<void, Error> turn(std::uint64_t generation, std::optional<std::size_t> back) {
    auto resumed = left.turn(*window, std::exchange(last_done, std::nullopt), back, generation);
    if (!resumed) return std::unexpected(resumed.error());
    chain = generation;
    last_done = std::move(*resumed);
    name_turn();
    return {};
  }

  // The client's turn to another genesis, named once the watcher knows
  // whether it goes on from a chain's last block or from its head.
  void name_turn() const {
    auto turned = client->take_genesis_turn();
    if (!turned) return;
    std::vector<log::Field> fields{{"genesis", turned->from}, {"new_genesis", turned->to}};
    if (!last_done) {
      log::event(spdlog::level::warn, log::kChain, "the node serves another chain; following it from its head", fields);
      return;
    }
    fields.push_back({"block", last_done->number});
    log::event(spdlog::level::warn, log::kChain,
               "the node serves another chain, one followed before; the message window resumes from its last block",
               fields);
  }

  // Follows the client's finalized blocks until a block cannot be read;
  // returns why.
  asio::awaitable<Stop> follow() {
    FinalizedBlocks blocks(client, after(), chain);
    for (;;) {
      auto block = co_await blocks.next();
      if (!block) {
        bootstrap.send_error(block.error().chain());
        co_return Stop{Error("finalized block stream error", block.error()), std::nullopt};
      }
      bootstrap.send_block(block->number);
      if (client->chain_generation() != blocks.chain()) {
        // Left of a chain the client no longer follows (a gap being filled
        // from a node that now serves another): that chain's head comes next.
        blocks = FinalizedBlocks(client, after(), chain);
        continue;
      }
      if (blocks.chain() != chain) {
        auto back = co_await find_left();
        if (!back) co_return Stop{Error("check the chains followed before", back.error()), block->number, true};
        if (auto turned = turn(blocks.chain(), *back); !turned) {
          fatal = true;
          co_return Stop{turned.error(), block->number};
        }
        if (*back) {
          // From the block after the last one taken there, as after an outage.
          blocks = FinalizedBlocks(client, after(), chain);
          continue;
        }
      }
      auto view = co_await client->anchor_at(*block);
      if (!view) co_return Stop{Error("anchor finalized block", view.error()), block->number};
      auto value = co_await client->events_value(*view);
      if (!value) co_return Stop{Error("fetch block events", value.error()), block->number};
      BlockEvents decoded = decode_block_events(*view->metadata, *value);
      if (decoded.failure) {
        log::warn(log::kChain, "message watcher skipped the events of block " + std::to_string(block->number) +
                                   " from the first it cannot decode: " + decoded.failure->chain());
      }
      auto appended = append_block_messages(*window, block->number, decoded.events, chain);
      if (!appended) {
        fatal = true;
        co_return Stop{appended.error(), block->number};
      }
      // By the node's own hash, should it have named another than the header's.
      last_done = client->resolved(*block);
      progressed = true;
    }
  }
};

// The window freezes while a block cannot be read; the block is tried again
// after a pause (1 s doubling up to 30 s while it fails, cut short when the
// link comes back), so no message is skipped; at most 2 s while the window
// answers nothing for want of knowing the chain. The current block moves on
// without the watcher. A block that keeps failing is named once, and each
// length of pause once.
asio::awaitable<void> run_message_watcher(std::shared_ptr<Watcher> w) {
  using std::chrono::milliseconds;
  constexpr milliseconds kFirstPause{1'000}, kMaxPause{30'000}, kMaxUndecidedPause{2'000};
  milliseconds pause = kFirstPause;
  milliseconds told{0};  // the last pause logged
  std::optional<std::pair<std::string, std::optional<std::uint64_t>>> warned;  // the last failure logged
  for (;;) {
    w->progressed = false;
    Stop stopped = co_await w->follow();
    if (w->client->closed()) co_return;  // the gateway is stopping, not a fault
    if (w->progressed) {
      pause = kFirstPause;
      told = milliseconds{0};
      warned.reset();
    }
    auto failure = std::pair(stopped.error.message(), stopped.block);
    if (w->fatal || warned != failure) {
      std::vector<log::Field> fields;
      if (stopped.block) fields.push_back({"block", *stopped.block});
      if (const Error* cause = stopped.error.cause()) fields.push_back({"reason", cause->chain()});
      log::event(spdlog::level::warn, log::kChain, "message watcher stopped: " + stopped.error.message(), fields);
      warned = std::move(failure);
    }
    if (w->fatal) co_return;
    const milliseconds wait = stopped.undecided ? std::min(pause, kMaxUndecidedPause) : pause;
    co_await w->client->pause_unless_back(wait);
    if (wait != told) {
      log::info(log::kChain, "message watcher retrying after " + std::to_string(wait.count()) + " ms");
      told = wait;
    }
    pause = std::min(pause * 2, kMaxPause);
  }
}

}  // namespace

std::expected<void, Error> append_block_messages(MessageWindow& window, std::uint64_t block,
                                                 const std::vector<BlockEvent>& events, std::uint64_t chain) {
  return window.with_held([&](MessageWindow::Held& held) {
    std::deque<ChainMessage>& entries = held.entries;
    if (held.chain != chain) {
      entries.clear();
      held.chain = chain;
    }
    for (const BlockEvent& e : events) {
      auto m = message_of(block, e);
      if (!m) {
        warn_skipped(block, m.error());
        continue;
      }
      if (!*m) continue;
      entries.push_back(std::move(**m));
      while (entries.size() > window.capacity()) entries.pop_front();
    }
  });
}

std::vector<BlockRef> LeftChains::lasts() const {
  std::vector<BlockRef> out;
  out.reserve(left_.size());
  for (const Left& l : left_) out.push_back(l.last);
  return out;
}

std::expected<std::optional<BlockRef>, Error> LeftChains::turn(MessageWindow& window, std::optional<BlockRef> leaving,
                                                               std::optional<std::size_t> back, std::uint64_t chain) {
  std::optional<Left> resumed;
  if (back) {
    resumed = std::move(left_.at(*back));
    left_.erase(left_.begin() + static_cast<std::ptrdiff_t>(*back));
  }
  std::deque<ChainMessage> held;
  auto turned = window.with_held([&](MessageWindow::Held& now) {
    if (!resumed) {
      if (leaving) held = now.entries;
      return;
    }
    held = std::exchange(now.entries, std::move(resumed->messages));
    now.chain = chain;
    while (now.entries.size() > window.capacity()) now.entries.pop_front();
  });
  if (!turned) return std::unexpected(turned.error());
  if (leaving) {
    left_.push_front(Left{std::move(*leaving), std::move(held)});
    if (left_.size() > kKept) left_.pop_back();
  }
  if (!resumed) return std::nullopt;
  return std::move(resumed->last);
}

void spawn_message_watcher(const asio::any_io_executor& executor, std::shared_ptr<ChainClient> client,
                           std::shared_ptr<MessageWindow> window) {
  auto channel = std::make_shared<Bootstrap::Channel>(executor, 1);
  auto w = std::make_shared<Watcher>();
  w->client = std::move(client);
  w->chain = w->client->chain_generation();
  w->window = std::move(window);
  w->bootstrap.channel = channel;
  asio::co_spawn(executor, run_message_watcher(std::move(w)), asio::detached);
  asio::co_spawn(executor, log_watcher_bootstrap(std::move(channel)), asio::detached);
}

}  // namespace vorn::chain
