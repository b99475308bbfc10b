// The server over real loopback sockets, driven by a small blocking client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/http/extract.hpp"
#include "platform/http/router.hpp"
#include "platform/http/server.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"
#include "support/tcp_queues.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using vorn::http::PathParams;
using vorn::http::Request;
using vorn::http::Response;
using vorn::http::Router;
using vorn::http::Server;
using vorn::http::ServerLimits;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string("<none>") : it->second;
  }
};

// Blocking client on a raw socket, with a receive time-out so a server fault
// fails the test instead of hanging it. A failure limit: every read it
// bounds ends as soon as the server has written or closed.
class Client {
 public:
  explicit Client(const tcp::endpoint& ep, std::chrono::milliseconds timeout = 30s) {
    fd_ = ::socket(ep.address().is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    connected_ = ::connect(fd_, ep.data(), static_cast<socklen_t>(ep.size())) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  // Whether the server has read everything sent on this connection so far.
  bool server_read_all() const { return vorn::testing::peer_has_read_all(fd_); }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

  // One response; none on time-out or end of stream.
  std::optional<Reply> read_reply(bool head_request = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Reply r;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    r.status = std::stoi(status_line.substr(9, 3));
    while (line_end != std::string::npos) {
      const std::size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      const auto colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers[lower(line.substr(0, colon))] = value;
    }
    std::size_t length = 0;
    if (auto it = r.headers.find("content-length"); it != r.headers.end()) length = std::stoul(it->second);
    if (head_request || r.status == 100) length = 0;
    while (buf_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // True when the server closed the connection (end of stream or reset)
  // before the receive time-out, with nothing more to read.
  bool closed_by_peer() {
    if (!buf_.empty()) return false;
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 0) return true;
    return n < 0 && errno == ECONNRESET;
  }

 private:
  bool fill() {
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// Lets a test wait until the slow handler is running, and choose how long
// it takes.
struct SlowGate {
  std::promise<void> started;
  std::atomic<bool> once{false};
  std::atomic<bool> finished{false};
  std::chrono::milliseconds delay{300};
};

std::shared_ptr<Router> test_router(std::shared_ptr<SlowGate> gate) {
  auto r = std::make_shared<Router>();
  r->get("/hello", [](const Request&, const PathParams&) -> asio::awaitable<Response> {
    co_return vorn::http::plain_text(200, "hello");
  });
  r->post("/echo", [](const Request& req, const PathParams&) -> asio::awaitable<Response> {
    auto body = vorn::http::collect_body(req);
    if (!body) co_return body.error();
    co_return Response{200, {}, std::to_string(body->size())};
  });
  r->post("/json", [](const Request& req, const PathParams&) -> asio::awaitable<Response> {
    auto body = vorn::http::json_body(req);
    if (!body) co_return body.error();
    co_return vorn::http::json_response(200, std::string(*body));
  });
  r->get("/peer", [](const Request& req, const PathParams&) -> asio::awaitable<Response> {
    co_return Response{200, {}, req.peer.address().to_string()};
  });
  r->get("/header", [](const Request& req, const PathParams&) -> asio::awaitable<Response> {
    co_return Response{200, {}, std::string(req.headers.get("x-test").value_or("<none>"))};
  });
  r->get("/big", [](const Request&, const PathParams&) -> asio::awaitable<Response> {
    std::string body(8 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
    co_return Response{200, {}, std::move(body)};
  });
  r->get("/throw", [](const Request&, const PathParams&) -> asio::awaitable<Response> {
    throw std::runtime_error("handler bug");
    co_return Response{};
  });
  r->get("/slow", [gate](const Request&, const PathParams&) -> asio::awaitable<Response> {
    if (!gate->once.exchange(true)) gate->started.set_value();
    asio::steady_timer t(co_await asio::this_coro::executor, gate->delay);
    co_await t.async_wait(asio::use_awaitable);
    gate->finished = true;
    co_return Response{200, {}, "slow done"};
  });
  return r;
}

// A server on 127.0.0.1:0 (or the given endpoint) on four threads.
class ServerFixture : public ::testing::Test {
 protected:
  void start(tcp::endpoint ep = {asio::ip::make_address("127.0.0.1"), 0}, ServerLimits limits = {}) {
    auto bound = Server::bind(io_.get_executor(), ep, test_router(gate_), limits);
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    server_ = std::move(*bound);
    endpoint_ = server_->local_endpoint();
    served_ = asio::co_spawn(io_, server_->serve(), asio::use_future);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    if (server_) {
      server_->stop();
      if (served_.valid()) {
        EXPECT_EQ(served_.wait_for(10s), std::future_status::ready);
      }
    }
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::optional<Reply> get(Client& c, const std::string& path, const std::string& extra = "") {
    c.send("GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n");
    return c.read_reply();
  }

  asio::io_context io_{4};
  std::shared_ptr<SlowGate> gate_ = std::make_shared<SlowGate>();
  std::unique_ptr<Server> server_;
  tcp::endpoint endpoint_;
  std::future<void> served_;
  std::vector<std::thread> threads_;
};

TEST_F(ServerFixture, BindsAnEphemeralPortAndRefusesASecondBind) {
  start();
  EXPECT_EQ(endpoint_.address().to_string(), "127.0.0.1");
  EXPECT_NE(endpoint_.port(), 0);
  auto again = Server::bind(io_.get_executor(), endpoint_, test_router(gate_));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), std::errc::address_in_use);
  EXPECT_EQ(again.error().message(), "Address already in use");
}

TEST_F(ServerFixture, KeepAliveAndPipelining) {
  start();
  Client c(endpoint_);
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 3; ++i) {
    auto r = get(c, "/hello");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello");
    EXPECT_EQ(r->header("content-length"), "5");
    EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
    EXPECT_NE(r->header("date"), "<none>");
    EXPECT_EQ(r->header("connection"), "<none>");
  }
  // Two requests in one write are answered in order.
  c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /peer HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = c.read_reply();
  auto b = c.read_reply();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "hello");
  EXPECT_EQ(b->body, "127.0.0.1");
}

TEST_F(ServerFixture, HeadSendsTheLengthButNoBody) {
  start();
  Client c(endpoint_);
  c.send("HEAD /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  auto h = c.read_reply(true);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->header("content-length"), "5");
  EXPECT_EQ(h->header("content-type"), "text/plain; charset=utf-8");
  // A stray body would be read here as the start of the next response.
  auto g = get(c, "/hello");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->status, 200);
  EXPECT_EQ(g->body, "hello");
}

// An answer far larger than the socket takes at once, to a client that is
// slow to read, arrives whole and in order; the connection serves on.
TEST_F(ServerFixture, AnswerLargerThanTheSendBufferArrivesWhole) {
  start();
  Client c(endpoint_);
  c.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  auto r = c.read_reply();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->body.size(), std::size_t{8} << 20);
  bool intact = true;
  for (std::size_t i = 0; i < r->body.size() && intact; ++i) intact = r->body[i] == static_cast<char>('a' + (i * 7) % 26);
  EXPECT_TRUE(intact);
  auto next = get(c, "/hello");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "hello");
}

TEST_F(ServerFixture, UnknownPathAndWrongMethodOverTheWire) {
  start();
  Client c(endpoint_);
  auto r = get(c, "/hello/");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->header("content-length"), "0");
  c.send("PUT /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  r = c.read_reply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->header("allow"), "GET,HEAD");
  EXPECT_EQ(r->body, "");
}

TEST_F(ServerFixture, PeerAddressAndHeadersReachTheHandler) {
  start();
  Client c(endpoint_);
  auto r = get(c, "/peer");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "127.0.0.1");
  r = get(c, "/header", "X-TEST: first\r\nx-test: second\r\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "first");
}

TEST_F(ServerFixture, BodyLimitIsExactly2MiB) {
  start();
  const std::size_t limit = vorn::http::body_limit;
  {
    Client c(endpoint_);
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(limit) + "\r\n\r\n");
    c.send(std::string(limit, 'a'));
    auto r = c.read_reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, std::to_string(limit));
  }
  {
    // The whole oversized body is sent before reading, as a simple client
    // does; the answer must still arrive.
    Client c(endpoint_);
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(limit + 1) + "\r\n\r\n");
    c.send(std::string(limit + 1, 'a'));
    auto r = c.read_reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    // Chunked: the limit applies to the decoded body.
    Client c(endpoint_);
    c.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
    const std::string chunk(1 << 20, 'b');
    for (int i = 0; i < 2; ++i) c.send("100000\r\n" + chunk + "\r\n");
    c.send("1\r\nb\r\n0\r\n\r\n");
    auto r = c.read_reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 413);
  }
}

