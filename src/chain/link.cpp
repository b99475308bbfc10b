#include "chain/link.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log.hpp"

namespace vorn::chain {

namespace asio = boost::asio;
using json::Value;

namespace {

// The link's own failures: a node that refuses or fails to connect; one
// whose connection served and ended while the next is not open yet; and one
// that took the connection and left its requests unanswered.
constexpr std::string_view kUnreachable = " is unreachable";
constexpr std::string_view kWaitingNext = " closed its connection; waiting for the next one";
constexpr std::string_view kSilent = " is silent";

}  // namespace

Link::Link(std::shared_ptr<rpc::Client> c, Reconnect reconnect, std::string node)
    : rpc_(std::move(c)), reconnect_(std::move(reconnect)), node_(std::move(node)), opened_at_(Clock::now()) {}

// The current client, connected anew when its transport has closed. One
// reconnection at a time, made in the link's own task: requests wait for it
// and share its result, so that a request made while the node comes back is
// not failed for that, and none waits on it longer than its `waits`. The
// link's schedule paces attempts, not a connection's life: a connection
// that answered and ended is followed by a new one at once while the
// attempt budget lasts, and a failed attempt, or a connection that ended
// without an answer, by a growing pause. A request that comes between
// attempts waits for the next one and takes its word; only once the pause
// has reached its cap (the node has refused for seconds), or the caller's
// `waits` has passed, is the closed client handed out at once, so that its
// requests fail with the cause.
asio::awaitable<std::shared_ptr<rpc::Client>> Link::rpc(WaitsUntil waits, bool first) {
  const auto ex = co_await asio::this_coro::executor;
  std::optional<std::uint64_t> attempts_seen;
  std::uint64_t connection_seen = 0;
  const auto held_until = std::min(Clock::now() + kFirstWait, waits.value_or(Clock::now() + kFirstWait));
  for (;;) {
    std::shared_ptr<Wake> woken;
    std::chrono::milliseconds wait{0};
    std::vector<std::shared_ptr<Wake>>* list = &attempted_;
    {
      std::lock_guard lock(mutex_);
      // A connection a submission goes first on: the others wait for it.
      const auto now = Clock::now();
      if (!first && !closed_ && rpc_->connected() && first_on_ == connection_ && now < held_until) {
        wait = std::chrono::ceil<std::chrono::milliseconds>(held_until - now);
        list = &behind_first_;
        woken = enlist(behind_first_, ex);
      }
    }
    if (woken) {
      co_await wait_on(*list, std::move(woken), wait);
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      // Connected meanwhile, or an attempt failed while we waited: take its
      // word. Closed for good: the cancelled client refuses at once.
      if (closed_ || rpc_->connected() || !reconnect_) co_return rpc_;
      // A connection made meanwhile that the node ended before we ran (a
      // node that ends them after a few answers) is met as any that ended.
      if (attempts_seen && attempts_ != *attempts_seen && connection_ == connection_seen) co_return rpc_;
      attempts_seen = attempts_;
      connection_seen = connection_;
      if (!ex_) ex_ = ex;
      if (judged_ != connection_) judge();
      const auto now = Clock::now();
      if (!attempting_ && now < retry_at_) {
        drive();
        if (schedule_.at_cap() || (waits && now >= *waits)) co_return rpc_;
        wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(retry_at_, waits.value_or(retry_at_)) - now);
      } else {
        if (!attempting_) attempt();
        // Without a bound of its own, a request waits as long as one attempt
        // may take: a round on a node that keeps hanging goes on.
        const auto until = waits.value_or(attempt_began_ + (websocket() ? kLinkSilence : kAttemptAtMost));
        if (now >= until) {
          // A slow attempt (a node that hangs its upgrade) is the node
          // unreachable for now; a quick one leaves the last cause (a
          // connection that served and ended) standing.
          const auto taken = std::chrono::duration_cast<std::chrono::milliseconds>(now - attempt_began_);
          if (!unreachable_ || taken >= kSlowAttempt) {
            unreachable_ = Error(unreachable_text(),
                                 Error("connecting has taken " + std::to_string(taken.count()) + " ms so far"));
          }
          co_return rpc_;
        }
        // The round ends within its transport's own bound, unless another
        // attempt has joined it, and wakes us.
        wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      }
      woken = enlist(attempted_, ex);
    }
    co_await wait_on(*list, std::move(woken), wait);
  }
}

