// The follower of the node's finalized heads (see chain_client.hpp).
//
// A head is taken from its header alone while the runtime stays: its hash is
// the header's own once the node has confirmed, once per connection, that it
// hashes headers so; its runtime version is its parent's when it follows the
// head before it and its digest tells of no new runtime. The node is asked
// the version at the first head of a connection, at a head past blocks the
// stream did not show, at a head whose digest says RuntimeEnvironmentUpdated,
// and at every head while the node's runtime version stream names a version
// no finalized head has shown yet (an upgrade that left no digest).

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "chain/chain_client.hpp"
#include "platform/log.hpp"

namespace vorn::chain {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One task, so its own members need no lock.
class ChainClient::Follower {
 public:
  Follower(std::shared_ptr<ChainClient> client, FollowOptions options) : c_(std::move(client)), o_(options) {}

  asio::awaitable<void> run() {
    milliseconds pause{0};
    for (;;) {
      if (c_->closed()) co_return;
      if (pause.count() > 0) {
        log::info(log::kChain, "subscribing to finalized heads again after " + std::to_string(pause.count()) + " ms");
        // The node's own refusal is paced here; the link coming back ends it.
        co_await c_->pause_unless_back(pause);
        if (c_->closed()) co_return;
      }
      const std::uint64_t on = c_->backend_->connection();
      auto heads = co_await c_->backend_->subscribe_finalized_heads();
      if (c_->closed()) co_return;
      if (!heads) {
        // Meanwhile the anchor follows what the node says when asked.
        if (auto head = co_await node_head()) co_await take(*head);
        if (link_failure(heads.error()) != nullptr || c_->backend_->connection() != on) {
          // The link's loss, logged and paced by the link: subscribe again
          // the moment it is back, at once when the link has moved on from
          // the connection asked (the bound only covers a return that came
          // between the failure and the wait).
          pause = milliseconds{0};
          if (c_->backend_->connection() == on) co_await c_->pause_unless_back(kLinkRecheck);
          continue;
        }
        log::warn(log::kChain, "finalized-head subscription failed", {{"reason", heads.error().chain()}});
        pause = grow(pause);
        continue;
      }
      switch (co_await read(*heads)) {
        case Ended::Carried:
        case Ended::Link:  // at once, on the link's schedule
          pause = milliseconds{0};
          break;
        case Ended::Silent:
          pause = grow(pause);
          break;
      }
    }
  }

