#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <mutex>
#include <set>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chain/chain_backend.hpp"
#include "chain/link_schedule.hpp"
#include "platform/async/async_mutex.hpp"
#include "platform/crypto/hex.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"

namespace vorn::chain {

namespace asio = boost::asio;
using json::Value;

std::string to_hex(scale::ByteView bytes) {
  std::string out;
  out.reserve(2 + bytes.size() * 2);
  out += "0x";
  crypto::append_hex(out, bytes);
  return out;
}

std::expected<Bytes, Error> from_hex(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  auto bytes = crypto::from_hex(text);
  if (!bytes) return fail("invalid hex text");
  return std::move(*bytes);
}

namespace {

// Either case, with or without 0x, as `from_hex`.
bool from_hex_into(std::string_view text, Bytes& out) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  return crypto::from_hex_into(text, out);
}

// A key as the node names it in a change: "0x" and hex of either case.
bool key_into(std::string_view text, Bytes& out) {
  return (text.starts_with("0x") || text.starts_with("0X")) && crypto::from_hex_into(text.substr(2), out);
}

constexpr std::string_view kUnreachable = " is unreachable";

Value arr(std::initializer_list<Value> items) { return Value(json::Array(items)); }

std::expected<std::string, Error> hash_text(const Value& v) {
  if (!v.is_string()) return fail("block hash is not a text");
  auto bytes = from_hex(v.as_string());
  if (!bytes || bytes->size() != 32) return fail("invalid block hash");
  return to_hex(*bytes);
}

// Whether the node's block hash text names the block `at` ("0x" and lower
// case): compared as written when it is, else through its bytes.
bool same_block(const Value& block, const std::string& at) {
  if (!block.is_string()) return false;
  if (block.as_string() == at) return true;
  auto h = hash_text(block);
  return h && *h == at;
}

std::expected<std::optional<Bytes>, Error> optional_bytes(const Value& v) {
  if (v.is_null()) return std::optional<Bytes>();
  if (!v.is_string()) return fail("storage value is not a hex text");
  auto b = from_hex(v.as_string());
  if (!b) return std::unexpected(b.error());
  return std::optional<Bytes>(std::move(*b));
}

std::expected<std::uint32_t, Error> u32_member(const Value& obj, std::string_view key) {
  const Value* v = obj.find(key);
  if (v == nullptr) return fail("runtime version without " + std::string(key));
  auto n = v->as_u64();
  if (!n || *n > UINT32_MAX) return fail("runtime version " + std::string(key) + " is not a 32-bit number");
  return static_cast<std::uint32_t>(*n);
}

class LegacyRpcBackend final : public ChainBackend, public std::enable_shared_from_this<LegacyRpcBackend> {
  using Clock = std::chrono::steady_clock;
  using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  LegacyRpcBackend(std::shared_ptr<rpc::Client> c, Reconnect reconnect, std::string node)
      : rpc_(std::move(c)), reconnect_(std::move(reconnect)), node_(std::move(node)), opened_at_(Clock::now()) {}

