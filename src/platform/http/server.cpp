#include "platform/http/server.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/log.hpp"

namespace vorn::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// After answering a request whose body was left unread, the rest of the input
// is drained for a while before closing, so the client reads the answer
// instead of a connection reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;
constexpr int kBacklog = 1024;
// Accept failures come in bursts while descriptors are short; one line per
// interval says so, with the count of those left unlogged.
constexpr auto kAcceptWarnInterval = std::chrono::seconds(10);

const auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string_view http_date() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[40];
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached_second = now;
  }
  return text;
}

bool is_field_safe(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool is_parse_error(const error_code& ec) { return &ec.category() == &bhttp::make_error_code(bhttp::error::bad_method).category(); }

std::error_code to_std(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return {ec.value(), std::system_category()};
  return ec;
}

// Only "chunked" is a transfer coding we can undo.
bool only_chunked(const bhttp::request_parser<bhttp::string_body>::value_type& head) {
  std::size_t fields = 0;
  bool chunked = false;
  for (const auto& field : head.base()) {
    if (field.name() != bhttp::field::transfer_encoding) continue;
    ++fields;
    std::string_view v(field.value().data(), field.value().size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    chunked = iequals(v, "chunked");
  }
  return fields == 0 || (fields == 1 && chunked);
}

using Clock = std::chrono::steady_clock;

// The wait limits are deadlines that one sweep of the server checks, not a
// timer per wait: arming and cancelling a timer around every read cost two
// trips through the scheduler per request, a tenth of the rate of a small
// answer. A wait overruns its limit by at most one sweep period.
constexpr Clock::duration sweep_period(const ServerLimits& l) {
  const Clock::duration shortest = std::min({l.header_timeout, l.first_byte_timeout, l.idle_timeout});
  return std::clamp<Clock::duration>(shortest / 8, std::chrono::milliseconds(5), std::chrono::seconds(1));
}

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  // Both touched only on the connection's strand.
  bool idle = false;
  bool stopping = false;
  // When the read under way is given up, as steady-clock ticks; 0: no limit.
  // Written on the connection's strand, read by the sweep.
  std::atomic<Clock::rep> deadline{0};
  // Method and path of the request a handler is answering, empty between
  // requests. Kept here under a lock of its own rather than in a map under
  // the server's lock, which every connection's every request had to take.
  mutable std::mutex answering_mutex;
  std::string answering;

  void limit_wait(std::chrono::milliseconds limit) {
    deadline.store((Clock::now() + limit).time_since_epoch().count(), std::memory_order_relaxed);
  }
  void unlimit_wait() { deadline.store(0, std::memory_order_relaxed); }
  bool overdue(Clock::rep now) const {
    const Clock::rep d = deadline.load(std::memory_order_relaxed);
    return d != 0 && now >= d;
  }
};

// `write_now`: the socket is in non-blocking mode and may be written to at once.
asio::awaitable<error_code> write_response(beast::tcp_stream& stream, Response res, unsigned version, bool head,
                                           bool keep_alive, bool write_now = false) {
  bhttp::response<bhttp::string_body> out;
  out.version(version);
  // A status outside 100..999 cannot be written; it is a handler fault.
  out.result(res.status >= 100 && res.status <= 999 ? res.status : 500u);
  for (auto& [name, value] : res.headers.entries()) {
    if (iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection")) continue;
    if (name.empty() || !is_field_safe(name) || !is_field_safe(value)) continue;
    out.insert(name, value);
  }
  if (!res.headers.contains("date")) out.set(bhttp::field::date, http_date());
  const std::size_t length = res.body.size();
  if (!head) out.body() = std::move(res.body);
  out.content_length(length);
  out.keep_alive(keep_alive);
  bhttp::serializer<false, bhttp::string_body> serializer(out);
  if (write_now) {
    // An answer that fits the socket's send buffer goes out without a round
    // through the scheduler; only what the socket does not take is awaited.
    error_code ec;
    while (!serializer.is_done() && !ec) bhttp::write_some(stream.socket(), serializer, ec);
    if (serializer.is_done() || ec != asio::error::would_block) co_return ec;
  }
  auto [ec, n] = co_await bhttp::async_write(stream, serializer, use_tuple);
  co_return ec;
}

asio::awaitable<void> linger_close(beast::tcp_stream& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(kLingerTime);
  std::vector<char> scratch(16 * 1024);
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), use_tuple);
    if (rec) break;
    total += n;
  }
}