 private:
  // How a subscription ended: after it announced a block; on a connection
  // that ended; or without a block on a live connection.
  enum class Ended { Carried, Link, Silent };
  static constexpr milliseconds kLinkRecheck{2'000};

  // The newest stream header whose runtime version is known, and the
  // connection that told it.
  struct Seen {
    std::uint64_t number = 0;
    std::string hash;  // as its header hashes
    RuntimeVersion version;
    std::uint64_t on = 0;
  };

  // A finalized block as the node told it, on connection `on`.
  struct Announced {
    BlockRef block;
    std::uint64_t on = 0;
  };

  milliseconds grow(milliseconds p) const { return p.count() == 0 ? o_.first_pause : std::min(p * 2, o_.max_pause); }

  asio::awaitable<std::optional<Announced>> node_head() {
    const std::uint64_t on = c_->backend_->connection();
    auto head = co_await c_->backend_->finalized_head();
    if (!head) co_return std::nullopt;
    co_return Announced{std::move(*head), on};
  }

  // One subscription, until it ends or is found stalled.
  asio::awaitable<Ended> read(HeadStream& heads) {
    const std::uint64_t on = c_->backend_->connection();
    bool carried = false;
    std::size_t heard = 0;  // notifications of this subscription
    const auto started = Clock::now();
    auto last_heard = started;
    // A block the node has finalized beyond the stream, and since when.
    std::optional<std::pair<std::uint64_t, Clock::time_point>> ahead;
    // A new subscription starts from the node's own word as well, unless
    // the stream gives its head at once: asking first would hold the
    // stream's heads behind the answers of a slow node.
    bool asked_node = false;
    for (;;) {
      auto now = Clock::now();
      auto wake = std::min(last_heard + o_.quiet, now + milliseconds(1'000));
      if (!asked_node && heard == 0) wake = std::min(wake, started + o_.grace);
      if (ahead) wake = std::min(wake, ahead->second + o_.grace);
      if (pending_) wake = std::min(wake, retry_at_);
      auto got = co_await heads.next_until(wake);
      if (c_->closed()) co_return Ended::Carried;
      streamed(heads.take_version());
      if (!got) {
        if (c_->backend_->connection() != on) co_return Ended::Link;  // the link's loss says so
        log::info(log::kChain, "the finalized-head stream ended", {{"reason", got.error().chain()}});
        co_return carried ? Ended::Carried : Ended::Silent;
      }
      now = Clock::now();
      if (*got) {
        // A burst (finality catching up) is taken at its newest head and at
        // the heads that bring a new runtime; the blocks between reach
        // consumers through FinalizedBlocks, which fills gaps.
        std::vector<Header> burst{std::move(**got)};
        for (;;) {
          auto more = co_await heads.next_until(now);
          if (!more || !*more) break;
          burst.push_back(std::move(**more));
        }
        streamed(heads.take_version());
        heard += burst.size();
        // Beyond its first (the head at once), the stream is live again.
        if (heard > 1) stall_warned_.reset();
        carried = true;
        last_heard = now;
        for (const Header& h : burst) {
          if (!announced_ || h.number > *announced_) announced_ = h.number;
          if (ahead && h.number >= ahead->first) ahead.reset();
        }
        for (std::size_t i = 0; i < burst.size(); ++i) co_await take_header(burst[i], on, i + 1 == burst.size());
        continue;
      }
      if (!asked_node && heard == 0 && now >= started + o_.grace) {
        asked_node = true;
        if (auto head = co_await node_head()) co_await take(*head);
        continue;
      }
      if (pending_ && now >= retry_at_) co_await take(*pending_);
      if (ahead && now >= ahead->second + o_.grace) {
        // Once per stall, and again only now and then while it lasts.
        if (!stall_warned_ || now - *stall_warned_ >= o_.stall_warn_every) {
          log::warn(log::kChain, "the finalized-head stream stalled; subscribing again",
                    {{"announced", announced_.value_or(0)}, {"node_finalized", ahead->first}});
          stall_warned_ = now;
        }
        co_return Ended::Carried;  // at once, not after a pause
      }
      const std::optional<std::uint64_t> hinted = c_->hint_past(announced_.value_or(0), now - o_.grace);
      if (now >= last_heard + o_.quiet || (hinted && !ahead)) {
        last_heard = now;
        if (hinted) c_->drop_hint();  // the node's head below decides
        if (auto head = co_await node_head()) {
          const std::uint64_t n = head->block.number;
          co_await take(*head);
          if (n > announced_.value_or(0) && !ahead) ahead.emplace(n, Clock::now());
        }
      }
    }
  }

  // A version the node streamed for its best block: one that no finalized
  // head has shown yet makes every head asked until one shows it.
  void streamed(std::optional<RuntimeVersion> v) {
    if (!v) return;
    std::optional<RuntimeVersion> current;
    {
      std::lock_guard lock(c_->mutex_);
      if (c_->latest_) current = RuntimeVersion{{}, c_->latest_->spec_version, c_->latest_->transaction_version};
    }
    if (current && current->spec_version == v->spec_version &&
        current->transaction_version == v->transaction_version) {
      unseen_.reset();
      return;
    }
    unseen_ = std::move(*v);
  }

  // A version asked at a finalized block: a streamed version is shown once
  // one is at least as new (spec versions only grow). The version stream's
  // first word may come before any head is current, so the connection's
  // first head has to count too.
  void shown(const RuntimeVersion& v) {
    if (unseen_ && v.spec_version >= unseen_->spec_version) unseen_.reset();
  }

  // The runtime version at `h` when it follows the header before it on the
  // same connection and keeps its runtime.
  std::optional<RuntimeVersion> inherited(const Header& h, std::uint64_t on) const {
    if (!seen_ || seen_->on != on || unseen_ || h.runtime_updated) return std::nullopt;
    if (seen_->number + 1 != h.number || seen_->hash != h.parent_hash) return std::nullopt;
    return seen_->version;
  }

  // A header of the stream; `newest` of its burst. Others are taken only
  // when they bring a new runtime, so that it is read at its own block.
  asio::awaitable<void> take_header(const Header& h, std::uint64_t on, bool newest) {
    std::optional<RuntimeVersion> version = inherited(h, on);
    if (!newest && !h.runtime_updated) {
      if (version) {
        seen_ = Seen{h.number, h.hash, *version, on};
        // Its hash is the header's (the parent's was, and this connection
        // was checked): what the message watcher would ask next.
        if (headers_hashed_ && hashes_on_ == on) {
          std::lock_guard lock(c_->mutex_);
          c_->remember(BlockRef{h.hash, h.number}, version->spec_version, version->transaction_version);
        }
      } else {
        seen_.reset();
      }
      co_return;
    }
    std::string hash;
    if (hashes_on_ != on) {
      // The connection's first head: its hash is checked against the
      // node's, the genesis asked, and the version asked at the header's
      // hash, all at once (the version counts only if the hash holds).
      using namespace asio::experimental::awaitable_operators;
      // (No structured binding, nor a temporary in the awaited call: g++ 12
      // destroys those twice in a coroutine.)
      auto answers = co_await (c_->check_genesis(false) && c_->backend_->block_hash(h.number) &&
                               c_->backend_->runtime_version(h.hash));
      // The genesis, failed or not, is asked again where it decides (replacing).
      auto& node_hash = std::get<1>(answers);
      auto& asked = std::get<2>(answers);
      if (!node_hash || !*node_hash) {
        no_hash(h.number, node_hash);
        co_return;
      }
      hashes_on_ = on;
      const bool hashed = **node_hash == h.hash;
      if (hashed != headers_hashed_) {
        headers_hashed_ = hashed;
        if (!hashed) {
          log::info(log::kChain, "the node's block hashes are not those of its headers; each head's hash is asked",
                    {{"block", h.number}});
        }
      }
      hash = std::move(**node_hash);
      version = hashed && asked ? std::optional<RuntimeVersion>(std::move(*asked)) : std::nullopt;
      if (version) shown(*version);
    } else if (headers_hashed_) {
      hash = h.hash;
    } else {
      auto node_hash = co_await c_->backend_->block_hash(h.number);
      if (!node_hash || !*node_hash) {
        no_hash(h.number, node_hash);
        co_return;
      }
      hash = std::move(**node_hash);
    }
    // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
    const Announced head{BlockRef{std::move(hash), h.number}, on};
    auto taken = co_await take(head, version);
    if (taken) {
      seen_ = Seen{h.number, h.hash, *taken, on};
    } else {
      seen_.reset();
    }
  }

  void no_hash(std::uint64_t n, const std::expected<std::optional<std::string>, Error>& hash) {
    seen_.reset();
    failed("cannot read the hash of finalized block " + std::to_string(n) + ": " +
               (hash ? std::string("the node knows no such block") : hash.error().chain()),
           "block hash", false);
  }

  // Makes `head` the current block when it is newer, or when the node's
  // chain no longer holds the current one; `known`: its runtime version,
  // asked of the node when none. The version it was taken with, if taken.
  asio::awaitable<std::optional<RuntimeVersion>> take(const Announced& wanted,
                                                      std::optional<RuntimeVersion> known = std::nullopt) {
    const Announced told = wanted;  // `wanted` may be `pending_`, which this resets
    const BlockRef& head = told.block;
    std::optional<AnchoredView> latest;
    {
      std::lock_guard lock(c_->mutex_);
      latest = c_->latest_;
    }
    const std::uint64_t on = c_->backend_->connection();
    bool vouched = false;
    const std::optional<bool> replace = co_await c_->replacing(latest, head, &vouched);
    if (!replace) {
      // By the announcement itself, or by the node's answer on `on`.
      if (vouched) c_->confirmed(head.hash == latest->block.hash ? told.on : on);
      co_return std::nullopt;
    }
    if (*replace) announced_ = head.number;
    if (!known) {
      auto version = co_await c_->backend_->runtime_version(head.hash);
      if (!version) {
        pending_ = told;
        failed("cannot read the runtime version of finalized block " + std::to_string(head.number) + ": " +
                   version.error().chain(),
               "runtime version", false);
        co_return std::nullopt;
      }
      known = std::move(*version);
      shown(*known);
    }
    auto meta = co_await c_->metadata_for(head.hash, known->spec_version);
    if (!meta) {
      pending_ = told;
      const std::string text = "cannot read the runtime metadata of spec version " +
                               std::to_string(known->spec_version) + " at block " + std::to_string(head.number) +
                               ": " + meta.error().chain();
      {
        std::lock_guard lock(c_->mutex_);
        c_->unreadable_runtime_ = Error(text);
      }
      failed(text, "metadata " + std::to_string(known->spec_version), true);
      co_return std::nullopt;
    }
    if (pending_ && !last_failure_.empty()) {
      log::info(log::kChain, "finalized blocks are read again",
                {{"block", head.number}, {"spec_version", known->spec_version}});
    }
    pending_.reset();
    retry_pause_ = milliseconds{0};
    last_failure_.clear();
    {
      std::lock_guard lock(c_->mutex_);
      c_->unreadable_runtime_.reset();
    }
    c_->set_current(AnchoredView{head, known->spec_version, std::move(*meta), known->transaction_version}, told.on,
                    *replace);
    co_return known;
  }

  // Logged once while failures of one `kind` follow each other, whatever
  // block they name; tried again after a pause that doubles while it fails.
  void failed(const std::string& text, const std::string& kind, bool runtime) {
    retry_pause_ = grow(retry_pause_);
    retry_at_ = Clock::now() + retry_pause_;
    if (kind == last_failure_) return;
    last_failure_ = kind;
    if (runtime) {
      log::error(log::kChain, text, {{"retry_ms", retry_pause_.count()}});
    } else {
      log::warn(log::kChain, text, {{"retry_ms", retry_pause_.count()}});
    }
  }

  std::shared_ptr<ChainClient> c_;
  const FollowOptions o_;
  std::optional<std::uint64_t> announced_;  // the newest number the stream announced
  std::optional<Announced> pending_;        // a newer block not yet anchored to
  Clock::time_point retry_at_;
  milliseconds retry_pause_{0};
  std::string last_failure_;  // the kind of the last failure logged, empty after a success
  std::optional<Clock::time_point> stall_warned_;  // while streams keep stalling
  std::optional<Seen> seen_;
  // The connection whose first head checked the header hashes, and whether
  // the node's hashes are those of its headers.
  std::optional<std::uint64_t> hashes_on_;
  bool headers_hashed_ = true;
  std::optional<RuntimeVersion> unseen_;  // streamed, not yet shown by a finalized head
};

void ChainClient::follow(const asio::any_io_executor& executor, FollowOptions options) {
  auto follower = std::make_shared<Follower>(shared_from_this(), options);
  asio::co_spawn(
      executor, [follower]() -> asio::awaitable<void> { co_await follower->run(); }, asio::detached);
}

}  // namespace vorn::chain