  // The current client, connected anew when its transport has closed. One
  // reconnection at a time: the others wait for it and share its result, so
  // a request made while the node comes back is not failed for that. The
  // link's schedule paces attempts, not a connection's life: a connection
  // that answered and ended is followed by a new one at once while the
  // attempt budget lasts, and a failed attempt, or a connection that ended
  // without an answer, by a growing pause. A request that comes between
  // attempts waits for the next one and takes its word; only once the pause
  // has reached its cap (the node has refused for seconds), or the caller's
  // `waits` has passed, is the closed client handed out at once, so that its
  // requests fail with the cause.
  asio::awaitable<std::shared_ptr<rpc::Client>> rpc(WaitsUntil waits = {}) {
    for (;;) {
      async::AsyncMutex* reconnecting = nullptr;
      std::uint64_t attempts_seen = 0;
      std::chrono::milliseconds wait{0};
      {
        std::lock_guard lock(mutex_);
        if (closed_ || rpc_->connected() || !reconnect_) co_return rpc_;
        if (!ex_) ex_ = co_await asio::this_coro::executor;
        attempts_seen = attempts_;
        if (const auto now = Clock::now(); now < retry_at_) {
          drive();
          if (schedule_.at_cap() || (waits && now >= *waits)) co_return rpc_;
          wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(retry_at_, waits.value_or(retry_at_)) - now);
        } else {
          if (!reconnecting_) reconnecting_ = std::make_unique<async::AsyncMutex>(*ex_);
          reconnecting = reconnecting_.get();
        }
      }
      if (reconnecting == nullptr) {
        co_await pause_on(attempted_, wait);
        std::lock_guard lock(mutex_);
        if (closed_ || rpc_->connected() || attempts_ != attempts_seen) co_return rpc_;
        continue;  // nobody made the attempt yet: it is ours
      }
      auto guard = co_await reconnecting->lock();
      {
        std::lock_guard lock(mutex_);
        // Connected meanwhile, or an attempt failed while we waited: take its
        // word. Closed for good: the cancelled client refuses at once.
        if (closed_ || rpc_->connected() || attempts_ != attempts_seen) co_return rpc_;
        if (judged_ != connection_) judge();
        if (Clock::now() < retry_at_) continue;
        schedule_.spend();
      }
      auto transport = co_await reconnect_();
      std::lock_guard lock(mutex_);
      ++attempts_;
      // Closed while connecting: the new transport is dropped, which closes it.
      if (transport && !closed_) {
        rpc_ = std::make_shared<rpc::Client>(std::move(*transport), rpc_->options());
        ++connection_;
        opened_at_ = Clock::now();
        answered_by_.store(nullptr, std::memory_order_relaxed);
        unreachable_.reset();
        if (lost_) {
          // Riders try again on it at once; it is "back" once it has lived.
          wake_pauses();
          watch_proof(connection_);
        }
      } else if (!transport) {
        back_off(Error(unreachable_text(), transport.error()));
      }
      wake(attempted_);
      co_return rpc_;
    }
  }