void close_gently(beast::tcp_stream& stream) {
  error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.socket().close(ec);
}

}  // namespace

struct Server::Impl {
  Impl(const asio::any_io_executor& ex, std::shared_ptr<RequestHandler> h, ServerLimits l)
      : executor(ex), strand(asio::make_strand(ex)), acceptor(strand), retry_timer(strand), sweep_timer(strand),
        handler(std::move(h)), limits(l), drained(strand, 1) {}

  asio::any_io_executor executor;
  // The acceptor, the timers, the drain wait and `swept` live on this strand.
  asio::any_io_executor strand;
  tcp::acceptor acceptor;
  asio::steady_timer retry_timer;
  asio::steady_timer sweep_timer;
  bool swept = false;  // serve() has completed: the sweep ends
  std::shared_ptr<RequestHandler> handler;
  ServerLimits limits;

  std::mutex mutex;
  bool stopping = false;
  bool drain_waiting = false;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> connections;
  asio::experimental::concurrent_channel<void(error_code)> drained;

  void forget(std::uint64_t id) {
    std::lock_guard lock(mutex);
    connections.erase(id);
    if (connections.empty() && drain_waiting) drained.try_send(error_code{});
  }
};

namespace {

using Impl = Server::Impl;

asio::awaitable<void> serve_connection(std::shared_ptr<Impl> server, std::shared_ptr<Connection> conn, std::uint64_t id) {
  struct Forget {
    Impl& server;
    std::uint64_t id;
    ~Forget() { server.forget(id); }
  } forget{*server, id};

  auto& stream = conn->stream;
  error_code ec;
  const tcp::endpoint peer = stream.socket().remote_endpoint(ec);
  if (ec) co_return;

  // Only the synchronous writes of answers see this mode; asynchronous
  // operations never block either way.
  stream.socket().non_blocking(true, ec);
  const bool nonblocking = !ec;

  beast::flat_buffer buffer;
  bool answered_one = false;
  for (;;) {
    if (conn->stopping) break;
    if (buffer.size() == 0) {
      // Waiting for the first bytes of the next request: the one state in
      // which a graceful stop closes the connection at once. The read itself
      // is the wait, so a request costs no separate readiness round.
      conn->idle = true;
      conn->limit_wait(answered_one ? server->limits.idle_timeout : server->limits.first_byte_timeout);
      auto [rec, n] = co_await stream.async_read_some(buffer.prepare(beast::read_size(buffer, kReadChunk)), use_tuple);
      conn->unlimit_wait();
      conn->idle = false;
      // Bytes read are a head begun, even when the stop came before this
      // handler ran: the stop waits for that request like any other.
      if (rec) break;
      buffer.commit(n);
    }

    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    // The body limit is checked once the head is in, so an oversized
    // Content-Length still leaves a complete head to answer.
    parser.body_limit(boost::none);
    // A head that is already in whole needs no timer; the rest of one that
    // has begun must arrive within the time limit.
    error_code hec;
    buffer.consume(parser.put(buffer.data(), hec));
    if (hec == bhttp::error::need_more) {
      conn->limit_wait(server->limits.header_timeout);
      auto [rec, rn] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
      conn->unlimit_wait();
      hec = rec;
    }
    std::uint16_t refusal = 0;
    if (hec) {
      if (!is_parse_error(hec) || hec == bhttp::error::end_of_stream || hec == bhttp::error::partial_message) break;
      refusal = hec == bhttp::error::header_limit ? 431 : hec == bhttp::error::bad_transfer_encoding ? 501 : 400;
    } else if (parser.get().count(bhttp::field::host) > 1) {
      // Two hosts: which one the request is for cannot be told.
      refusal = 400;
    } else if (!only_chunked(parser.get())) {
      refusal = 501;
    }
    if (refusal != 0) {
      Response bad{refusal, {}, {}};
      auto wec = co_await write_response(stream, std::move(bad), 11, false, false);
      if (!wec) co_await linger_close(stream);
      break;
    }

    auto& head = parser.get();
    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    for (const auto& field : head.base()) req.headers.add(std::string(field.name_string()), std::string(field.value()));
    req.peer = peer;
    const unsigned version = head.version();

    bool unread_input = false;
    if (!parser.is_done()) {
      const auto length = parser.content_length();
      if (length && *length > body_limit) {
        req.body_status = BodyStatus::TooLarge;
        unread_input = true;
      } else {
        if (version >= 11 && iequals(head[bhttp::field::expect], "100-continue")) {
          bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, version};
          auto [cec, cn] = co_await bhttp::async_write(stream, go_on, use_tuple);
          if (cec) break;
        }
        parser.body_limit(body_limit);
        auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
        if (bec == bhttp::error::body_limit) {
          req.body_status = BodyStatus::TooLarge;
          unread_input = true;
        } else if (bec) {
          req.body_status = BodyStatus::Failed;
          req.body_error = bec.message();
          unread_input = true;
        }
      }
    }
    if (req.body_status == BodyStatus::Complete) req.body = std::move(parser.get().body());

    bool keep_alive = parser.get().keep_alive() && !unread_input;
    Response res;
    bool failed = false;
    {
      std::lock_guard lock(conn->answering_mutex);
      conn->answering.assign(req.method).append(" ").append(req.path());
    }
    try {
      res = co_await server->handler->handle(req);
    } catch (...) {
      failed = true;
    }
    {
      std::lock_guard lock(conn->answering_mutex);
      conn->answering.clear();
    }
    if (failed) {
      res = Response{500, {}, {}};
      keep_alive = false;
    }
    if (conn->stopping) keep_alive = false;

    const bool is_head = req.method == "HEAD";
    // With the next request already buffered, the answer is written the
    // asynchronous way, so a pipelining client cannot hold the thread.
    const bool write_now = nonblocking && buffer.size() == 0;
    auto wec = co_await write_response(stream, std::move(res), version, is_head, keep_alive, write_now);
    if (wec) break;
    answered_one = true;
    if (!keep_alive) {
      if (unread_input) co_await linger_close(stream);
      break;
    }
  }
  close_gently(stream);
}

