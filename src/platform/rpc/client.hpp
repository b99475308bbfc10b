#pragma once
// A JSON-RPC 2.0 client over one transport: any number of requests in flight,
// answered by id in any order, each bounded by a timeout; subscriptions
// routed by their subscription id into bounded buffers. A timeout fails its
// own request only; a connection counts as alive by its answers to requests,
// not by its pings or its notifications (see `silence_bound`). When the transport closes, every waiting
// request fails and every stream ends with the reason.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "platform/json/json.hpp"
#include "platform/log.hpp"
#include "platform/rpc/transport.hpp"

namespace vorn::rpc {

struct ClientOptions {
  std::chrono::milliseconds request_timeout{30'000};
  // Notifications held for a subscriber that has not read them yet; one more
  // ends that stream with an overflow error instead of growing without bound.
  std::size_t subscription_buffer = 4096;
  // Frames the client cannot use (not JSON, an answer to no request of ours,
  // a notification of no subscription of ours) are dropped with a WARN under
  // this target: at most one per period, the ones dropped meanwhile counted
  // in the next one or when the connection closes.
  std::string_view log_target = log::kChain;
  std::chrono::milliseconds drop_report_period{10'000};
  // A connection on which no request is answered for this long while
  // requests wait on it is ended as closed, with a reason that says so;
  // notifications and pings do not count. A tenth of the way into such a
  // silence `probe_method` is asked, and again each tenth while none is
  // answered, so that a node busy with one slow request shows it is there,
  // and a node that answers again is seen to at once; the end comes no
  // sooner than half the bound after the first probe. A request that waited
  // through such a spell, when the node answers one made after it, is asked
  // once more beside itself (the node may have dropped it) and served by the
  // first answer. Zero: a silence never ends the connection.
  std::chrono::milliseconds silence_bound{0};
  std::string_view probe_method = {};
};

namespace detail {
struct ClientCore;
struct StreamState;
}  // namespace detail

// One subscription's notifications, in order. Dropping it unsubscribes.
class Subscription {
 public:
  Subscription() = default;
  Subscription(Subscription&&) noexcept;
  Subscription& operator=(Subscription&&) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription();

  // The next notification's `result`; an error once the stream has ended
  // (closed connection, buffer overflow, or the node's error).
  boost::asio::awaitable<std::expected<json::Value, Error>> next();
  // The same, or none once `deadline` has passed without a notification.
  boost::asio::awaitable<std::expected<std::optional<json::Value>, Error>> next_until(
      std::optional<std::chrono::steady_clock::time_point> deadline);

  const std::string& id() const;

 private:
  friend class Client;
  Subscription(std::shared_ptr<detail::ClientCore> core, std::shared_ptr<detail::StreamState> stream)
      : core_(std::move(core)), stream_(std::move(stream)) {}
  void release();

  std::shared_ptr<detail::ClientCore> core_;
  std::shared_ptr<detail::StreamState> stream_;
};

class Client {
 public:
  // Takes the transport and starts reading from it at once.
  Client(std::unique_ptr<Transport> transport, ClientOptions options = {});
  ~Client();  // closes the transport
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The `result` of the answer; an error for the node's error object, a
  // timeout, or a closed connection. `params` must be an array or an object.
  boost::asio::awaitable<std::expected<json::Value, Error>> request(
      std::string_view method, json::Value params, std::optional<std::chrono::milliseconds> timeout = {});

  // Subscribes with `method`; dropping the stream calls `unsubscribe_method`
  // with the subscription id. Notifications come as any method carrying this
  // subscription id in `params.subscription`. On failure `*written` (when
  // given) is false only when the node never saw the request: the
  // connection had closed before it could be handed to the transport, or
  // closed with it still queued there; a request written and then cut off,
  // timed out or cancelled may have reached it.
  // The answer is waited for `timeout` (the request timeout when none).
  boost::asio::awaitable<std::expected<Subscription, Error>> subscribe(
      std::string_view method, json::Value params, std::string unsubscribe_method, bool* written = nullptr,
      std::optional<std::chrono::milliseconds> timeout = {});

  // False once the transport has closed.
  bool connected() const;
  // Why the transport closed; none while it is open.
  std::optional<Error> close_reason() const;
  const ClientOptions& options() const;
  // The answers to requests that came on this connection so far, errors
  // and late ones included: a node that served before it closed.
  std::uint64_t answers() const;
  // Judges the connection sooner than its silence bound until a request on
  // it is answered: if requests wait at `deadline` and none has been
  // answered (the probe's answer does not count: a node that has just got
  // ready may have dropped what it was asked before), it is ended then as
  // silent. For a first connection to a node that may be getting ready, so
  // that another attempt still fits in the time left.
  void answer_by(std::chrono::steady_clock::time_point deadline);
  void close();
  // Ends the connection now, whatever the transport does: every request
  // waiting and every stream fails with "JSON-RPC connection closed" and
  // `why`, as does every later request, and the transport is closed. Safe
  // from any thread, more than once.
  void cancel_all(Error why);

 private:
  std::shared_ptr<detail::ClientCore> core_;
};

// Whether a request failed with the node's own error answer.
bool node_error(const Error& e);

// Whether a request failed because the node has no such method (its
// JSON-RPC error -32601), as opposed to failing for a moment.
bool method_not_found(const Error& e);

// Whether a request failed because its connection ended before its answer.
bool connection_closed(const Error& e);

// Whether a request failed because its connection was ended for its
// silence (see `ClientOptions::silence_bound`).
bool connection_silent(const Error& e);

// Whether a request got no answer: its connection ended first, or its own
// bound passed.
bool unanswered(const Error& e);

}  // namespace vorn::rpc
