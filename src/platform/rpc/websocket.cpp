#include "platform/rpc/websocket.hpp"

#include <openssl/ssl.h>

#include <charconv>
#include <deque>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/http/url.hpp"

namespace vorn::rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::expected<WebSocketUrl, Error> parse_websocket_url(std::string_view url) {
  WebSocketUrl out;
  std::string_view rest;
  if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (url.starts_with("wss://")) {
    out.tls = true;
    rest = url.substr(6);
  } else {
    return fail("websocket url must start with ws:// or wss://");
  }
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view target = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return fail("websocket url must not carry user information");
  std::string_view host = authority, port_text;
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("websocket url has an unclosed IPv6 address");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail("websocket url has text after its IPv6 address");
      port_text = after.substr(1);
    }
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return fail("websocket url has no host");
  out.host = std::string(host);
  out.port = out.tls ? 443 : 80;
  if (!port_text.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    if (ec != std::errc{} || p != port_text.data() + port_text.size() || value == 0 || value > 65535) {
      return fail("websocket url has an invalid port");
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  out.target = target.empty() ? "/" : std::string(target);
  if (out.target[0] == '?') out.target.insert(0, "/");
  return out;
}

namespace {

constexpr std::string_view kConnectFailed = "connect: ";
constexpr std::string_view kHandshakeFailed = "websocket handshake: ";
constexpr std::string_view kTlsHandshakeFailed = "tls handshake: ";

using Strand = asio::strand<asio::any_io_executor>;
constexpr std::size_t kKeptBuffer = std::size_t{1} << 20;
using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The connection's state; every member is touched on the strand only.
template <class Ws>
class Session : public std::enable_shared_from_this<Session<Ws>> {
 public:
  template <class... A>
  explicit Session(Strand strand, A&&... args) : strand_(strand), ws_(std::forward<A>(args)...) {}

  Ws& ws() { return ws_; }
  Strand strand() const { return strand_; }

  void start(Transport::OnMessage on_message, Transport::OnClosed on_closed) {
    asio::post(strand_, [self = this->shared_from_this(), m = std::move(on_message), c = std::move(on_closed)]() mutable {
      self->on_message_ = std::move(m);
      self->on_closed_ = std::move(c);
      if (self->closed_) {
        self->finish(Error(self->close_reason_));
        return;
      }
      self->started_ = true;
      self->read();
    });
  }

  // From the strand itself (the JSON-RPC client's own requests) the message
  // is queued at once instead of after another round through the strand.
  void send(std::string message) {
    asio::dispatch(strand_, [self = this->shared_from_this(), m = std::move(message)]() mutable {
      if (self->closed_) {
        ++self->unsent_;
        return;
      }
      self->queue_.push_back(std::move(m));
      if (!self->writing_) self->write();
    });
  }

  void close() {
    asio::post(strand_, [self = this->shared_from_this()] {
      if (self->closed_) return;
      self->close_reason_ = "closed by the client";
      error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
      if (!self->started_) self->closed_ = true;
    });
  }

 private:
  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      if (ec) {
        self->finish(Error(self->close_reason_.empty() ? "websocket read: " + ec.message() : self->close_reason_));
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      // The buffer keeps the room of the largest frame yet: after a rare
      // large one (a runtime's metadata, a hostile peer) that room is given back.
      if (self->buffer_.capacity() > kKeptBuffer) self->buffer_.shrink_to_fit();
      if (self->on_message_) self->on_message_(std::move(text));
      if (!self->finished_) self->read();
    });
  }

  void write() {
    writing_ = true;
    ws_.async_write(asio::buffer(queue_.front()), [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->queue_.pop_front();
      self->writing_ = false;
      if (ec) {
        // Not all of its frame went out: the peer cannot have taken it, nor
        // any message after it.
        ++self->unsent_;
        error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
        if (self->close_reason_.empty()) self->close_reason_ = "websocket write: " + ec.message();
      }
      if (self->finished_) return self->tell_closed();
      if (ec) return;  // the pending read fails and ends the channel
      if (!self->closed_ && !self->queue_.empty()) self->write();
    });
  }

  void finish(Error why) {
    if (finished_) return;
    finished_ = true;
    closed_ = true;
    on_message_ = nullptr;
    ending_ = std::move(why);
    if (writing_) {
      // Whether the frame being written went out whole is known only when
      // its write ends, which the closed socket hastens: the end is told then.
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    tell_closed();
  }

  void tell_closed() {
    const std::size_t unsent = queue_.size() + unsent_;
    queue_.clear();
    auto on_closed = std::move(on_closed_);
    if (on_closed) on_closed(std::move(*ending_), unsent);
  }

  Strand strand_;
  Ws ws_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  // Messages that failed to go out whole or met the closed channel: each
  // came after all that went out.
  std::size_t unsent_ = 0;
  bool started_ = false;
  bool closed_ = false;
  bool finished_ = false;
  std::optional<Error> ending_;  // why the channel ended, once finished
  std::string close_reason_;
  Transport::OnMessage on_message_;
  Transport::OnClosed on_closed_;
};

template <class Ws>
class WebSocketTransport final : public Transport {
 public:
  explicit WebSocketTransport(std::shared_ptr<Session<Ws>> s) : session_(std::move(s)) {}
  ~WebSocketTransport() override { session_->close(); }
  asio::any_io_executor executor() const override { return session_->strand(); }
  void start(OnMessage m, OnClosed c) override { session_->start(std::move(m), std::move(c)); }
  void send(std::string message) override { session_->send(std::move(message)); }
  void close() override { session_->close(); }

 private:
  std::shared_ptr<Session<Ws>> session_;
};

std::string host_header(const WebSocketUrl& u) {
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  const bool default_port = u.port == (u.tls ? 443 : 80);
  return default_port ? host : host + ":" + std::to_string(u.port);
}

template <class Ws>
void tune(Ws& ws, const WebSocketOptions& options) {
  auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::client);
  timeouts.idle_timeout = options.idle_timeout;
  timeouts.keep_alive_pings = true;
  ws.set_option(timeouts);
  ws.read_message_max(options.max_message);
  ws.text(true);
}

