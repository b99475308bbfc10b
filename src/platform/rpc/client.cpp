#include "platform/rpc/client.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/json/reader.hpp"

namespace vorn::rpc {

namespace {
constexpr std::string_view kNodeError = "JSON-RPC error";
constexpr std::string_view kConnectionClosed = "JSON-RPC connection closed";
constexpr std::string_view kSilent = "the connection answers no request";
constexpr std::string_view kRequest = "JSON-RPC request ";
constexpr std::string_view kTimedOut = " timed out after ";
}  // namespace

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

using Outcome = std::expected<json::Value, Error>;

// A slot for one outcome; default-constructible because a channel hands a
// default value to a receive that was cancelled.
struct Reply {
  std::optional<Outcome> outcome;
  // False only for a request that met a closed connection before it was
  // handed to the transport: the node cannot have seen it.
  bool written = true;
};
using ReplyChannel = asio::experimental::concurrent_channel<void(error_code, Reply)>;
// Capacity 1: a wake-up that is already pending makes a second one redundant.
using Signal = asio::experimental::concurrent_channel<void(error_code)>;

struct StreamState {
  StreamState(const asio::any_io_executor& ex, std::size_t cap, std::string unsub)
      : signal(ex, 1), capacity(cap), unsubscribe_method(std::move(unsub)) {}

  // Returns false when the buffer is full; the stream has then ended.
  bool push(json::Value v) {
    {
      std::lock_guard lock(mutex);
      if (end) return true;
      if (items.size() >= capacity) {
        end = Error("subscription buffer overflow: notifications were not read in time");
        signal.try_send(error_code{});
        return false;
      }
      items.push_back(std::move(v));
    }
    signal.try_send(error_code{});
    return true;
  }

  void finish(Error why) {
    {
      std::lock_guard lock(mutex);
      if (end) return;
      end = std::move(why);
    }
    signal.try_send(error_code{});
  }

  Signal signal;
  const std::size_t capacity;
  const std::string unsubscribe_method;
  std::string id;  // set on the client's executor before the first notification

  std::mutex mutex;
  std::deque<json::Value> items;
  std::optional<Error> end;
};

using Clock = std::chrono::steady_clock;

struct Pending {
  std::shared_ptr<ReplyChannel> reply;  // none for fire-and-forget requests
  Clock::time_point deadline;           // requests with a reply only
  std::chrono::milliseconds timeout{};
  std::shared_ptr<StreamState> stream;  // subscriptions only
  std::string method;
  // Plain requests only: the text sent after the id, to ask again; whether
  // it has waited through a silent spell; and its twin, asked again when
  // the node answered after the spell (the twin's own entry names this one
  // as `twin_of`, and has no reply of its own).
  std::string rest;
  bool silenced = false;
  bool passed = false;  // a later request was answered while it waited
  std::uint64_t twin = 0;
  std::uint64_t twin_of = 0;
  std::uint64_t handed = 0;  // its place among the messages handed to the transport
  Clock::time_point sent() const { return deadline - timeout; }
};

// Everything but the counters lives on the transport's executor.
struct ClientCore : std::enable_shared_from_this<ClientCore> {
  ClientCore(std::unique_ptr<Transport> t, ClientOptions o) : transport(std::move(t)), options(o) {
    ex = transport->executor();
  }

  std::unique_ptr<Transport> transport;
  asio::any_io_executor ex;
  ClientOptions options;
  std::atomic<std::uint64_t> next_id{1};
  std::atomic<bool> open{true};

