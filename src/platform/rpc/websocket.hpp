#pragma once
// The WebSocket transport of the JSON-RPC client: ws:// and wss:// (TLS with
// the system's certificate store, SNI and host name checks). Beast stays in
// websocket.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "platform/rpc/transport.hpp"

namespace vorn::rpc {

struct WebSocketOptions {
  // Resolving, connecting, the TLS and the WebSocket handshakes together.
  std::chrono::milliseconds connect_timeout{20'000};
  // With nothing received for half of this a ping goes out; with still
  // nothing (no pong either) by its end the connection is given up, so a
  // node that went silent on an open link is noticed.
  std::chrono::milliseconds idle_timeout{10'000};
  std::size_t max_message = std::size_t{64} << 20;
};

struct WebSocketUrl {
  bool tls = false;
  std::string host;  // without brackets for an IPv6 literal
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
};

// ws://host[:port][/path][?query] or wss://...; a host in brackets for IPv6.
std::expected<WebSocketUrl, Error> parse_websocket_url(std::string_view url);

// Whether a connect failed for want of a node serving there yet (the
// connection refused or reset, the WebSocket upgrade declined with 502, 503
// or 504, a handshake that got no answer in time): waiting may mend it, as
// opposed to a URL, name or TLS fault or an upgrade refused for its path or
// key.
bool not_serving_yet(const Error& e);

// Connects on `executor`, or on the calling coroutine's executor without one;
// the transport's callbacks run on a strand of it.
boost::asio::awaitable<std::expected<std::unique_ptr<Transport>, Error>> connect_websocket(
    std::string_view url, WebSocketOptions options = {},
    std::optional<boost::asio::any_io_executor> executor = std::nullopt);

}  // namespace vorn::rpc
