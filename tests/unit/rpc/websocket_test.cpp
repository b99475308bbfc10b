// The WebSocket transport's own rules: what a URL gives the connect, a
// handshake held to its deadline, and which failures of the connect a node
// not serving yet gives.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/json/json.hpp"
#include "platform/rpc/client.hpp"
#include "platform/rpc/websocket.hpp"
#include "support/canned_http_server.hpp"
#include "support/known_chains.hpp"
#include "support/run_async.hpp"

namespace vorn {
namespace {

namespace asio = boost::asio;

TEST(WebSocketUrl, ParsesWhatTheConnectNeeds) {
  struct Case {
    std::string url;
    bool ok;
    bool tls;
    std::string host;
    std::uint16_t port;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:9944", true, false, "127.0.0.1", 9944, "/"},
      {"wss://rpc.example.org/ws?x=1", true, true, "rpc.example.org", 443, "/ws?x=1"},
      {"ws://[::1]:9944/a", true, false, "::1", 9944, "/a"},
      {"ws://host?q", true, false, "host", 80, "/?q"},
      {"http://127.0.0.1:9944", false, false, "", 0, ""},
      {"ws://:9944", false, false, "", 0, ""},
      {"ws://h:0", false, false, "", 0, ""},
      {"ws://h:70000", false, false, "", 0, ""},
      {"ws://user@h:1", false, false, "", 0, ""},
      {"ws://[::1", false, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    auto u = rpc::parse_websocket_url(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
}

// A peer that takes the connection and never answers the handshake must not
// hold a caller past the connect deadline, with TLS or without.
TEST(WebSocketConnect, APeerThatNeverAnswersIsGivenUpAtTheDeadline) {
  using namespace std::chrono_literals;
  testing::HeldPort held;
  ASSERT_NE(held.port(), 0);
  for (const std::string scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    asio::io_context io;
    const auto start = std::chrono::steady_clock::now();
    auto got = testing::run_async(io, rpc::connect_websocket(scheme + "://127.0.0.1:" + std::to_string(held.port()),
                                                             rpc::WebSocketOptions{.connect_timeout = 300ms}));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), std::string(scheme == "ws" ? "websocket" : "tls") +
                                         " handshake: The socket was closed due to a timeout");
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 10s);  // far below the 20 s default, so the option was honoured
    // A connection that answers nothing may be a node getting ready.
    EXPECT_TRUE(rpc::not_serving_yet(got.error()));
  }
}

// A node still starting declines the upgrade with 503, a proxy in front of
// one with 502 or 504, and is waited for; a wrong path or key (404, 401) is
// a fault of the URL, and waiting cannot mend it.
TEST(WebSocketConnect, ADeclinedUpgradeNamesItsStatusAndOnlyANodeNotUpYetIsWaitedFor) {
  struct Case {
    std::string status;
    std::string named;
    bool waited_for;
  };
  const Case cases[] = {
      {"503 Service Unavailable", "(HTTP 503)", true},
      {"502 Bad Gateway", "(HTTP 502)", true},
      {"504 Gateway Timeout", "(HTTP 504)", true},
      {"500 Internal Server Error", "(HTTP 500)", false},
      {"404 Not Found", "(HTTP 404)", false},
      {"401 Unauthorized", "(HTTP 401)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    testing::CannedHttpServer server("HTTP/1.1 " + c.status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    asio::io_context io;
    // "http…" to "ws…", built anew: g++ 12 warns falsely on replace() here.
    const std::string url = "ws" + server.url().substr(4);
    auto got = testing::run_async(io, rpc::connect_websocket(url, rpc::WebSocketOptions{}));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("websocket handshake: ")) << got.error().message();
    EXPECT_TRUE(got.error().message().ends_with(c.named)) << got.error().message();
    EXPECT_EQ(rpc::not_serving_yet(got.error()), c.waited_for);
  }
}

asio::awaitable<void> subscribe_failing(rpc::Client& client, std::string method, bool& written,
                                        std::size_t size = 0) {
  json::Array params;
  if (size > 0) params.emplace_back(std::string(size, 'x'));
  auto got = co_await client.subscribe(method, json::Value(std::move(params)), "test_unsub", &written);
  EXPECT_FALSE(got) << method;
}

// A peer that takes the upgrade, reads nothing, and resets the connection
// once a large message is arriving: that message and the request queued
// behind it never left whole, and say so, whichever of the read and the
// write learns of the reset first; the one written whole before them may
// have reached the peer, as far as the client can tell.
TEST(WebSocketTransport, ARequestStillQueuedAtTheCloseIsNotWritten) {
  using namespace std::chrono_literals;
  using tcp = asio::ip::tcp;
  using namespace asio::experimental::awaitable_operators;
  asio::io_context peer_io;
  tcp::acceptor acceptor(peer_io, {asio::ip::make_address("127.0.0.1"), 0});
  const unsigned short port = acceptor.local_endpoint().port();
  std::thread peer([&] {
    boost::beast::websocket::stream<tcp::socket> ws(acceptor.accept());
    ws.accept();
    const int fd = ws.next_layer().native_handle();
    // Far more than one message of the small requests could fill.
    for (int waiting = 0; waiting < 1 << 16; ++waiting) {
      int queued = 0;
      if (::ioctl(fd, FIONREAD, &queued) == 0 && queued > 1 << 15) break;
      std::this_thread::sleep_for(1ms);
    }
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  });

  asio::io_context io;
  // Each the opposite of what is expected, so that a flag left unset fails.
  struct Seen {
    bool before = false;
    bool large = true;
    bool behind = true;
  };
  auto task = [&]() -> asio::awaitable<Seen> {
    auto transport = co_await rpc::connect_websocket("ws://127.0.0.1:" + std::to_string(port) + "/");
    if (!transport) {
      ADD_FAILURE() << transport.error().chain();
      co_return Seen{};
    }
    rpc::Client client(std::move(*transport));
    Seen seen;
    co_await (subscribe_failing(client, "test_before", seen.before) &&
              subscribe_failing(client, "test_large", seen.large, 64 << 20) &&
              subscribe_failing(client, "test_behind", seen.behind));
    co_return seen;
  };
  const Seen seen = testing::run_async(io, task());
  peer.join();
  EXPECT_TRUE(seen.before);
  EXPECT_FALSE(seen.large);
  EXPECT_FALSE(seen.behind);
}

}  // namespace
}  // namespace vorn