  std::unordered_map<std::uint64_t, Pending> pending;
  std::uint64_t handed = 0;  // messages handed to the transport
  // The deadlines of the requests waiting for a reply, soonest first. One
  // timer stands for them all, armed for the soonest and left armed while
  // answers come: a timer of each request's own cost a trip through the
  // scheduler with every answer.
  std::set<std::pair<Clock::time_point, std::uint64_t>> deadlines;
  std::optional<asio::steady_timer> timer;
  std::optional<Clock::time_point> armed_for;
  std::uint64_t arming = 0;  // which arming the timer's wait belongs to
  // The silence watch: when a request was last answered, since when
  // requests have waited without a break, and the probe of the silence
  // since `last_heard`. Notifications do not count: a node whose request
  // handling hangs may still stream what it imports.
  // Its timer is armed by a request only when it is not armed already.
  Clock::time_point last_heard = Clock::now();
  std::atomic<std::uint64_t> answers{0};  // to requests, late ones and errors too
  Clock::time_point waited_since;
  Clock::time_point newest_sent;  // of the requests with a reply
  std::optional<Clock::time_point> probed_for;
  Clock::time_point first_probed_at, probed_at;  // in the silence since `probed_for`
  std::optional<asio::steady_timer> watchdog;
  bool watching = false;
  // Whether a request (not the probe) has been answered, and the timer of
  // answer_by() until one is.
  bool request_answered = false;
  std::optional<asio::steady_timer> answer_watch;
  Clock::time_point watch_at;
  std::unordered_map<std::string, std::shared_ptr<StreamState>> streams;
  std::optional<Error> closed;
  // Why we closed the transport ourselves, for the close that follows.
  std::optional<Error> closing;
  // `closed` as other threads may read it.
  mutable std::mutex reason_mutex;
  std::optional<Error> reason;

  // Ids we stopped waiting for: an answer after a timeout, or a notification
  // after an unsubscription, is expected and dropped without a word. Bounded:
  // the oldest are forgotten first.
  static constexpr std::size_t kForgottenKept = 64;
  std::deque<std::uint64_t> expired_ids;
  std::deque<std::string> released_streams;
  std::optional<std::chrono::steady_clock::time_point> last_drop_report;
  std::uint64_t unreported_drops = 0;

  template <class T>
  static void remember(std::deque<T>& kept, T value) {
    kept.push_back(std::move(value));
    if (kept.size() > kForgottenKept) kept.pop_front();
  }
  template <class T>
  static bool remembered(const std::deque<T>& kept, const T& value) {
    return std::find(kept.begin(), kept.end(), value) != kept.end();
  }

