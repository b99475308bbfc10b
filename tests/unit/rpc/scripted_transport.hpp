#pragma once
// The JSON-RPC client's tests share this: a scripted in-process transport
// through which a test plays the node, and a client over it.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "chain/connection.hpp"
#include "platform/json/reader.hpp"
#include "platform/rpc/client.hpp"

namespace vorn::rpc_test {

namespace asio = boost::asio;
using json::Value;

// Answers through `node`, which sees every request and may reply at once or later.
class ScriptedTransport final : public rpc::Transport {
 public:
  struct Shared {
    std::vector<Value> sent;
    OnMessage deliver;
    OnClosed closed;
    bool is_closed = false;
    std::function<void(Shared&, const Value&)> node;
    // A transport whose close is never reported back (a peer that does not
    // answer the close).
    bool close_unheard = false;
    std::atomic<int> close_calls{0};
    void reply(std::string text) { deliver(std::move(text)); }
    // `unsent`: how many of the last messages the transport says it never sent.
    void close(std::string why, std::size_t unsent = 0) {
      if (is_closed) return;
      is_closed = true;
      closed(Error(std::move(why)), unsent);
    }
  };

  ScriptedTransport(asio::io_context& io, std::shared_ptr<Shared> s) : io_(io), s_(std::move(s)) {}
  asio::any_io_executor executor() const override { return io_.get_executor(); }
  void start(OnMessage m, OnClosed c) override {
    s_->deliver = std::move(m);
    s_->closed = std::move(c);
  }
  void send(std::string message) override {
    auto v = json::parse(message);
    ASSERT_TRUE(v.has_value()) << message;
    asio::post(io_, [s = s_, v = *v] {
      if (s->is_closed) return;
      s->sent.push_back(v);
      if (s->node) s->node(*s, v);
    });
  }
  void close() override {
    ++s_->close_calls;
    if (s_->close_unheard) return;
    asio::post(io_, [s = s_] { s->close("closed by the client"); });
  }

 private:
  asio::io_context& io_;
  std::shared_ptr<ScriptedTransport::Shared> s_;
};

inline std::string answer(const Value& request, std::string_view result_json) {
  return R"({"jsonrpc":"2.0","id":)" + request.find("id")->as_number().text + R"(,"result":)" +
         std::string(result_json) + "}";
}

inline std::string notification(std::string_view sub, std::string_view result_json) {
  return R"({"jsonrpc":"2.0","method":"test_note","params":{"subscription":")" + std::string(sub) +
         R"(","result":)" + std::string(result_json) + "}}";
}

struct Fixture {
  asio::io_context io;
  std::shared_ptr<ScriptedTransport::Shared> node = std::make_shared<ScriptedTransport::Shared>();
  std::shared_ptr<rpc::Client> client;

  explicit Fixture(rpc::ClientOptions o = {}) {
    client = std::make_shared<rpc::Client>(std::make_unique<ScriptedTransport>(io, node), o);
  }
  // The client as the gateway makes it for a node.
  struct AsTheGatewayBuildsIt {};
  explicit Fixture(AsTheGatewayBuildsIt) { client = chain::node_rpc_client(std::make_unique<ScriptedTransport>(io, node)); }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const Value& v : node->sent) out.push_back(v.find("method")->as_string());
    return out;
  }
};

}  // namespace vorn::rpc_test