// Under `mutex_`: a round of attempts at the next connection, begun now.
void Link::attempt() {
  attempting_ = true;
  ++round_;
  running_ = 0;
  attempt_began_ = Clock::now();
  connect_one();
}

// Under `mutex_`: one attempt of the current round, in a task of the link's
// own. The round ends with the first that connects, or with the last that
// fails.
void Link::connect_one() {
  schedule_.spend();
  ++running_;
  const std::uint64_t round = round_;
  auto self = shared_from_this();
  spawn([self, round]() -> asio::awaitable<void> {
    auto transport = co_await self->reconnect_();
    std::lock_guard lock(self->mutex_);
    // Another of its round connected first: this one is dropped, which closes it.
    if (round != self->round_ || !self->attempting_) co_return;
    --self->running_;
    if (!transport && self->running_ > 0) {
      self->unreachable_ = Error(self->unreachable_text(), transport.error());
      self->warn("reconnecting to " + self->node_ + " failed; another attempt is under way", *self->unreachable_);
      co_return;
    }
    self->attempting_ = false;
    ++self->attempts_;
    // Closed while connecting: the new transport is dropped, which closes it.
    if (transport && !self->closed_) {
      self->rpc_ = std::make_shared<rpc::Client>(std::move(*transport), self->rpc_->options());
      ++self->connection_;
      self->opened_at_ = Clock::now();
      self->issued_ = 0;
      self->unreachable_.reset();
      if (self->lost_) {
        // Riders try again on it at once; it is "back" once it has lived.
        self->wake_pauses();
        self->watch_proof(self->connection_);
      }
    } else if (!transport) {
      self->back_off(Error(self->unreachable_text(), transport.error()));
    }
    wake(self->attempted_);
  });
  if (websocket()) overlap(round);
}

// Under `mutex_`: another attempt beside those of `round`, when they still
// hang kOverlap after this one began.
void Link::overlap(std::uint64_t round) {
  auto self = shared_from_this();
  spawn([self, round]() -> asio::awaitable<void> {
    const auto at = Clock::now() + kOverlap;
    for (;;) {
      {
        std::lock_guard lock(self->mutex_);
        if (self->closed_ || !self->attempting_ || self->round_ != round) co_return;
        if (Clock::now() >= at) {
          if (self->running_ < kMostAttempts) self->connect_one();
          co_return;
        }
      }
      co_await self->pause_unless_back(std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()));
    }
  });
}

bool Link::websocket() const { return rpc_->options().silence_bound.count() > 0; }

// Under `mutex_`: the current connection has ended; when may the next be
// made. One that answered was no failed attempt, however short its life
// (a rate-limited node ends its connections after so many answers), unless
// it was ended for answering nothing while asked.
void Link::judge() {
  judged_ = connection_;
  lost_ = true;
  lost_seen_.store(true, std::memory_order_relaxed);
  const std::optional<Error> why = rpc_->close_reason();
  const Error cause = why.value_or(Error("closed"));
  const auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened_at_);
  const std::string ended = "its connection ended after " + std::to_string(lived.count()) + " ms";
  if (rpc::connection_silent(cause)) {
    warn("the connection to " + node_ + " answers no request; opening a new one", cause);
    back_off(Error(silent_text(), cause), false);
    return;
  }
  // Counted by the client as they came: the caller of the last one may not
  // have run yet.
  if (const std::uint64_t answers = rpc_->answers(); answers > 0) {
    retry_at_ = schedule_.served(answers);
    // One we ended ourselves says nothing of the node's count.
    if (ended_by_us_ != connection_) {
      ends_after_ = ended_after_ == answers ? std::optional<std::uint64_t>(answers) : std::nullopt;
      ended_after_ = answers;
    }
    // Until the next connection is made, requests fail with this: the node
    // serves, it is not unreachable.
    unreachable_ = Error(closed_text(), Error("its connection ended after " + std::to_string(answers) +
                                                  (answers == 1 ? " answer in " : " answers in ") +
                                                  std::to_string(lived.count()) + " ms",
                                              cause));
    const auto now = Clock::now();
    if (!node_.empty() && (!ended_logged_at_ || now - *ended_logged_at_ >= kLogEvery)) {
      ended_logged_at_ = now;
      log::info(log::kChain, "the connection to " + node_ + " ended; opening a new one", {{"reason", cause.chain()}});
    }
    return;
  }
  back_off(Error(unreachable_text(), Error(ended + " without an answer", cause)));
}