// Requests are small and answered one by one: without this, a request
// written in two segments waits for the peer's delayed acknowledgement.
void no_delay(beast::tcp_stream& layer) {
  error_code ignored;
  layer.socket().set_option(tcp::no_delay(true), ignored);
}

std::shared_ptr<asio::ssl::context> client_tls_context() {
  // One context for the process: loading the system store is not free.
  static std::shared_ptr<asio::ssl::context> ctx = [] {
    auto c = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ignored;
    c->set_default_verify_paths(ignored);
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return ctx;
}

}  // namespace

bool not_serving_yet(const Error& e) {
  const std::string_view text = e.message();
  if (text.starts_with(kConnectFailed)) return true;
  // A proxy before a node not up yet answers 502 or 504, the node itself 503.
  for (std::string_view status : {"(HTTP 502)", "(HTTP 503)", "(HTTP 504)"}) {
    if (text.starts_with(kHandshakeFailed) && text.ends_with(status)) return true;
  }
  // A handshake that got no answer within the attempt's bound.
  static const std::string timed_out = error_code(beast::error::timeout).message();
  return (text.starts_with(kHandshakeFailed) || text.starts_with(kTlsHandshakeFailed)) && text.ends_with(timed_out);
}

asio::awaitable<std::expected<std::unique_ptr<Transport>, Error>> connect_websocket(
    std::string_view url_text, WebSocketOptions options, std::optional<asio::any_io_executor> executor) {
  auto parsed = parse_websocket_url(url_text);
  if (!parsed) co_return std::unexpected(parsed.error());
  const WebSocketUrl url = *parsed;
  asio::any_io_executor ex = executor.value_or(asio::any_io_executor());
  if (!executor) ex = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(ex);
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;

  // Name resolution is bounded by the same deadline: the timer cancels it.
  auto resolver = std::make_shared<tcp::resolver>(strand);
  auto resolve_bound = std::make_shared<asio::steady_timer>(strand, deadline);
  resolve_bound->async_wait([resolver, resolve_bound](error_code ec) {
    if (!ec) resolver->cancel();
  });
  auto [rec, endpoints] = co_await resolver->async_resolve(url.host, std::to_string(url.port),
                                                           asio::as_tuple(asio::use_awaitable));
  asio::post(strand, [resolve_bound] { resolve_bound->cancel(); });
  if (rec) co_return std::unexpected(Error("resolve " + http::host_for_log(url.host) + ": " + rec.message()));

  // The status of an upgrade the server declined: a node still starting
  // answers 503, a wrong key or path 401, 403 or 404.
  unsigned declined_with = 0;
  // The stream's expiry may surface as the cancelled operation rather than
  // its timeout when the op was completing as the timer fired (a busy
  // machine): past the deadline it is the timeout either way.
  auto timed_out = [deadline](error_code ec) {
    if (ec == asio::error::operation_aborted && std::chrono::steady_clock::now() >= deadline) {
      return error_code(beast::error::timeout);
    }
    return ec;
  };
  auto handshake = [&](auto& ws) -> asio::awaitable<error_code> {
    websocket::response_type answer;
    auto [hec] =
        co_await ws.async_handshake(answer, host_header(url), url.target, asio::as_tuple(asio::use_awaitable));
    if (hec == websocket::error::upgrade_declined) declined_with = answer.result_int();
    co_return timed_out(hec);
  };
  auto handshake_failure = [&](const error_code& hec) {
    std::string text = std::string(kHandshakeFailed) + hec.message();
    if (declined_with != 0) text += " (HTTP " + std::to_string(declined_with) + ")";
    return Error(std::move(text));
  };

  if (!url.tls) {
    auto session = std::make_shared<Session<PlainWs>>(strand, strand);
    auto& layer = beast::get_lowest_layer(session->ws());
    layer.expires_at(deadline);
    auto [cec, ep] = co_await layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return std::unexpected(Error(std::string(kConnectFailed) + cec.message()));
    no_delay(layer);
    error_code hec = co_await handshake(session->ws());
    if (hec) co_return std::unexpected(handshake_failure(hec));
    layer.expires_never();
    tune(session->ws(), options);
    co_return std::make_unique<WebSocketTransport<PlainWs>>(std::move(session));
  }

  auto ctx = client_tls_context();
  auto session = std::make_shared<Session<TlsWs>>(strand, strand, *ctx);
  auto& tls = session->ws().next_layer();
  auto& layer = beast::get_lowest_layer(session->ws());
  if (!SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
    co_return std::unexpected(Error("tls: cannot set the server name"));
  }
  tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
  layer.expires_at(deadline);
  auto [cec, ep] = co_await layer.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (cec) co_return std::unexpected(Error(std::string(kConnectFailed) + cec.message()));
  no_delay(layer);
  auto [tec] = co_await tls.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (tec) co_return std::unexpected(Error(std::string(kTlsHandshakeFailed) + timed_out(tec).message()));
  error_code hec = co_await handshake(session->ws());
  if (hec) co_return std::unexpected(handshake_failure(hec));
  layer.expires_never();
  tune(session->ws(), options);
  co_return std::make_unique<WebSocketTransport<TlsWs>>(std::move(session));
}

}  // namespace vorn::rpc