  // The start of a frame for the log, cut before a UTF-8 sequence.
  static std::string_view excerpt(std::string_view frame) {
    constexpr std::size_t kShown = 160;
    if (frame.size() <= kShown) return frame;
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(frame[cut]) & 0xC0) == 0x80) --cut;
    return frame.substr(0, cut);
  }

  // A frame the node should never have sent, or one no one waits for any
  // more: reported, at most once per period.
  void drop(std::string_view why, std::string_view frame) {
    const auto now = std::chrono::steady_clock::now();
    if (last_drop_report && now - *last_drop_report < options.drop_report_period) {
      ++unreported_drops;
      return;
    }
    last_drop_report = now;
    const std::uint64_t earlier = std::exchange(unreported_drops, 0);
    if (earlier == 0) {
      log::warn(options.log_target, "JSON-RPC frame dropped",
                {{"reason", why}, {"frame", excerpt(frame)}, {"bytes", frame.size()}});
    } else {
      log::warn(options.log_target, "JSON-RPC frame dropped",
                {{"reason", why}, {"frame", excerpt(frame)}, {"bytes", frame.size()}, {"dropped_unreported", earlier}});
    }
  }

  static constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";
  static std::string request_text(std::uint64_t id, std::string_view method, const json::Value& params) {
    std::string out(kHead);
    json::append_u64(out, id);
    out += R"(,"method":)";
    json::append_string(out, method);
    out += R"(,"params":)";
    json::write_compact(out, params);
    out += '}';
    return out;
  }

  void begin(std::uint64_t id, std::string method, std::string text, Pending p, std::chrono::milliseconds timeout) {
    if (closed) {
      if (p.reply) p.reply->try_send(error_code{}, Reply{Outcome(std::unexpected(*closed)), false});
      return;
    }
    if (p.reply) {
      const auto now = Clock::now();
      if (deadlines.empty()) waited_since = now;
      newest_sent = now;
      p.timeout = timeout;
      p.deadline = now + timeout;
      deadlines.emplace(p.deadline, id);
      if (!armed_for || p.deadline < *armed_for) arm(p.deadline);
      if (options.silence_bound.count() > 0 && (!watching || next_look() < watch_at)) watch(next_look());
      if (!p.stream && options.silence_bound.count() > 0) p.rest = text.substr(text.find(',', kHead.size()));
    }
    p.method = std::move(method);
    p.handed = ++handed;
    pending.emplace(id, std::move(p));
    transport->send(std::move(text));
  }

  void arm(Clock::time_point at) {
    if (!timer) timer.emplace(ex);
    armed_for = at;
    const std::uint64_t mine = ++arming;
    timer->expires_at(at);
    timer->async_wait([weak = weak_from_this(), mine](error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (self && self->arming == mine) self->on_timer();
    });
  }

  void disarm() {
    if (timer) timer->cancel();
    armed_for.reset();
  }

  void watch(Clock::time_point at) {
    if (!watchdog) watchdog.emplace(ex);
    watching = true;
    watch_at = at;
    watchdog->expires_at(at);
    watchdog->async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_watchdog();
    });
  }

  // Pings are answered by the socket layer, also of a node whose process
  // hangs, and its streams may flow on: only answers show it serves
  // requests. No answer for a spell (a tenth of the bound) while a request
  // made since the last answer waits: the probe goes out, and again every
  // spell while none comes, so that a node that answers again is seen to at
  // once (requests that only wait long get one every half bound). Nothing
  // heard for the whole bound while requests waited, the first probe out
  // for half of it: lost. A spell of silence before the wait (an idle
  // connection) does not count.
  bool probed() const { return probed_for == last_heard; }
  Clock::duration spell() const { return options.silence_bound / 10; }
  Clock::time_point next_look() const {
    const auto bound = options.silence_bound;
    if (options.probe_method.empty()) return std::max(last_heard + bound, waited_since + bound);
    if (probed()) {
      return std::min(probed_at + spell(), std::max({last_heard + bound, waited_since + bound, first_probed_at + bound / 2}));
    }
    const auto quiet = newest_sent > last_heard ? spell() : Clock::duration(bound / 2);
    return std::max(last_heard + quiet, waited_since + spell());
  }

  void on_watchdog() {
    watching = false;
    if (closed || deadlines.empty()) return;  // nothing waits: nothing to judge
    const auto now = Clock::now();
    if (now >= next_look()) {
      if (options.probe_method.empty() || (probed() && now >= std::max({last_heard + options.silence_bound,
                                                                          waited_since + options.silence_bound,
                                                                          first_probed_at + options.silence_bound / 2}))) {
        return end_silent(now);
      }
      if (!probed()) first_probed_at = now;
      probed_for = last_heard;
      probed_at = now;
      for (auto& [id, p] : pending) p.silenced |= !p.rest.empty() && now - p.sent() >= spell();
      notify_node(options.probe_method, json::array());
    }
    watch(next_look());
  }

  // The node answers after a silent spell: the plain requests that waited
  // through it, made before the one answered, it may have dropped with its
  // spell (a node whose request handling hung and came back) and never
  // answer. Each is asked once more beside itself, and whichever answer
  // comes first is taken: a request only slow to answer costs one more, a
  // dropped one is served. A request held while later ones were answered
  // is passed over, not dropped: it is not asked again.
  void ask_again_before(std::uint64_t answered) {
    std::vector<std::uint64_t> again;
    for (const auto& [id, p] : pending) {
      if (id < answered && p.silenced && !p.passed && p.twin == 0 && p.twin_of == 0 && p.reply) again.push_back(id);
    }
    for (const std::uint64_t id : again) {
      const std::uint64_t twin = next_id.fetch_add(1);
      Pending& p = pending.at(id);
      p.twin = twin;
      std::string text(kHead);
      json::append_u64(text, twin);
      text += p.rest;
      Pending t;
      t.method = p.method;
      t.twin_of = id;
      t.handed = ++handed;
      pending.emplace(twin, std::move(t));
      transport->send(std::move(text));
    }
  }

  // A request answered or given up: its twin's answer, if any, is expected
  // and dropped.
  void forget_twin(const Pending& p) {
    if (p.twin == 0) return;
    pending.erase(p.twin);
    remember(expired_ids, p.twin);
  }

  // Whether no answer has come for the whole bound while requests waited.
  bool silent_for_bound(Clock::time_point now) const {
    const auto bound = options.silence_bound;
    return bound.count() > 0 && !deadlines.empty() && now - last_heard >= bound && now - waited_since >= bound;
  }
  void answer_by(Clock::time_point deadline) {
    if (closed || request_answered) return;
    if (!answer_watch) answer_watch.emplace(ex);
    answer_watch->expires_at(deadline);
    answer_watch->async_wait([weak = weak_from_this()](error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->closed || self->request_answered || self->deadlines.empty()) return;
      self->end_silent(Clock::now(), self->waited_since);
    });
  }

  // `since`: when the silence began that ends it.
  void end_silent(Clock::time_point now) { end_silent(now, last_heard); }
  void end_silent(Clock::time_point now, Clock::time_point since) {
    const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - since);
    cancel_all(Error(std::string(kSilent) + ": no answer came on it for " + std::to_string(silent.count()) +
                     " ms while requests waited"));
  }

  void on_timer() {
    armed_for.reset();
    const auto now = Clock::now();
    // A request whose bound passed on a connection silent all that time
    // fails with the connection, whichever timer came first.
    if (!deadlines.empty() && deadlines.begin()->first <= now && silent_for_bound(now)) return end_silent(now);
    while (!deadlines.empty() && deadlines.begin()->first <= now) {
      const std::uint64_t id = deadlines.begin()->second;
      deadlines.erase(deadlines.begin());
      expire(id);
    }
    if (!deadlines.empty()) arm(deadlines.begin()->first);
  }

  void expire(std::uint64_t id) {
    auto it = pending.find(id);
    if (it == pending.end()) return;
    Pending p = std::move(it->second);
    pending.erase(it);
    remember(expired_ids, id);
    forget_twin(p);
    Error timed_out("JSON-RPC request " + p.method + " timed out after " + std::to_string(p.timeout.count()) + " ms");
    if (p.reply) p.reply->try_send(error_code{}, Reply{Outcome(std::unexpected(std::move(timed_out)))});
  }

  // Fire-and-forget: the answer is read and dropped.
  void notify_node(std::string_view method, json::Value params) {
    if (closed) return;
    std::uint64_t id = next_id.fetch_add(1);
    Pending p;
    p.handed = ++handed;
    pending.emplace(id, std::move(p));
    transport->send(request_text(id, method, params));
  }

  void unsubscribe(const std::shared_ptr<StreamState>& stream) {
    auto it = streams.find(stream->id);
    if (it == streams.end() || it->second != stream) return;
    streams.erase(it);
    remember(released_streams, stream->id);
    notify_node(stream->unsubscribe_method, json::Value(json::Array{json::Value(stream->id)}));
  }

  static std::optional<std::string> id_text(const json::Value& v) {
    if (v.is_string()) return v.as_string();
    if (v.is_number()) return v.as_number().text;
    return std::nullopt;
  }

  static Error node_error(const json::Value& err) {
    std::string text(kNodeError);
    if (const json::Value* code = err.find("code"); code != nullptr && code->is_number()) {
      text += " " + code->as_number().text;
    }
    if (const json::Value* msg = err.find("message"); msg != nullptr && msg->is_string()) {
      text += ": " + msg->as_string();
    }
    if (const json::Value* data = err.find("data"); data != nullptr && !data->is_null()) {
      text += " (" + (data->is_string() ? data->as_string() : json::to_compact(*data)) + ")";
    }
    return Error(std::move(text));
  }

  void on_message(std::string text) {
    auto parsed = json::parse(text);
    // Not ours to answer: a JSON-RPC peer answers invalid JSON, a client drops it.
    if (!parsed) return drop("invalid JSON", text);
    if (parsed->is_array()) {
      for (json::Value& item : parsed->as_array()) dispatch_one(std::move(item), text);
    } else {
      dispatch_one(std::move(*parsed), text);
    }
  }

  // `frame` is the whole text the message came in, for the log.
  void dispatch_one(json::Value msg, std::string_view frame) {
    if (!msg.is_object()) return drop("not a JSON-RPC object", frame);
    if (const json::Value* method = msg.find("method"); method != nullptr) {
      const json::Value* params = msg.find("params");
      const json::Value* sub = params != nullptr && params->is_object() ? params->find("subscription") : nullptr;
      auto key = sub != nullptr ? id_text(*sub) : std::nullopt;
      if (!key) return drop("notification without a subscription id", frame);
      auto it = streams.find(*key);
      if (it == streams.end()) {
        if (!remembered(released_streams, *key)) drop("notification for an unknown subscription", frame);
        return;
      }
      const json::Value* result = params->find("result");
      if (const json::Value* error = params->find("error"); result == nullptr && error != nullptr) {
        auto stream = it->second;
        streams.erase(it);
        remember(released_streams, stream->id);
        stream->finish(node_error(*error));
        return;
      }
      auto stream = it->second;
      if (!stream->push(result != nullptr ? *result : json::Value())) unsubscribe(stream);
      return;
    }
    const json::Value* id = msg.find("id");
    if (id == nullptr) return drop("neither an answer nor a notification", frame);
    auto num = id->as_u64();
    if (!num) return drop("answer to an id this client never sends", frame);
    auto it = pending.find(*num);
    if (it == pending.end()) {
      if (!remembered(expired_ids, *num)) return drop("answer to an unknown request id", frame);
      last_heard = Clock::now();  // late, but the node answers requests
      answers.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    if (probed_for && *probed_for == last_heard) ask_again_before(*num);
    last_heard = Clock::now();
    answers.fetch_add(1, std::memory_order_relaxed);
    if (const std::uint64_t of = it->second.twin_of; of != 0) {
      // A twin's answer stands for its request's.
      pending.erase(it);
      it = pending.find(of);
      if (it == pending.end()) return;
      it->second.twin = 0;
      num = of;
    }
    Pending p = std::move(it->second);
    pending.erase(it);
    forget_twin(p);
    if (!p.reply) return;
    // The node answers a request made after those still waiting: they are
    // held, not dropped, and no later spell has them asked again.
    for (auto& [id, q] : pending) q.passed |= id < *num;
    if (!std::exchange(request_answered, true) && answer_watch) answer_watch->cancel();
    deadlines.erase({p.deadline, *num});
    // Nothing left to time: no wait keeps the executor busy.
    if (deadlines.empty()) disarm();
    Outcome outcome = std::unexpected(Error("JSON-RPC answer without result"));
    if (const json::Value* error = msg.find("error"); error != nullptr && error->is_object()) {
      outcome = std::unexpected(node_error(*error));
    } else if (auto result = msg.as_object().find("result"); result != msg.as_object().end()) {
      if (p.stream) {
        auto key = id_text(result->second);
        if (!key) {
          outcome = std::unexpected(Error("JSON-RPC subscription id is neither a string nor a number"));
        } else {
          p.stream->id = *key;
          streams[*key] = p.stream;
          outcome = json::Value(*key);
        }
      } else {
        outcome = std::move(result->second);
      }
    }
    p.reply->try_send(error_code{}, Reply{std::move(outcome)});
  }

  void on_closed(Error why, std::size_t unsent) {
    if (closed) return;  // ended by cancel_all already
    fail_all(Error(std::string(kConnectionClosed), closing ? *closing : std::move(why)), unsent);
  }

  // Ends the connection on our side without waiting for the transport to
  // say it has closed.
  void cancel_all(Error why) {
    if (closed) return;
    closing = why;
    fail_all(Error(std::string(kConnectionClosed), std::move(why)));
    transport->close();
  }

  // The last `unsent` messages handed to the transport never reached the
  // node: their requests fail as not written.
  void fail_all(Error closed_error, std::size_t unsent = 0) {
    if (unreported_drops > 0) {
      log::warn(options.log_target, "JSON-RPC frames dropped since the last report",
                {{"dropped_unreported", std::exchange(unreported_drops, 0)}});
    }
    closed = closed_error;
    {
      std::lock_guard lock(reason_mutex);
      reason = closed_error;
    }
    open = false;
    auto waiting = std::move(pending);
    pending.clear();
    deadlines.clear();
    disarm();
    if (watchdog) watchdog->cancel();
    if (answer_watch) answer_watch->cancel();
    watching = false;
    const std::uint64_t went_out = handed - std::min<std::uint64_t>(unsent, handed);
    for (auto& [id, p] : waiting) {
      if (p.reply) p.reply->try_send(error_code{}, Reply{Outcome(std::unexpected(closed_error)), p.handed <= went_out});
    }
    auto open_streams = std::move(streams);
    streams.clear();
    for (auto& [id, s] : open_streams) s->finish(closed_error);
  }
};