// Under `mutex_`: a WARN of the link, at most one a minute whatever it
// says; the node's return is told only after one.
void Link::warn(const std::string& text, const Error& reason) {
  const auto now = Clock::now();
  if (node_.empty() || (warned_at_ && now - *warned_at_ < kLogEvery)) return;
  warned_at_ = now;
  loss_warned_ = true;
  log::warn(log::kChain, text, {{"reason", reason.chain()}});
}

// Under `mutex_`: an attempt failed; the schedule says when the next is due.
void Link::back_off(Error cause, bool logged) {
  retry_at_ = schedule_.failed();
  if (logged) {
    warn("reconnecting to " + node_ + " failed; trying again after " + std::to_string(schedule_.pause().count()) +
             " ms",
         cause);
  }
  unreachable_ = std::move(cause);
  drive();
}

// Under `mutex_`: the link's own attempt at `retry_at_`, so that it comes
// back while its riders only wait in pause_unless_back().
void Link::drive() {
  if (driving_ || closed_ || !ex_) return;
  driving_ = true;
  auto self = shared_from_this();
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(retry_at_ - Clock::now());
  spawn([self, wait]() -> asio::awaitable<void> {
    co_await self->pause_unless_back(std::max(wait, std::chrono::milliseconds{0}));
    {
      std::lock_guard lock(self->mutex_);
      self->driving_ = false;
      if (self->closed_) co_return;
    }
    co_await self->rpc();
  });
}

// Under `mutex_`: connection `n`, made after a loss, is back once it has
// lived kProof and answered.
void Link::watch_proof(std::uint64_t n) {
  if (!ex_) return;
  auto self = shared_from_this();
  spawn([self, n]() -> asio::awaitable<void> {
    for (;;) {
      std::chrono::milliseconds left{0};
      {
        std::lock_guard lock(self->mutex_);
        if (self->closed_ || self->connection_ != n || !self->rpc_->connected()) co_return;
        left = std::chrono::ceil<std::chrono::milliseconds>(self->opened_at_ + kProof - Clock::now());
        if (left.count() <= 0) {
          if (self->rpc_->answers() > 0) self->back();
          co_return;  // else its first answer says so
        }
      }
      co_await self->pause_unless_back(left);
    }
  });
}

// Under `mutex_`: posted, so that the task never starts under the lock.
template <class Task>
void Link::spawn(Task task) {
  asio::post(*ex_, [ex = *ex_, task = std::move(task)]() mutable { asio::co_spawn(ex, std::move(task), asio::detached); });
}

// Under `mutex_`: the loss is over.
void Link::back() {
  if (!lost_) return;
  lost_ = false;
  lost_seen_.store(false, std::memory_order_relaxed);
  schedule_.back();
  if (std::exchange(loss_warned_, false) && !node_.empty()) {
    log::info(log::kChain, "the connection to " + node_ + " is back");
  }
}

namespace {

std::string node_named(const std::string& node) {
  if (node.empty()) return "the node";
  if (node.find("://") != std::string::npos) return "the node at " + node;
  return node;
}

}  // namespace

std::string Link::unreachable_text() const { return node_named(node_) + std::string(kUnreachable); }

std::string Link::closed_text() const { return node_named(node_) + std::string(kWaitingNext); }

std::string Link::silent_text() const { return node_named(node_) + std::string(kSilent); }

// After a request on `client`: an answer on a connection that has lived
// long enough after a loss says the node is back.
void Link::answered(const rpc::Client& client) {
  if (!lost_seen_.load(std::memory_order_relaxed) || client.answers() == 0) return;
  std::lock_guard lock(mutex_);
  if (rpc_.get() == &client && lost_ && Clock::now() - opened_at_ >= kProof) back();
}

