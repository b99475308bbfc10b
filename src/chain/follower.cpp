// The follower of the node's finalized heads (see chain_client.hpp).
//
// A head is taken from its header alone while the runtime stays: its hash is
// the header's own once the node has confirmed that it hashes headers so
// (which holds across connections until the node shows otherwise: see
// ChainClient::HeaderHashes), or the next header's word for its parent; its
// runtime version is its parent's when it follows the head before it and its
// digest tells of no new runtime. The node is asked the version at a head
// past blocks the stream did not show, at a head whose digest says
// RuntimeEnvironmentUpdated, and at every head while the node's runtime
// version stream names a version no finalized head has shown yet (an
// upgrade that left no digest). A new connection costs the node its two
// subscriptions, and its genesis unless its first head is our current block.
//
// Its lines are paced: each kind at most once a minute, the repeats held
// back counted on the next; a failure that is the link's (its connection
// ended, no answer) is the link's to tell.

#include <algorithm>
#include <map>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "chain/chain_client.hpp"
#include "chain/chain_pace.hpp"
#include "platform/log.hpp"

namespace vorn::chain {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Lines of one kind at most once per interval; the ones held back meanwhile
// are counted on the next.
class LinePace {
 public:
  explicit LinePace(milliseconds every) : every_(every) {}

  void line(spdlog::level::level_enum level, const std::string& kind, const std::string& text,
            std::vector<log::Field> fields = {}) {
    const auto now = Clock::now();
    Said& said = said_[kind];
    if (said.at && now - *said.at < every_) {
      ++said.held_back;
      return;
    }
    if (said.held_back > 0) fields.push_back({"held_back", said.held_back});
    said = Said{now, 0};
    log::event(level, log::kChain, text, fields);
  }

 private:
  struct Said {
    std::optional<Clock::time_point> at;
    std::uint64_t held_back = 0;
  };
  milliseconds every_;
  std::map<std::string, Said> said_;  // by kind: a few fixed ones
};

}  // namespace

// One task, so its own members need no lock.
class ChainClient::Follower {
 public:
  Follower(std::shared_ptr<ChainClient> client, FollowOptions options)
      : c_(std::move(client)), o_(options), pace_(options.quiet), lines_(kLinesEvery) {}