asio::awaitable<Outcome> call(std::shared_ptr<ClientCore> core, std::string_view method, json::Value params,
                              std::chrono::milliseconds timeout, std::shared_ptr<StreamState> stream,
                              bool* written = nullptr) {
  auto ex = co_await asio::this_coro::executor;
  auto reply = std::make_shared<ReplyChannel>(ex, 1);
  const std::uint64_t id = core->next_id.fetch_add(1);
  std::string text = ClientCore::request_text(id, method, params);
  Pending p;
  p.reply = reply;
  p.stream = std::move(stream);
  auto begin = [core, id, m = std::string(method), text = std::move(text), p = std::move(p), timeout]() mutable {
    core->begin(id, std::move(m), std::move(text), std::move(p), timeout);
  };
  asio::dispatch(core->ex, std::move(begin));
  auto [ec, got] = co_await reply->async_receive(asio::as_tuple(asio::use_awaitable));
  if (written != nullptr) *written = ec || got.written;
  if (ec || !got.outcome) co_return std::unexpected(Error("JSON-RPC request " + std::string(method) + " cancelled"));
  co_return std::move(*got.outcome);
}

}  // namespace detail

Client::Client(std::unique_ptr<Transport> transport, ClientOptions options)
    : core_(std::make_shared<detail::ClientCore>(std::move(transport), options)) {
  std::weak_ptr<detail::ClientCore> weak = core_;
  core_->transport->start(
      [weak](std::string text) {
        if (auto core = weak.lock()) core->on_message(std::move(text));
      },
      [weak](Error why, std::size_t unsent) {
        if (auto core = weak.lock()) core->on_closed(std::move(why), unsent);
      });
}