asio::awaitable<void> Link::pause_unless_back(std::chrono::milliseconds pause) {
  co_await pause_on(pausing_, pause);
}

// Waits `pause` at most, less when `list` is woken, not at all once closed.
asio::awaitable<void> Link::pause_on(std::vector<std::shared_ptr<Wake>>& list,
                                     std::chrono::milliseconds pause) {
  const auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Wake> woken;
  {
    std::lock_guard lock(mutex_);
    if (closed_) co_return;
    woken = enlist(list, ex);
  }
  co_await wait_on(list, std::move(woken), pause);
}

// Under `mutex_`: a wake on `list`, taken before the lock is let go so that
// no wake between the two is missed.
std::shared_ptr<Link::Wake> Link::enlist(std::vector<std::shared_ptr<Wake>>& list,
                                         const asio::any_io_executor& ex) {
  auto woken = std::make_shared<Wake>(ex, 1);
  list.push_back(woken);
  return woken;
}

asio::awaitable<void> Link::wait_on(std::vector<std::shared_ptr<Wake>>& list, std::shared_ptr<Wake> woken,
                                    std::chrono::milliseconds pause) {
  co_await async::wait_woken(woken, Clock::now() + pause);
  std::lock_guard lock(mutex_);
  std::erase(list, woken);
}

void Link::close(Error why) {
  std::shared_ptr<rpc::Client> current;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    current = rpc_;
  }
  current->cancel_all(std::move(why));
  std::lock_guard lock(mutex_);
  wake_pauses();
  wake(attempted_);
}

// Under `mutex_`.
void Link::wake_pauses() { wake(pausing_); }
void Link::wake(const std::vector<std::shared_ptr<Wake>>& list) {
  for (const auto& w : list) w->try_send(boost::system::error_code{});
}

// A request on a connection that ended, after a new one could not be made,
// fails for that reason: the node is unreachable, not merely gone once.
// After close() the request's own failure says why.
template <class T>
std::expected<T, Error> Link::unless_unreachable(const rpc::Client& client, std::expected<T, Error> got) {
  if (got || client.connected()) return got;
  std::lock_guard lock(mutex_);
  if (unreachable_ && !closed_) return std::unexpected(*unreachable_);
  return got;
}

std::uint64_t Link::connection() const {
  std::lock_guard lock(mutex_);
  return connection_ + (rpc_->connected() ? 0 : 1);
}

Async<json::Value> Link::call(std::string_view method, json::Value params, WaitsUntil waits,
                              std::optional<std::chrono::milliseconds> timeout) {
  auto client = co_await rpc(waits);
  bool again = client->connected();
  issued(*client);
  auto got = co_await client->request(method, params, timeout);
  // Once more in any case; again and again while the read's bound lasts,
  // each on the next connection.
  for (bool once = true; !got && again && cut_short(*client, got.error()); once = false) {
    if (!once && (!waits || Clock::now() >= *waits)) break;
    client = co_await rpc(waits);
    again = client->connected();
    issued(*client);
    got = co_await client->request(method, params, timeout);
  }
  answered(*client);
  co_return unless_unreachable(*client, std::move(got));
}

bool Link::cut_short(const rpc::Client& client, const Error& e) const {
  if (client.connected() || !rpc::connection_closed(e) || rpc::connection_silent(e)) return false;
  std::lock_guard lock(mutex_);
  return !closed_;
}

Async<rpc::Subscription> Link::subscribe(std::string_view method, json::Value params, std::string unsubscribe,
                                         bool* may_hold, std::optional<std::chrono::milliseconds> timeout) {
  auto client = co_await rpc();
  bool written = true;
  issued(*client);
  auto got = co_await client->subscribe(method, std::move(params), std::move(unsubscribe), &written, timeout);
  if (may_hold != nullptr) *may_hold = !got && written && !rpc::node_error(got.error());
  answered(*client);
  co_return unless_unreachable(*client, std::move(got));
}