TEST_F(ServerFixture, ExpectContinueGetsAnInterimAnswer) {
  start();
  Client c(endpoint_);
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.read_reply();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  c.send("abc");
  auto r = c.read_reply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "3");
}

TEST_F(ServerFixture, BodyCutShortIsAReceiveFailure) {
  start();
  Client c(endpoint_);
  c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabcde");
  c.shutdown_write();
  auto r = c.read_reply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body.rfind("Failed to buffer the request body: ", 0), 0u) << r->body;
  EXPECT_GT(r->body.size(), std::string("Failed to buffer the request body: ").size());
}

TEST_F(ServerFixture, JsonContentTypeIsCheckedOverTheWire) {
  start();
  Client c(endpoint_);
  c.send("POST /json HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  auto r = c.read_reply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 415);
  EXPECT_EQ(r->body, "Expected request with `Content-Type: application/json`");
  c.send("POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/problem+json\r\nContent-Length: 2\r\n\r\n{}");
  r = c.read_reply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(r->body, "{}");
}

TEST_F(ServerFixture, BrokenRequestsAndHandlerFaultsCloseTheConnection) {
  start();
  {
    Client c(endpoint_);
    c.send("NOT A REQUEST\r\n\r\n");
    auto r = c.read_reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    Client c(endpoint_);
    auto r = get(c, "/throw");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 500);
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    Client c(endpoint_);
    c.send("GET /hello HTTP/1.0\r\n\r\n");
    auto r = c.read_reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "hello");
    EXPECT_TRUE(c.closed_by_peer());
  }
  // The server still serves after all that.
  Client c(endpoint_);
  auto r = get(c, "/hello");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerFixture, ServesIPv6Loopback) {
  const tcp::endpoint ep{asio::ip::make_address("::1"), 0};
  {
    auto probe = Server::bind(io_.get_executor(), ep, test_router(gate_));
    if (!probe) GTEST_SKIP() << "no IPv6 loopback here: " << probe.error().message();
  }
  start(ep);
  Client c(endpoint_);
  auto r = get(c, "/peer");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "::1");
}