Client::~Client() {
  if (core_) close();
}

bool Client::connected() const { return core_->open.load(); }

std::optional<Error> Client::close_reason() const {
  std::lock_guard lock(core_->reason_mutex);
  return core_->reason;
}

const ClientOptions& Client::options() const { return core_->options; }

std::uint64_t Client::answers() const { return core_->answers.load(std::memory_order_relaxed); }

void Client::answer_by(std::chrono::steady_clock::time_point deadline) {
  asio::dispatch(core_->ex, [core = core_, deadline] { core->answer_by(deadline); });
}

void Client::close() {
  core_->transport->close();
}

void Client::cancel_all(Error why) {
  // Refused from now on, also by callers on other threads that have not
  // reached the executor yet.
  core_->open = false;
  auto cancel = [core = core_, why = std::move(why)]() mutable { core->cancel_all(std::move(why)); };
  asio::dispatch(core_->ex, std::move(cancel));
}

asio::awaitable<std::expected<json::Value, Error>> Client::request(std::string_view method, json::Value params,
                                                                   std::optional<std::chrono::milliseconds> timeout) {
  co_return co_await detail::call(core_, method, std::move(params), timeout.value_or(core_->options.request_timeout),
                                  nullptr);
}

asio::awaitable<std::expected<Subscription, Error>> Client::subscribe(std::string_view method, json::Value params,
                                                                      std::string unsubscribe_method, bool* written,
                                                                      std::optional<std::chrono::milliseconds> timeout) {
  auto stream =
      std::make_shared<detail::StreamState>(core_->ex, core_->options.subscription_buffer, std::move(unsubscribe_method));
  auto got = co_await detail::call(core_, method, std::move(params), timeout.value_or(core_->options.request_timeout),
                                   stream, written);
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return Subscription(core_, std::move(stream));
}