Async<rpc::Subscription> Link::submit_and_watch(std::string_view method, json::Value params, std::string unsubscribe,
                                                bool* may_hold) {
  // However it ends, the requests held for it go on.
  struct Released {
    Link& link;
    ~Released() { link.release_first(); }
  } released{*this};
  // A request that never reached the node is written on the next
  // connection, a few times at most: a node that refuses stays refused. On
  // a node that ends its connections after a count of answers, for
  // kSubmitRoom: on a busy machine its readers may use up several in turn.
  const auto tried_until = Clock::now() + kSubmitRoom;
  for (int tries = 1;; ++tries) {
    {
      std::lock_guard lock(mutex_);
      // Between connections of a node that ends them after a count of
      // answers: it goes first on the next.
      if (!closed_ && reconnect_ && ends_after_ && !rpc_->connected()) first_on_ = connection_ + 1;
    }
    auto client = co_await rpc({}, true);
    if (client->connected() && !room_for_watch(*client)) {
      {
        std::lock_guard lock(mutex_);
        if (rpc_ == client) first_on_ = connection_ + 1;
      }
      // The answers asked of it may end it; else nothing may ask it again
      // for a while, and the submission ends it itself: what it cuts short
      // is asked again on the next.
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (const auto until = Clock::now() + kRoomWait; client->connected() && Clock::now() < until;) {
        timer.expires_after(std::chrono::milliseconds{5});
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (client->connected()) {
        {
          std::lock_guard lock(mutex_);
          if (rpc_ == client) ended_by_us_ = connection_;
        }
        client->cancel_all(Error("ended to carry a submission on the next connection"));
      }
      client = co_await rpc({}, true);
    }
    {
      // On a node that ends its connections after a count of answers, the
      // others wait for its answer, lest theirs use up the connection first.
      std::lock_guard lock(mutex_);
      if (rpc_ == client && ends_after_ && client->connected()) first_on_ = connection_;
    }
    bool written = true;
    issued(*client);
    json::Value asked = params;
    auto got = co_await client->subscribe(method, std::move(asked), unsubscribe, &written);
    if (!got && !written && cut_short(*client, got.error())) {
      bool again = tries < kSubmitTries;
      if (!again) {
        std::lock_guard lock(mutex_);
        again = ends_after_.has_value() && Clock::now() < tried_until;
      }
      if (again) continue;
    }
    if (may_hold != nullptr) *may_hold = !got && written && !rpc::node_error(got.error());
    answered(*client);
    co_return unless_unreachable(*client, std::move(got));
  }
}

// A request handed to `client`: while it is the current one, one answer
// fewer is left on it.
void Link::issued(const rpc::Client& client) {
  std::lock_guard lock(mutex_);
  if (rpc_.get() != &client) return;
  ++issued_;
  // A connection that answered past the count the node ended the last two
  // at shows the node no longer ends them so: no submission waits on it.
  if (ends_after_ && client.answers() > *ends_after_) {
    ends_after_.reset();
    ended_after_.reset();
  }
}

// Whether `client` will give an answer beyond the next request's, by the
// count the node ends its connections at; always, when it has none.
bool Link::room_for_watch(const rpc::Client& client) const {
  std::lock_guard lock(mutex_);
  return rpc_.get() != &client || !ends_after_ || issued_ + 2 <= *ends_after_;
}

void Link::release_first() {
  std::lock_guard lock(mutex_);
  if (!first_on_) return;
  first_on_.reset();
  wake(behind_first_);
}

std::optional<std::chrono::milliseconds> Link::head_timeout() const {
  std::lock_guard lock(mutex_);
  const std::chrono::milliseconds bound = rpc_->options().silence_bound;
  // A little past the bound, so that on a node answering nothing the
  // silence ends the connection first and is named as the cause.
  return bound.count() > 0 ? std::optional<std::chrono::milliseconds>(bound + bound / 20) : std::nullopt;
}


const Error* link_failure(const Error& e) {
  for (const Error* at = &e; at != nullptr; at = at->cause()) {
    const std::string_view text = at->message();
    if (text.ends_with(kUnreachable) || text.ends_with(kWaitingNext) || text.ends_with(kSilent)) return at;
  }
  return nullptr;
}

}  // namespace vorn::chain