void start_connection(const std::shared_ptr<Impl>& server, tcp::socket socket) {
  auto conn = std::make_shared<Connection>(std::move(socket));
  std::uint64_t id = 0;
  {
    std::lock_guard lock(server->mutex);
    id = ++server->next_id;
    server->connections.emplace(id, conn);
    // Accepted just as the stop began: close it without serving.
    conn->stopping = server->stopping;
  }
  auto ex = conn->stream.get_executor();
  asio::co_spawn(ex, serve_connection(server, std::move(conn), id), asio::detached);
}

// Gives up the reads that have overrun their deadlines: the read ends with an
// error and the connection closes, as it would on a timer of its own.
asio::awaitable<void> sweep_loop(std::shared_ptr<Impl> server) {
  const auto period = sweep_period(server->limits);
  std::vector<std::shared_ptr<Connection>> overdue;
  while (!server->swept) {
    server->sweep_timer.expires_after(period);
    co_await server->sweep_timer.async_wait(use_tuple);
    if (server->swept) break;
    const Clock::rep now = Clock::now().time_since_epoch().count();
    {
      std::lock_guard lock(server->mutex);
      for (auto& [id, weak] : server->connections) {
        auto conn = weak.lock();
        if (conn && conn->overdue(now)) overdue.push_back(std::move(conn));
      }
    }
    for (auto& conn : overdue) {
      // Checked again on the strand: the read may have completed meanwhile.
      asio::post(conn->stream.get_executor(), [conn, now] {
        if (!conn->overdue(now)) return;
        error_code ec;
        conn->stream.socket().cancel(ec);
      });
    }
    overdue.clear();
  }
}