TEST_F(ServerFixture, GracefulStopAnswersTheRequestInFlightThenReturns) {
  // Long enough that the looks below come before the answer on a loaded machine.
  gate_->delay = 3s;
  start();
  Client idle(endpoint_);
  auto first = get(idle, "/hello");
  ASSERT_TRUE(first.has_value());

  Client busy(endpoint_);
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(gate_->started.get_future().wait_for(5s), std::future_status::ready);

  server_->stop();

  // The idle keep-alive connection is closed at once.
  EXPECT_TRUE(idle.closed_by_peer());
  // The listener is closed: new connections are refused.
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    Client late(endpoint_, 200ms);
    refused = !late.connected();
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  // serve() waits for the request in flight.
  EXPECT_EQ(served_.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(gate_->finished.load());

  auto r = busy.read_reply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "slow done");
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(busy.closed_by_peer());
  EXPECT_EQ(served_.wait_for(5s), std::future_status::ready);
  served_.get();
}

// A connection is idle only until the first bytes of a head arrive; from then
// on the stop waits for the request like any other in flight.
TEST_F(ServerFixture, GracefulStopWaitsForAHeadAlreadyBegun) {
  start();
  Client silent(endpoint_);
  Client half(endpoint_);
  half.send("GET /hello HTTP/1.1\r\nHost: x\r\n");
  ASSERT_TRUE(vorn::testing::eventually([&] { return half.server_read_all(); }, 30s, 5ms));

  server_->stop();
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_EQ(served_.wait_for(100ms), std::future_status::timeout);

  half.send("\r\n");
  auto r = half.read_reply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "hello");
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(half.closed_by_peer());
  EXPECT_EQ(served_.wait_for(5s), std::future_status::ready);
}

// The head time limit runs from a head's first bytes: an idle keep-alive
// connection outlives it, a head left half-sent does not.
TEST_F(ServerFixture, HeadTimeLimitStartsWithTheFirstBytes) {
  // A limit far above the time between the two parts of the head below.
  start({asio::ip::make_address("127.0.0.1"), 0}, ServerLimits{1s});
  Client idle(endpoint_);
  ASSERT_TRUE(get(idle, "/hello").has_value());
  Client late(endpoint_);
  Client half(endpoint_);
  // All three are in before the half head's limit begins, so once it has
  // cut that head the other two have been silent for longer than the limit.
  ASSERT_TRUE(vorn::testing::eventually([&] { return server_->open_connections() == 3; }, 30s, 5ms));
  half.send("GET /hello HTTP/1.1\r\nHost: x\r\n");

  EXPECT_TRUE(half.closed_by_peer());
  auto r = get(idle, "/hello");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "hello");
  // Then a head in two parts, the second as soon as the server has read the
  // first: well within the limit.
  late.send("GET /hello HTTP/1.1\r\n");
  ASSERT_TRUE(vorn::testing::eventually([&] { return late.server_read_all(); }, 30s, 5ms));
  late.send("Host: x\r\n\r\n");
  r = late.read_reply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "hello");
}