  asio::awaitable<void> run() {
    milliseconds pause{0};
    for (;;) {
      if (c_->closed()) co_return;
      if (pause.count() > 0) {
        const std::string text = "subscribing to finalized heads again after " + std::to_string(pause.count()) + " ms";
        lines_.line(spdlog::level::info, text, text);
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
        if (no_word(heads.error()) || c_->backend_->connection() != on) {
          // The link's loss, logged and paced by the link: subscribe again
          // the moment it is back, at once when the link has moved on from
          // the connection asked (the bound only covers a return that came
          // between the failure and the wait).
          pause = milliseconds{0};
          if (c_->backend_->connection() == on) co_await c_->pause_unless_back(kLinkRecheck);
          continue;
        }
        pause = grow(pause);
        // By the pause it leads to, as the line that follows.
        lines_.line(spdlog::level::warn, "subscription failed " + std::to_string(pause.count()),
                    "finalized-head subscription failed", {{"reason", heads.error().chain()}});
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
    std::string hash;
    RuntimeVersion version;
    std::uint64_t on = 0;
    bool computed = false;  // `hash` is its header's, not the node's word
  };

  // A finalized block as the node told it, on connection `on`.
  struct Announced {
    BlockRef block;
    std::uint64_t on = 0;
    bool computed = false;  // its hash is its header's, not the node's word
    std::string parent;     // its parent's hash, where its header told it
  };

  milliseconds grow(milliseconds p) const { return p.count() == 0 ? o_.first_pause : std::min(p * 2, o_.max_pause); }

  asio::awaitable<std::optional<Announced>> node_head() {
    const std::uint64_t on = c_->backend_->connection();
    std::optional<BlockRef> current;
    {
      std::lock_guard lock(c_->mutex_);
      if (c_->latest_) current = c_->latest_->block;
    }
    auto head = co_await c_->backend_->finalized_head({}, current ? &*current : nullptr);
    if (!head) co_return std::nullopt;
    co_return Announced{std::move(*head), on, false, {}};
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
      const milliseconds quiet = pace_.quiet();
      auto wake = std::min(last_heard + quiet, now + milliseconds(1'000));
      if (!asked_node && heard == 0) wake = std::min(wake, started + o_.grace);
      if (ahead) wake = std::min(wake, ahead->second + o_.grace);
      if (pending_) wake = std::min(wake, retry_at_);
      auto got = co_await heads.next_until(wake);
      if (c_->closed()) co_return Ended::Carried;
      streamed(heads.take_version());
      if (!got) {
        // The link's loss, which says so itself.
        if (c_->backend_->connection() != on || no_word(got.error())) co_return Ended::Link;
        lines_.line(spdlog::level::info, "stream ended", "the finalized-head stream ended",
                    {{"reason", got.error().chain()}});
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
          if (!announced_ || h.number > *announced_) {
            announced_ = h.number;
            pace_.announced(now);
          }
          if (ahead && h.number >= ahead->first) ahead.reset();
        }
        for (std::size_t i = 0; i < burst.size(); ++i) {
          // The next header of the burst names this one's hash as the node makes it.
          const Header* next = i + 1 < burst.size() && burst[i + 1].number == burst[i].number + 1 ? &burst[i + 1]
                                                                                                  : nullptr;
          co_await take_header(burst[i], next != nullptr ? &next->parent_hash : nullptr, on, next == nullptr);
        }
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
      const bool was_quiet = now >= last_heard + quiet;
      if (was_quiet || (hinted && !ahead)) {
        last_heard = now;
        if (hinted) c_->drop_hint();  // the node's head below decides
        if (auto head = co_await node_head()) {
          const std::uint64_t n = head->block.number;
          co_await take(*head);
          if (n > announced_.value_or(0)) {
            if (!ahead) ahead.emplace(n, Clock::now());
          } else if (was_quiet) {
            pace_.unchanged();
          }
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

  // The runtime version at `h` when it follows the header before it and
  // keeps its runtime; on a new connection too, its parent's hash naming
  // the block before it.
  std::optional<RuntimeVersion> inherited(const Header& h) const {
    if (!seen_ || unseen_ || h.runtime_updated) return std::nullopt;
    if (seen_->number + 1 != h.number || seen_->hash != h.parent_hash) return std::nullopt;
    return seen_->version;
  }

  // A header names its parent by the node's hash: where the head before it
  // on this connection was taken at its header's hash, the two are checked.
  void check_parent(const Header& h, std::uint64_t on) {
    if (!seen_ || !seen_->computed || seen_->on != on || seen_->number + 1 != h.number) return;
    c_->learned(BlockRef{seen_->hash, seen_->number}, h.parent_hash);
    seen_->hash = h.parent_hash;
    seen_->computed = false;
  }

  bool shown_on(std::uint64_t on) const {
    std::lock_guard lock(c_->mutex_);
    return c_->shown_on(on);
  }

  // A header of the stream; `newest` of its burst; `told`: its hash as the
  // next header of the burst names it. Others are taken only when they
  // bring a new runtime, so that it is read at its own block.
  asio::awaitable<void> take_header(const Header& h, const std::string* told, std::uint64_t on, bool newest) {
    check_parent(h, on);
    if (told != nullptr) c_->learned(BlockRef{h.hash, h.number}, *told);
    std::optional<RuntimeVersion> version = inherited(h);
    if (!newest && !h.runtime_updated) {
      if (!version) {
        seen_.reset();
        co_return;
      }
      const bool computed = told == nullptr;
      const std::string hash = computed ? h.hash : *told;
      seen_ = Seen{h.number, hash, *version, on, computed};
      // What the message watcher asks next, once its hash is known.
      if (!computed || c_->header_hashes() == HeaderHashes::Theirs) {
        std::lock_guard lock(c_->mutex_);
        c_->remember(BlockRef{hash, h.number}, version->spec_version, version->transaction_version, computed);
      }
      co_return;
    }
    std::string hash;
    bool computed = false;
    if (told != nullptr) {
      hash = *told;
    } else if (c_->header_hashes() == HeaderHashes::Theirs) {
      hash = h.hash;
      computed = true;
    } else {
      // Until the node has shown its hashes are its headers' (or once it
      // has shown they are not), the head's hash is asked; the first time,
      // with the version at the header's hash beside it, which counts only
      // if that hash is the node's.
      const bool checking = c_->header_hashes() == HeaderHashes::Unchecked && !version;
      std::expected<std::optional<std::string>, Error> node_hash = std::optional<std::string>();
      std::expected<RuntimeVersion, Error> asked = std::unexpected(Error("not asked"));
      if (checking) {
        using namespace asio::experimental::awaitable_operators;
        // (No structured binding, nor a temporary in the awaited call: g++ 12
        // destroys those twice in a coroutine.)
        auto answers = co_await (c_->backend_->block_hash(h.number) && c_->backend_->runtime_version(h.hash));
        node_hash = std::move(std::get<0>(answers));
        asked = std::move(std::get<1>(answers));
      } else {
        node_hash = co_await c_->backend_->block_hash(h.number);
      }
      if (!node_hash || !*node_hash) {
        no_hash(h.number, node_hash);
        co_return;
      }
      c_->learned(BlockRef{h.hash, h.number}, **node_hash);
      hash = std::move(**node_hash);
      if (checking && hash == h.hash && asked) {
        version = std::move(*asked);
        shown(*version);
      }
    }
    // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
    const Announced head{BlockRef{hash, h.number}, on, computed, h.parent_hash};
    auto taken = co_await take(head, version);
    if (!taken) {
      // Not taken for a failure, which leaves it pending; a late word leaves
      // what was seen as it was.
      if (pending_ && pending_->block.number == h.number) seen_.reset();
      co_return;
    }
    // At the node's own hash, if it named another meanwhile.
    const BlockRef at = c_->resolved(head.block);
    seen_ = Seen{h.number, at.hash, *taken, on, computed && at.hash == hash};
  }

  void no_hash(std::uint64_t n, const std::expected<std::optional<std::string>, Error>& hash) {
    seen_.reset();
    failed("cannot read the hash of finalized block " + std::to_string(n) + ": " +
               (hash ? std::string("the node knows no such block") : hash.error().chain()),
           "block hash", false, !hash && no_word(hash.error()));
  }

  // Makes `head` the current block when it is newer, or when the node's
  // chain no longer holds the current one; `known`: its runtime version,
  // asked of the node when none. The version it was taken with, if taken.
  asio::awaitable<std::optional<RuntimeVersion>> take(const Announced& wanted,
                                                      std::optional<RuntimeVersion> known = std::nullopt) {
    const Announced told = wanted;  // `wanted` may be `pending_`, which this resets
    BlockRef head = told.block;
    bool computed = told.computed;
    std::optional<AnchoredView> latest;
    {
      std::lock_guard lock(c_->mutex_);
      latest = c_->latest_;
    }
    const std::uint64_t on = c_->backend_->connection();
    {
      // A connection whose chain could not be told is asked again on the
      // pause of its failure, not at every head.
      std::lock_guard lock(c_->mutex_);
      if (c_->untold_on(on) != nullptr && Clock::now() < retry_at_) {
        pending_ = told;
        co_return std::nullopt;
      }
    }
    // On a connection that has yet to show its chain, the genesis and the
    // version are asked together, so that a slow node answers both in one wait.
    std::optional<std::expected<RuntimeVersion, Error>> early;
    const bool child = latest && head.number == latest->block.number + 1 && told.parent == latest->block.hash;
    if (!known && latest && head.hash != latest->block.hash && !child && !shown_on(on)) {
      using namespace asio::experimental::awaitable_operators;
      auto answers = co_await (c_->check_genesis(false) && c_->version_at(head));
      early = std::move(std::get<1>(answers));
    }
    bool vouched = false;
    const Standing standing = co_await c_->replacing(latest, head, &vouched, {}, told.parent);
    if (standing == Standing::Untold) {
      pending_ = told;
      std::string why;
      {
        std::lock_guard lock(c_->mutex_);
        if (const Error* untold = c_->untold_on(on)) why = untold->chain();
      }
      failed("the finalized head " + std::to_string(head.number) + " is not taken: " + why, "chain", false);
      co_return std::nullopt;
    }
    if (standing == Standing::Late) {
      // By the announcement itself, or by the node's answer on `on`.
      if (vouched) c_->confirmed(head.hash == latest->block.hash ? told.on : on);
      // The current block again: the next head follows on from it.
      if (head.hash != latest->block.hash) co_return std::nullopt;
      co_return RuntimeVersion{{}, latest->spec_version, latest->transaction_version};
    }
    const bool replace = standing == Standing::Replaces;
    if (replace) announced_ = head.number;
    if (!known) {
      std::expected<RuntimeVersion, Error> version = std::unexpected(Error("not asked"));
      if (early) {
        version = std::move(*early);
      } else {
        version = co_await c_->version_at(head);
      }
      if (!version) {
        pending_ = told;
        failed("cannot read the runtime version of finalized block " + std::to_string(head.number) + ": " +
                   version.error().chain(),
               "runtime version", false, no_word(version.error()));
        co_return std::nullopt;
      }
      if (head.hash != told.block.hash) computed = false;  // the node's own, asked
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
    if (pending_ && failure_told_) {
      lines_.line(spdlog::level::info, "read again", "finalized blocks are read again",
                  {{"block", head.number}, {"spec_version", known->spec_version}});
    }
    pending_.reset();
    retry_pause_ = milliseconds{0};
    last_failure_.clear();
    failure_told_ = false;
    {
      std::lock_guard lock(c_->mutex_);
      c_->unreadable_runtime_.reset();
    }
    c_->set_current(AnchoredView{head, known->spec_version, std::move(*meta), known->transaction_version}, told.on,
                    replace, computed);
    co_return known;
  }

  // Logged once while failures of one `kind` follow each other, whatever
  // block they name, and no more than once a minute; not at all when the
  // link caused it. Tried again after a pause that doubles while it fails.
  void failed(const std::string& text, const std::string& kind, bool runtime, bool link = false) {
    retry_pause_ = grow(retry_pause_);
    retry_at_ = Clock::now() + retry_pause_;
    if (kind == last_failure_) return;
    last_failure_ = kind;
    if (link) return;
    failure_told_ = true;
    lines_.line(runtime ? spdlog::level::err : spdlog::level::warn, "failed: " + kind, text,
                {{"retry_ms", retry_pause_.count()}});
  }

  static constexpr milliseconds kLinesEvery{60'000};

  std::shared_ptr<ChainClient> c_;
  const FollowOptions o_;
  ChainPace pace_;
  LinePace lines_;
  std::optional<std::uint64_t> announced_;  // the newest number the stream announced
  std::optional<Announced> pending_;        // a newer block not yet anchored to
  Clock::time_point retry_at_;
  milliseconds retry_pause_{0};
  std::string last_failure_;  // the kind of the last failure, empty after a success
  bool failure_told_ = false;  // a failure was logged since the last success
  std::optional<Clock::time_point> stall_warned_;  // while streams keep stalling
  std::optional<Seen> seen_;
  std::optional<RuntimeVersion> unseen_;  // streamed, not yet shown by a finalized head
};

void ChainClient::follow(const asio::any_io_executor& executor, FollowOptions options) {
  auto follower = std::make_shared<Follower>(shared_from_this(), options);
  asio::co_spawn(
      executor, [follower]() -> asio::awaitable<void> { co_await follower->run(); }, asio::detached);
}

}  // namespace vorn::chain