bool is_connection_error(const error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::operation_not_supported || ec == asio::error::try_again;
}

asio::awaitable<void> accept_loop(std::shared_ptr<Impl> server) {
  std::optional<std::chrono::steady_clock::time_point> last_warning;
  std::uint64_t unlogged = 0;
  for (;;) {
    {
      std::lock_guard lock(server->mutex);
      if (server->stopping) break;
    }
    const asio::any_io_executor conn_strand = asio::make_strand(server->executor);
    auto [ec, socket] = co_await server->acceptor.async_accept(conn_strand, use_tuple);
    if (ec) {
      {
        std::lock_guard lock(server->mutex);
        if (server->stopping) break;
      }
      if (is_connection_error(ec)) continue;
      const auto now = std::chrono::steady_clock::now();
      if (!last_warning || now - *last_warning >= kAcceptWarnInterval) {
        log::warn(log::kGateway, "accept failed; pausing before the next accept",
                  {{"event", "gateway.accept.failed"},
                   {"error", log::FieldValue(ec.message())},
                   {"unlogged", log::FieldValue(unlogged)}});
        last_warning = now;
        unlogged = 0;
      } else {
        ++unlogged;
      }
      // Out of descriptors or memory: pause rather than spin.
      server->retry_timer.expires_after(server->limits.accept_pause);
      co_await server->retry_timer.async_wait(use_tuple);
      continue;
    }
    error_code opt;
    socket.set_option(tcp::no_delay(true), opt);
    start_connection(server, std::move(socket));
  }
}

}  // namespace

std::expected<std::unique_ptr<Server>, std::error_code> Server::bind(const asio::any_io_executor& executor,
                                                                     const tcp::endpoint& endpoint,
                                                                     std::shared_ptr<RequestHandler> handler,
                                                                     ServerLimits limits) {
  auto impl = std::make_shared<Impl>(executor, std::move(handler), limits);
  error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(kBacklog, ec);
  if (ec) return std::unexpected(to_std(ec));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() = default;

std::uint64_t raise_descriptor_limit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

tcp::endpoint Server::local_endpoint() const {
  error_code ec;
  return impl_->acceptor.local_endpoint(ec);
}

asio::awaitable<void> Server::serve() {
  auto server = impl_;
  asio::co_spawn(server->strand, sweep_loop(server), asio::detached);
  co_await asio::co_spawn(server->strand, accept_loop(server), asio::use_awaitable);
  bool wait = false;
  {
    std::lock_guard lock(server->mutex);
    wait = !server->connections.empty();
    server->drain_waiting = wait;
  }
  if (wait) co_await server->drained.async_receive(use_tuple);
  asio::post(server->strand, [server] {
    server->swept = true;
    server->sweep_timer.cancel();
  });
}

std::size_t Server::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

std::vector<std::string> Server::requests_in_flight() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& [id, weak] : impl_->connections) {
    const auto conn = weak.lock();
    if (!conn) continue;
    std::lock_guard answering(conn->answering_mutex);
    if (!conn->answering.empty()) out.push_back(conn->answering);
  }
  return out;
}

void Server::stop() {
  auto server = impl_;
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(server->mutex);
    if (server->stopping) return;
    server->stopping = true;
    for (auto& [id, weak] : server->connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  asio::post(server->strand, [server] {
    error_code ec;
    server->acceptor.close(ec);
    server->retry_timer.cancel();
  });
  for (auto& conn : open) {
    asio::post(conn->stream.get_executor(), [conn] {
      conn->stopping = true;
      if (conn->idle) {
        error_code ec;
        conn->stream.socket().cancel(ec);
      }
    });
  }
}

}  // namespace vorn::http