Subscription::Subscription(Subscription&& other) noexcept
    : core_(std::move(other.core_)), stream_(std::move(other.stream_)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    stream_ = std::move(other.stream_);
  }
  return *this;
}

Subscription::~Subscription() { release(); }

void Subscription::release() {
  if (!core_ || !stream_) return;
  auto ex = core_->ex;
  auto drop = [core = std::move(core_), stream = std::move(stream_)] { core->unsubscribe(stream); };
  asio::dispatch(ex, std::move(drop));
}

const std::string& Subscription::id() const {
  static const std::string none;
  return stream_ ? stream_->id : none;
}

asio::awaitable<std::expected<json::Value, Error>> Subscription::next() {
  auto got = co_await next_until(std::nullopt);
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return std::move(**got);
}

asio::awaitable<std::expected<std::optional<json::Value>, Error>> Subscription::next_until(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!stream_) co_return std::unexpected(Error("subscription already released"));
  auto stream = stream_;
  // The timer wakes the wait through the stream's own signal, so nothing
  // races two completions against each other.
  std::optional<asio::steady_timer> timer;
  if (deadline) {
    timer.emplace(co_await asio::this_coro::executor, *deadline);
    timer->async_wait([weak = std::weak_ptr<detail::StreamState>(stream)](error_code ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->signal.try_send(error_code{});
    });
  }
  for (;;) {
    {
      std::lock_guard lock(stream->mutex);
      if (!stream->items.empty()) {
        json::Value v = std::move(stream->items.front());
        stream->items.pop_front();
        co_return std::optional<json::Value>(std::move(v));
      }
      if (stream->end) co_return std::unexpected(*stream->end);
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) co_return std::optional<json::Value>();
    auto [ec] = co_await stream->signal.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(Error("subscription wait cancelled"));
  }
}

bool connection_closed(const Error& e) { return e.message() == kConnectionClosed; }

bool node_error(const Error& e) { return e.message().starts_with(kNodeError); }

bool connection_silent(const Error& e) {
  return connection_closed(e) && e.cause() != nullptr && e.cause()->message().starts_with(kSilent);
}

bool unanswered(const Error& e) {
  const std::string_view text = e.message();
  return connection_closed(e) || (text.starts_with(kRequest) && text.find(kTimedOut) != std::string_view::npos);
}

bool method_not_found(const Error& e) {
  const std::string_view text = e.message();
  return text.starts_with(kNodeError) && text.substr(kNodeError.size()).starts_with(" -32601");
}

}  // namespace vorn::rpc