// A connection that never sends a byte, and one left idle after an answer,
// are closed once their time limits pass.
TEST_F(ServerFixture, SilentAndIdleConnectionsAreClosed) {
  start({asio::ip::make_address("127.0.0.1"), 0},
        ServerLimits{.header_timeout = 10s, .first_byte_timeout = 100ms, .idle_timeout = 200ms});
  Client silent(endpoint_);
  Client idle(endpoint_);
  ASSERT_TRUE(get(idle, "/hello").has_value());
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_TRUE(idle.closed_by_peer());
  Client fresh(endpoint_);
  auto r = get(fresh, "/hello");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "hello");
}

// The idle limit bounds each wait for a next request, not a connection's
// life nor a handler's time: a connection that keeps asking outlives the
// limit many times over, and an answer that takes longer than it is written.
TEST_F(ServerFixture, TheIdleLimitBoundsEachWaitNotTheConnection) {
  // Pauses far below the limit, so a loaded machine cannot stretch one past
  // it; the connection still lives three times the limit and more.
  constexpr auto kIdle = 1s;
  constexpr auto kPause = 50ms;
  gate_->delay = kIdle * 3 / 2;
  start({asio::ip::make_address("127.0.0.1"), 0},
        ServerLimits{.header_timeout = 10s, .first_byte_timeout = 10s, .idle_timeout = kIdle});
  Client busy(endpoint_);
  const auto opened = std::chrono::steady_clock::now();
  for (int i = 0; std::chrono::steady_clock::now() - opened < 3 * kIdle; ++i) {
    auto r = get(busy, "/hello");
    ASSERT_TRUE(r.has_value()) << "request " << i;
    EXPECT_EQ(r->body, "hello");
    std::this_thread::sleep_for(kPause);
  }
  auto slow = get(busy, "/slow");
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(slow->body, "slow done");
  EXPECT_NE(slow->header("connection"), "close");
  // Then left alone, it is closed.
  EXPECT_TRUE(busy.closed_by_peer());
}

// Requests the server refuses before any handler: the connection closes.
TEST_F(ServerFixture, AmbiguousHostAndUnknownTransferCodingsAreRefused) {
  start();
  struct Case {
    const char* head;
    int status;
  } cases[] = {
      {"GET /hello HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nHost: localhost\r\nhost: localhost\r\n\r\n", 400},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc", 501},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 501},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", 501},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
  };
  for (const auto& c : cases) {
    Client client(endpoint_);
    client.send(c.head);
    auto r = client.read_reply();
    ASSERT_TRUE(r.has_value()) << c.head;
    EXPECT_EQ(r->status, c.status) << c.head;
    EXPECT_TRUE(client.closed_by_peer()) << c.head;
  }
  Client chunked(endpoint_);
  chunked.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  auto r = chunked.read_reply();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "3");
}

// UBSan's type checks open a pipe now and then, and end the process when
// they cannot.
extern "C" void __ubsan_handle_dynamic_type_cache_miss_abort() __attribute__((weak));

// Out of descriptors: the accept failure is logged, and the server serves
// again once descriptors are free.
TEST_F(ServerFixture, DescriptorExhaustionIsLoggedAndOutlived) {
  if (&__ubsan_handle_dynamic_type_cache_miss_abort != nullptr) GTEST_SKIP() << "UBSan needs free descriptors itself";
  vorn::testing::CapturedLog log;
  start();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = ::dup(0);
  ::close(highest);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highest + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 16; ++i) clients.push_back(std::make_unique<Client>(endpoint_, 200ms));
  for (int i = 0; i < 500 && log.lines_with("accept failed").empty(); ++i) std::this_thread::sleep_for(20ms);
  clients.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  const auto warned = log.lines_with("accept failed");
  ASSERT_FALSE(warned.empty()) << log.text();
  EXPECT_NE(warned.front().find(" WARN "), std::string::npos) << warned.front();
  {
    Client c(endpoint_);
    auto r = get(c, "/hello");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "hello");
  }
  // Stopped while the log is still captured.
  server_->stop();
  EXPECT_EQ(served_.wait_for(10s), std::future_status::ready);
}

TEST_F(ServerFixture, StopWithoutConnectionsReturnsPromptly) {
  start();
  const auto t0 = std::chrono::steady_clock::now();
  server_->stop();
  ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

}  // namespace
