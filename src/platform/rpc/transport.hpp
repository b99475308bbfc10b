#pragma once
// A message channel under the JSON-RPC client: one JSON text per message, in
// order, both ways. The WebSocket client and the light-client bridge's pipes
// sit behind it.

#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/error.hpp"

namespace vorn::rpc {

class Transport {
 public:
  using OnMessage = std::function<void(std::string)>;
  // `unsent`: how many of the last messages handed to `send` never went
  // out whole, so the peer cannot have taken them; 0 when unknown.
  using OnClosed = std::function<void(Error, std::size_t unsent)>;

  virtual ~Transport() = default;

  // Every callback runs on this executor, one at a time; send and close may
  // be called from anywhere.
  virtual boost::asio::any_io_executor executor() const = 0;

  // Starts reading: `on_message` for every message received, in order, then
  // `on_closed` exactly once when the channel ends for any reason (then no
  // more messages). Called once.
  virtual void start(OnMessage on_message, OnClosed on_closed) = 0;

  // Queues one message for sending; never waits. A failed write closes the
  // channel; messages queued after the close are dropped.
  virtual void send(std::string message) = 0;

  virtual void close() = 0;
};

}  // namespace vorn::rpc