  // Under `mutex_`: the current connection has ended; when may the next be
  // made. One that answered was no failed attempt, however short its life
  // (a rate-limited node ends its connections after so many answers), unless
  // it was ended for answering nothing while asked.
  void judge() {
    judged_ = connection_;
    lost_ = true;
    const std::optional<Error> why = rpc_->close_reason();
    const Error cause = why.value_or(Error("closed"));
    const auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - opened_at_);
    const std::string ended = "its connection ended after " + std::to_string(lived.count()) + " ms";
    if (rpc::connection_silent(cause)) {
      warn("the connection to " + node_ + " answers no request; opening a new one", cause);
      back_off(Error(unreachable_text(), cause), false);
      return;
    }
    if (answered_by_.load(std::memory_order_relaxed) == rpc_.get()) {
      retry_at_ = schedule_.served();
      // Until the next connection is made, requests fail with this.
      unreachable_ = Error(unreachable_text(), Error(ended, cause));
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
  void warn(const std::string& text, const Error& reason) {
    const auto now = Clock::now();
    if (node_.empty() || (warned_at_ && now - *warned_at_ < kLogEvery)) return;
    warned_at_ = now;
    loss_warned_ = true;
    log::warn(log::kChain, text, {{"reason", reason.chain()}});
  }

  // Under `mutex_`: an attempt failed; the schedule says when the next is due.
  void back_off(Error cause, bool logged = true) {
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
  void drive() {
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
  void watch_proof(std::uint64_t n) {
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
            if (self->answered_by_.load(std::memory_order_relaxed) == self->rpc_.get()) self->back();
            co_return;  // else its first answer says so
          }
        }
        co_await self->pause_unless_back(left);
      }
    });
  }

  // Under `mutex_`: posted, so that the task never starts under the lock.
  template <class Task>
  void spawn(Task task) {
    asio::post(*ex_, [ex = *ex_, task = std::move(task)]() mutable { asio::co_spawn(ex, std::move(task), asio::detached); });
  }

  // Under `mutex_`: the loss is over.
  void back() {
    if (!lost_) return;
    lost_ = false;
    schedule_.back();
    if (std::exchange(loss_warned_, false) && !node_.empty()) {
      log::info(log::kChain, "the connection to " + node_ + " is back");
    }
  }

  std::string unreachable_text() const {
    if (node_.empty()) return "the node" + std::string(kUnreachable);
    if (node_.find("://") != std::string::npos) return "the node at " + node_ + std::string(kUnreachable);
    return node_ + std::string(kUnreachable);
  }

  // An answer on `client` shows its connection alive; one on a connection
  // that has lived long enough after a loss says the node is back.
  void answered(const rpc::Client& client) {
    if (answered_by_.load(std::memory_order_relaxed) == &client) return;
    std::lock_guard lock(mutex_);
    if (rpc_.get() != &client) return;
    answered_by_.store(&client, std::memory_order_relaxed);
    if (lost_ && Clock::now() - opened_at_ >= kProof) back();
  }

  asio::awaitable<void> pause_unless_back(std::chrono::milliseconds pause) override {
    co_await pause_on(pausing_, pause);
  }

  // Waits `pause` at most, less when `list` is woken, not at all once closed.
  asio::awaitable<void> pause_on(std::vector<std::shared_ptr<Wake>>& list, std::chrono::milliseconds pause) {
    auto ex = co_await asio::this_coro::executor;
    auto woken = std::make_shared<Wake>(ex, 1);
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return;
      list.push_back(woken);
    }
    // The timer wakes the wait through the same channel, so nothing races
    // two completions against each other.
    asio::steady_timer timer(ex, pause);
    timer.async_wait([weak = std::weak_ptr<Wake>(woken)](boost::system::error_code ec) {
      if (ec) return;
      if (auto w = weak.lock()) w->try_send(boost::system::error_code{});
    });
    co_await woken->async_receive(asio::as_tuple(asio::use_awaitable));
    timer.cancel();
    std::lock_guard lock(mutex_);
    std::erase(list, woken);
  }

  void close(Error why) override {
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
  void wake_pauses() { wake(pausing_); }
  static void wake(const std::vector<std::shared_ptr<Wake>>& list) {
    for (const auto& w : list) w->try_send(boost::system::error_code{});
  }

  // A request on a connection that ended, after a new one could not be made,
  // fails for that reason: the node is unreachable, not merely gone once.
  // After close() the request's own failure says why.
  template <class T>
  std::expected<T, Error> unless_unreachable(const rpc::Client& client, std::expected<T, Error> got) {
    if (got || client.connected()) return got;
    std::lock_guard lock(mutex_);
    if (unreachable_ && !closed_) return std::unexpected(*unreachable_);
    return got;
  }

  // A closed connection counts as the next one already: what was learnt on
  // it no longer holds, before any new connection is made.
  std::uint64_t connection() const override {
    std::lock_guard lock(mutex_);
    return connection_ + (rpc_->connected() ? 0 : 1);
  }

  // Every call is a read: one that its connection's end cut short (a node
  // that closes after so many answers) is asked once more on the next. One
  // whose connection was ended for its silence has waited its bound already.
  Async<json::Value> call(std::string_view method, json::Value params, WaitsUntil waits = {},
                          std::optional<std::chrono::milliseconds> timeout = {}) {
    auto client = co_await rpc(waits);
    std::optional<json::Value> again;
    if (client->connected()) again = params;
    auto got = co_await client->request(method, std::move(params), timeout);
    if (!got && again && cut_short(*client, got.error())) {
      client = co_await rpc(waits);
      got = co_await client->request(method, std::move(*again), timeout);
    }
    if (got) answered(*client);
    co_return unless_unreachable(*client, std::move(got));
  }

  bool cut_short(const rpc::Client& client, const Error& e) const {
    if (client.connected() || !rpc::connection_closed(e) || rpc::connection_silent(e)) return false;
    std::lock_guard lock(mutex_);
    return !closed_;
  }

  // `may_hold`, when given, tells on failure whether the node may have
  // taken the request (see WatchFailure), by the request's own failure.
  Async<rpc::Subscription> subscribe(std::string_view method, json::Value params, std::string unsubscribe,
                                     bool* may_hold = nullptr) {
    auto client = co_await rpc();
    bool written = true;
    auto got = co_await client->subscribe(method, std::move(params), std::move(unsubscribe), &written);
    if (may_hold != nullptr) *may_hold = !got && written && !rpc::node_error(got.error());
    if (got) answered(*client);
    co_return unless_unreachable(*client, std::move(got));
  }

  // Where the link has a silence bound (a WebSocket node), the head check
  // is asked with it; a light client may be slow to answer without being lost.
  std::optional<std::chrono::milliseconds> head_timeout() const {
    std::lock_guard lock(mutex_);
    const std::chrono::milliseconds bound = rpc_->options().silence_bound;
    return bound.count() > 0 ? std::optional<std::chrono::milliseconds>(bound) : std::nullopt;
  }

  // The head check of a quiet stream: any node answers it at once.
  Async<BlockRef> finalized_head(WaitsUntil waits) override {
    const auto timeout = head_timeout();
    auto hash = co_await call("chain_getFinalizedHead", json::array(), waits, timeout);
    if (!hash) co_return std::unexpected(hash.error().context("chain_getFinalizedHead"));
    auto h = hash_text(*hash);
    if (!h) co_return std::unexpected(h.error());
    json::Value params = arr({Value(*h)});
    auto header = co_await call("chain_getHeader", std::move(params), waits, timeout);
    if (!header) co_return std::unexpected(header.error().context("chain_getHeader"));
    auto n = header_number(*header);
    if (!n) co_return std::unexpected(n.error());
    BlockRef ref;
    ref.hash = std::move(*h);
    ref.number = *n;
    co_return ref;
  }

  Async<std::optional<std::string>> block_hash(std::uint64_t number, WaitsUntil waits) override {
    json::Value params = arr({Value(static_cast<unsigned long long>(number))});
    auto got = co_await call("chain_getBlockHash", std::move(params), waits);
    if (!got) co_return std::unexpected(got.error().context("chain_getBlockHash"));
    if (got->is_null()) co_return std::optional<std::string>();
    auto h = hash_text(*got);
    if (!h) co_return std::unexpected(h.error());
    co_return std::optional<std::string>(std::move(*h));
  }

  Async<std::uint64_t> block_number(const std::string& hash) override {
    json::Value params = arr({Value(hash)});
    auto header = co_await call("chain_getHeader", std::move(params));
    if (!header) co_return std::unexpected(header.error().context("chain_getHeader"));
    if (header->is_null()) co_return std::unexpected(Error("the node knows no block " + hash));
    co_return header_number(*header);
  }

  Async<BestHeader> best_header() override {
    auto header = co_await call("chain_getHeader", json::array());
    if (!header) co_return std::unexpected(header.error().context("chain_getHeader"));
    auto n = header_number(*header);
    if (!n) co_return std::unexpected(n.error());
    const Value* parent = header->find("parentHash");
    if (parent == nullptr) co_return std::unexpected(Error("header without parentHash"));
    auto h = hash_text(*parent);
    if (!h) co_return std::unexpected(h.error());
    BestHeader best;
    best.number = *n;
    best.parent_hash = std::move(*h);
    co_return best;
  }

  Async<std::string> chain_name() override {
    auto got = co_await call("system_chain", json::array());
    if (!got) co_return std::unexpected(got.error().context("system_chain"));
    if (!got->is_string()) co_return std::unexpected(Error("system_chain answered no text"));
    co_return got->as_string();
  }

  Async<RuntimeVersion> runtime_version(const std::string& at, WaitsUntil waits) override {
    json::Value params = arr({Value(at)});
    auto got = co_await call("state_getRuntimeVersion", std::move(params), waits);
    if (!got) co_return std::unexpected(got.error().context("state_getRuntimeVersion"));
    RuntimeVersion v;
    if (const Value* name = got->find("specName"); name != nullptr && name->is_string()) v.spec_name = name->as_string();
    auto spec = u32_member(*got, "specVersion");
    if (!spec) co_return std::unexpected(spec.error());
    auto tx = u32_member(*got, "transactionVersion");
    if (!tx) co_return std::unexpected(tx.error());
    v.spec_version = *spec;
    v.transaction_version = *tx;
    co_return v;
  }

  Async<Bytes> metadata(const std::string& at, WaitsUntil waits) override {
    json::Value params = arr({Value(at)});
    auto got = co_await call("state_getMetadata", std::move(params), waits);
    if (!got) co_return std::unexpected(got.error().context("state_getMetadata"));
    if (!got->is_string()) co_return std::unexpected(Error("state_getMetadata answered no hex text"));
    auto b = from_hex(got->as_string());
    if (!b) co_return std::unexpected(b.error().context("state_getMetadata"));
    co_return std::move(*b);
  }

  Async<std::optional<Bytes>> storage(const Bytes& key, const std::string& at, WaitsUntil waits) override {
    json::Value params = arr({Value(to_hex(key)), Value(at)});
    auto got = co_await call("state_getStorage", std::move(params), waits);
    if (!got) co_return std::unexpected(got.error().context("state_getStorage"));
    co_return optional_bytes(*got);
  }

  Async<std::vector<std::optional<Bytes>>> storage_many(std::span<const Bytes> keys, const std::string& at,
                                                        WaitsUntil waits) override {
    std::vector<std::optional<Bytes>> out(keys.size());
    if (keys.empty()) co_return out;
    if (co_await listed("state_queryStorageAt", waits)) {
      // Each key's text is made once, for the request; the answers are found
      // by their bytes, and each value is decoded once, into its place.
      json::Array list;
      list.reserve(keys.size());
      for (const Bytes& k : keys) list.emplace_back(to_hex(k));
      json::Value params = arr({Value(std::move(list)), Value(at)});
      auto got = co_await call("state_queryStorageAt", std::move(params), waits);
      if (!got) co_return std::unexpected(got.error().context("state_queryStorageAt"));
      // One change set for the block asked, naming every key asked (null for
      // none), in any order. Anything else is not an answer about that block.
      constexpr std::size_t kNone = SIZE_MAX;
      std::unordered_map<std::string_view, std::size_t> first;  // by the key's bytes
      first.reserve(keys.size());
      std::vector<std::size_t> again(keys.size(), kNone);        // the next index asking the same key
      for (std::size_t i = keys.size(); i-- > 0;) {
        const std::string_view k(reinterpret_cast<const char*>(keys[i].data()), keys[i].size());
        auto [it, fresh] = first.try_emplace(k, i);
        if (!fresh) {
          again[i] = it->second;
          it->second = i;
        }
      }
      std::vector<bool> seen(keys.size(), false);
      std::size_t left = keys.size();
      Bytes answered_key;
      if (!got->is_array()) co_return std::unexpected(Error("state_queryStorageAt answered no list"));
      for (const Value& set : got->as_array()) {
        const Value* block = set.find("block");
        if (block == nullptr || !same_block(*block, at)) {
          co_return std::unexpected(Error("state_queryStorageAt answered for block " +
                                          (block != nullptr ? json::to_compact(*block) : std::string("(none)")) +
                                          " instead of " + at));
        }
        const Value* changes = set.find("changes");
        if (changes == nullptr || !changes->is_array()) continue;
        for (const Value& change : changes->as_array()) {
          if (!change.is_array() || change.as_array().size() != 2 || !change.as_array()[0].is_string()) {
            co_return std::unexpected(Error("state_queryStorageAt answered a malformed change"));
          }
          if (!key_into(change.as_array()[0].as_string(), answered_key)) continue;  // not a key we asked
          auto it = first.find(std::string_view(reinterpret_cast<const char*>(answered_key.data()), answered_key.size()));
          if (it == first.end()) continue;
          const std::size_t i = it->second;
          const Value& v = change.as_array()[1];
          if (!v.is_null()) {
            if (!v.is_string()) co_return std::unexpected(Error("storage value is not a hex text"));
            out[i].emplace();
            if (!from_hex_into(v.as_string(), *out[i])) co_return std::unexpected(Error("invalid hex text"));
          } else {
            out[i].reset();
          }
          for (std::size_t j = i; j != kNone; j = again[j]) {  // a key asked twice gets the value twice
            if (j != i) out[j] = out[i];
            if (!seen[j]) {
              seen[j] = true;
              --left;
            }
          }
        }
      }
      if (left != 0) {
        co_return std::unexpected(Error("state_queryStorageAt left out " + std::to_string(left) + " of the " +
                                        std::to_string(keys.size()) + " keys asked at " + at));
      }
      co_return out;
    }
    // All requests in flight at once, answered in any order.
    auto ex = co_await asio::this_coro::executor;
    struct Shared {
      std::mutex m;
      std::optional<Error> failure;
      std::size_t left;
    };
    auto shared = std::make_shared<Shared>();
    shared->left = keys.size();
    auto done = std::make_shared<asio::experimental::concurrent_channel<void(boost::system::error_code)>>(ex, 1);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto one = [this, key = keys[i], at, i, &out, shared, done, waits]() -> asio::awaitable<void> {
        auto got = co_await storage(key, at, waits);
        std::lock_guard lock(shared->m);
        if (got) {
          out[i] = std::move(*got);
        } else if (!shared->failure) {
          shared->failure = got.error();
        }
        if (--shared->left == 0) done->try_send(boost::system::error_code{});
      };
      asio::co_spawn(ex, std::move(one), asio::detached);
    }
    co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
    if (shared->failure) co_return std::unexpected(*shared->failure);
    co_return out;
  }

  Async<Bytes> runtime_call(std::string_view method, const Bytes& args, const std::string& at) override {
    json::Value params = at.empty() ? arr({Value(method), Value(to_hex(args))})
                                    : arr({Value(method), Value(to_hex(args)), Value(at)});
    auto got = co_await call("state_call", std::move(params));
    if (!got) co_return std::unexpected(got.error().context("state_call " + std::string(method)));
    if (!got->is_string()) co_return std::unexpected(Error("state_call answered no hex text"));
    auto b = from_hex(got->as_string());
    if (!b) co_return std::unexpected(b.error());
    co_return std::move(*b);
  }

  Async<std::optional<std::uint64_t>> account_next_index(const std::string& account) override {
    if (!co_await listed("system_accountNextIndex")) co_return std::optional<std::uint64_t>();
    json::Value params = arr({Value(account)});
    auto got = co_await call("system_accountNextIndex", std::move(params));
    // A node may stop serving it after it was listed: the runtime's nonce stands in as when unlisted.
    if (!got && rpc::method_not_found(got.error())) co_return std::optional<std::uint64_t>();
    if (!got) co_return std::unexpected(got.error().context("system_accountNextIndex"));
    auto n = got->as_u64();
    if (!n) co_return std::unexpected(Error("system_accountNextIndex answered no 64-bit number"));
    co_return std::optional<std::uint64_t>(*n);
  }

  Async<std::optional<std::vector<Bytes>>> block_body(const std::string& at) override {
    json::Value params = arr({Value(at)});
    auto got = co_await call("chain_getBlock", std::move(params));
    if (!got) co_return std::unexpected(got.error().context("chain_getBlock"));
    if (got->is_null()) co_return std::optional<std::vector<Bytes>>();
    const Value* block = got->find("block");
    const Value* xts = block != nullptr ? block->find("extrinsics") : nullptr;
    if (xts == nullptr || !xts->is_array()) co_return std::unexpected(Error("chain_getBlock answered no extrinsics"));
    std::vector<Bytes> out;
    for (const Value& x : xts->as_array()) {
      if (!x.is_string()) co_return std::unexpected(Error("chain_getBlock answered a non-text extrinsic"));
      auto b = from_hex(x.as_string());
      if (!b) co_return std::unexpected(b.error());
      out.push_back(std::move(*b));
    }
    co_return out;
  }

  // With the runtime version stream beside it where the node serves one,
  // asked together so that a slow node answers both in one wait.
  Async<HeadStream> subscribe_finalized_heads() override {
    using namespace asio::experimental::awaitable_operators;
    auto both =
        co_await (subscribe("chain_subscribeFinalizedHeads", json::array(), "chain_unsubscribeFinalizedHeads") &&
                  subscribe("state_subscribeRuntimeVersion", json::array(), "state_unsubscribeRuntimeVersion"));
    auto& sub = std::get<0>(both);
    auto& versions = std::get<1>(both);
    if (!sub) co_return std::unexpected(sub.error().context("chain_subscribeFinalizedHeads"));
    if (!versions) co_return HeadStream(std::move(*sub));
    co_return HeadStream(std::move(*sub), std::move(*versions));
  }

  asio::awaitable<std::expected<rpc::Subscription, WatchFailure>> submit_and_watch(const Bytes& extrinsic) override {
    json::Value params = arr({Value(to_hex(extrinsic))});
    bool may_hold = true;
    auto sub =
        co_await subscribe("author_submitAndWatchExtrinsic", std::move(params), "author_unwatchExtrinsic", &may_hold);
    if (!sub) co_return std::unexpected(WatchFailure{sub.error().context("author_submitAndWatchExtrinsic"), may_hold});
    co_return std::move(*sub);
  }

 private:
  // Whether the node lists `method` in rpc_methods. Asked once per
  // connection, briefly: silence (or "method not found") counts as "not
  // listed" on that connection, and callers meanwhile wait for the one
  // asking. Any other error is the node busy for a moment: that caller
  // takes "not listed", and the next asks again after a short pause.
  asio::awaitable<bool> listed(std::string_view method, WaitsUntil waits = {}) {
    auto client = co_await rpc(waits);
    async::AsyncMutex* asking = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (methods_ && methods_for_.lock() == client && !methods_again_) co_return methods_->contains(method);
      if (!asking_) asking_ = std::make_unique<async::AsyncMutex>(co_await asio::this_coro::executor);
      asking = asking_.get();
    }
    auto guard = co_await asking->lock();
    std::optional<Clock::time_point> again;
    {
      std::lock_guard lock(mutex_);
      if (methods_ && methods_for_.lock() == client) {
        if (!methods_again_) co_return methods_->contains(method);
        again = methods_again_;
      }
    }
    if (again && Clock::now() < *again) {
      asio::steady_timer timer(co_await asio::this_coro::executor, *again);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    const auto asked = Clock::now();
    auto got = co_await client->request("rpc_methods", json::array(), kMethodsBound);
    auto names = std::make_shared<std::set<std::string, std::less<>>>();
    std::optional<Clock::time_point> retry;
    if (got) {
      answered(*client);
      if (const Value* methods = got->find("methods"); methods != nullptr && methods->is_array()) {
        for (const Value& m : methods->as_array()) {
          if (m.is_string()) names->insert(m.as_string());
        }
      }
    } else if (client->connected() && Clock::now() - asked < kMethodsBound &&
               !rpc::method_not_found(got.error())) {
      retry = Clock::now() + kMethodsAgain;
    }
    std::lock_guard lock(mutex_);
    methods_ = std::move(names);
    methods_for_ = client;
    methods_again_ = retry;
    co_return methods_->contains(method);
  }

  // A new connection after a loss is "back" once it has lived this long.
  static constexpr std::chrono::milliseconds kProof{3'000};
  // The link's WARNs, and its INFOs of connections that ended after serving,
  // each at most this often.
  static constexpr std::chrono::milliseconds kLogEvery{60'000};
  static constexpr std::chrono::milliseconds kMethodsBound{3'000};
  // After an error answer to rpc_methods, before it is asked again.
  static constexpr std::chrono::milliseconds kMethodsAgain{500};

  mutable std::mutex mutex_;
  std::shared_ptr<rpc::Client> rpc_;
  Reconnect reconnect_;
  const std::string node_;
  std::unique_ptr<async::AsyncMutex> reconnecting_;
  std::uint64_t attempts_ = 0;                  // reconnections tried
  std::uint64_t judged_ = UINT64_MAX;          // the connection whose end was looked at, under `reconnecting_`
  std::optional<Error> unreachable_;           // the last cause of a pause; none after a reconnection
  std::uint64_t connection_ = 0;
  Clock::time_point opened_at_;                 // of the current connection
  // The client that has answered something, if it is `rpc_`; written under
  // `mutex_`, read without it on every answer.
  std::atomic<const rpc::Client*> answered_by_{nullptr};
  bool lost_ = false;                           // a connection ended, the node is not back yet
  bool loss_warned_ = false;                    // a WARN was written since the node was last back
  std::optional<Clock::time_point> warned_at_;  // the last WARN of the link
  std::optional<Clock::time_point> ended_logged_at_;  // the last INFO of a connection that ended after serving
  LinkSchedule schedule_;
  Clock::time_point retry_at_{};                // no attempt before this
  std::optional<asio::any_io_executor> ex_;     // where the link's own attempts run
  bool driving_ = false;                        // an attempt of the link's own is due
  bool closed_ = false;  // by close(): no reconnection from then on
  std::vector<std::shared_ptr<Wake>> pausing_;  // in pause_unless_back()
  std::vector<std::shared_ptr<Wake>> attempted_;  // requests waiting for the next attempt's end
  // Only `listed()` changes these, under `asking_` and `mutex_`.
  std::unique_ptr<async::AsyncMutex> asking_;
  std::shared_ptr<const std::set<std::string, std::less<>>> methods_;
  std::weak_ptr<rpc::Client> methods_for_;      // the connection `methods_` was asked on
  std::optional<Clock::time_point> methods_again_;  // `methods_` came of an error: ask again then
};

}  // namespace

Async<std::optional<Header>> HeadStream::next_until(std::chrono::steady_clock::time_point deadline) {
  auto got = co_await sub_.next_until(deadline);
  // What the version stream said so far, read without waiting; one that
  // ended or says what cannot be read is left aside: the headers' digests
  // still tell of upgrades.
  while (versions_) {
    auto v = co_await versions_->next_until(std::chrono::steady_clock::now());
    if (v && !*v) break;
    std::expected<RuntimeVersion, Error> version = std::unexpected(Error("the version stream ended"));
    if (v) version = decode_runtime_version(**v);
    if (!version) {
      versions_.reset();
      break;
    }
    version_ = std::move(*version);
  }
  if (!got) co_return std::unexpected(got.error());
  if (!*got) co_return std::optional<Header>();
  auto header = decode_header(**got);
  if (!header) co_return std::unexpected(header.error());
  co_return std::optional<Header>(std::move(*header));
}

const Error* link_failure(const Error& e) {
  for (const Error* at = &e; at != nullptr; at = at->cause()) {
    if (at->message().ends_with(kUnreachable)) return at;
  }
  return nullptr;
}

std::shared_ptr<ChainBackend> legacy_rpc_backend(std::shared_ptr<rpc::Client> client, Reconnect reconnect,
                                                 std::string node) {
  return std::make_shared<LegacyRpcBackend>(std::move(client), std::move(reconnect), std::move(node));
}

}  // namespace vorn::chain
