// The JSON-RPC client over a scripted in-process transport: ids, errors,
// timeouts, subscriptions and what a closed channel does to each.

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "chain/connection.hpp"
#include "platform/json/reader.hpp"
#include "platform/rpc/client.hpp"
#include "support/captured_log.hpp"
#include "support/run_async.hpp"
#include "scripted_transport.hpp"

namespace vorn {
namespace {

namespace asio = boost::asio;
using json::Value;
using rpc_test::answer;
using rpc_test::Fixture;
using rpc_test::notification;
using rpc_test::ScriptedTransport;

TEST(RpcClient, ManyRequestsInFlightAreAnsweredByIdInAnyOrder) {
  Fixture f;
  std::vector<Value> held;
  f.node->node = [&](auto& n, const Value& req) {
    held.push_back(req);
    if (held.size() < 3) return;
    // Answer the newest first; each answer carries its request's own params.
    for (auto it = held.rbegin(); it != held.rend(); ++it) n.reply(answer(*it, json::to_compact(*it->find("params"))));
  };
  auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got(3);
    int done = 0;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) {
      auto one = [&, i]() -> asio::awaitable<void> {
        Value params(json::Array{Value(i)});
        auto r = co_await f.client->request("echo", std::move(params));
        got[i] = r ? json::to_compact(*r) : r.error().chain();
        ++done;
      };
      asio::co_spawn(ex, std::move(one), asio::detached);
    }
    asio::steady_timer t(ex);
    while (done < 3) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return got;
  };
  EXPECT_EQ(testing::run_async(f.io, task()), (std::vector<std::string>{"[0]", "[1]", "[2]"}));
  // Ids are distinct and the requests are well-formed JSON-RPC 2.0.
  ASSERT_EQ(f.node->sent.size(), 3u);
  EXPECT_NE(f.node->sent[0].find("id")->as_number(), f.node->sent[1].find("id")->as_number());
  EXPECT_EQ(f.node->sent[0].find("jsonrpc")->as_string(), "2.0");
}

TEST(RpcClient, NodeErrorsTimeoutsAndClosedChannelsFailTheRequest) {
  Fixture f(rpc::ClientOptions{.request_timeout = std::chrono::milliseconds(50)});
  f.node->node = [](auto& n, const Value& req) {
    const std::string& m = req.find("method")->as_string();
    if (m == "bad") {
      n.reply(R"({"jsonrpc":"2.0","id":)" + req.find("id")->as_number().text +
              R"(,"error":{"code":-32601,"message":"Method not found"}})");
    } else if (m == "hangup") {
      n.close("peer went away");
    }  // "silent" is never answered
  };
  auto error_of = [&](std::string_view method) {
    auto r = testing::run_async(f.io, f.client->request(method, json::array()));
    return r ? std::string("answered") : r.error().chain();
  };
  EXPECT_EQ(error_of("bad"), "JSON-RPC error -32601: Method not found");
  EXPECT_EQ(error_of("silent"), "JSON-RPC request silent timed out after 50 ms");
  EXPECT_TRUE(f.client->connected());
  EXPECT_FALSE(f.client->close_reason());
  EXPECT_EQ(error_of("hangup"), "JSON-RPC connection closed: peer went away");
  EXPECT_FALSE(f.client->connected());
  EXPECT_EQ(f.client->close_reason().value_or(Error("open")).chain(), "JSON-RPC connection closed: peer went away");
  // After the close nothing is sent; the request fails at once.
  EXPECT_EQ(error_of("later"), "JSON-RPC connection closed: peer went away");
  EXPECT_EQ(f.methods(), (std::vector<std::string>{"bad", "silent", "hangup"}));
}

// A node slow on one request is still the node: the timeout fails that
// request alone. The others in flight, an open stream and later requests go
// on, as do frames that answer nothing we can match, which are dropped. The
// client is the one the gateway connects to a node with.
TEST(RpcClient, ATimeoutFailsItsOwnRequestOnly) {
  Fixture f(Fixture::AsTheGatewayBuildsIt{});
  std::optional<Value> silent, slow;
  f.node->node = [&](auto& n, const Value& req) {
    const std::string& m = req.find("method")->as_string();
    if (m == "test_sub") n.reply(answer(req, "\"s1\""));
    if (m == "silent") silent = req;
    if (m == "slow") slow = req;
    if (m == "later") n.reply(answer(req, "3"));
  };
  auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto ex = co_await asio::this_coro::executor;
    auto outcome = [](const std::expected<Value, Error>& r) { return r ? json::to_compact(*r) : r.error().chain(); };
    auto stream = co_await f.client->subscribe("test_sub", json::array(), "test_unsub");
    if (!stream) co_return std::vector<std::string>{stream.error().chain()};
    std::optional<std::string> slow_outcome;
    auto other = [&]() -> asio::awaitable<void> {
      slow_outcome = outcome(co_await f.client->request("slow", json::array(), std::chrono::milliseconds(10'000)));
    };
    asio::co_spawn(ex, std::move(other), asio::detached);
    out.push_back(outcome(co_await f.client->request("silent", json::array(), std::chrono::milliseconds(50))));
    // A close the timeout asked for would be reported by the transport on a
    // later turn of the loop, as a real one does: look after that turn.
    co_await asio::post(ex, asio::use_awaitable);
    out.push_back(f.client->connected() && f.node->close_calls.load() == 0 ? "connected" : "closed");
    // Frames that would have answered it, in every form the client cannot
    // match, then its own late answer: all dropped.
    const std::string id = silent->find("id")->as_number().text;
    f.node->reply(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)");
    f.node->reply(R"({"jsonrpc":"2.0","id":1099511627776,"result":1})");
    f.node->reply(R"({"jsonrpc":"2.0","result":1})");
    f.node->reply(answer(*silent, "0"));
    f.node->reply(notification("s1", "\"still\""));
    f.node->reply(answer(*slow, "2"));
    asio::steady_timer t(ex);
    while (!slow_outcome) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    out.push_back(*slow_outcome);
    auto note = co_await stream->next();
    out.push_back(note ? json::to_compact(*note) : note.error().chain());
    out.push_back(outcome(co_await f.client->request("later", json::array())));
    co_return out;
  };
  testing::CapturedLog log;
  EXPECT_EQ(testing::run_async(f.io, task()),
            (std::vector<std::string>{"JSON-RPC request silent timed out after 50 ms", "connected", "2", R"("still")",
                                      "3"}));
  EXPECT_TRUE(f.client->connected());
  EXPECT_FALSE(f.client->close_reason());
  EXPECT_EQ(f.node->close_calls.load(), 0);
}

// A request's own bound is the one its timeout names.
TEST(RpcClient, ATimeoutNamesTheRequestsOwnBound) {
  Fixture f;
  auto r = testing::run_async(f.io, f.client->request("silent", json::array(), std::chrono::milliseconds(30)));
  EXPECT_EQ(r ? std::string("answered") : r.error().chain(), "JSON-RPC request silent timed out after 30 ms");
}

// Cancelling ends everything at once even when the transport never says it
// has closed: the request and the stream waiting on a silent node, and every
// later request, which is not sent.
TEST(RpcClient, CancelAllFailsWhatWaitsAndWhatComesWithoutTheTransport) {
  Fixture f;
  f.node->close_unheard = true;
  f.node->node = [](auto& n, const Value& req) {
    if (req.find("method")->as_string() == "test_sub") n.reply(answer(req, "\"s\""));
  };  // anything else is never answered
  auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto ex = co_await asio::this_coro::executor;
    auto stream = co_await f.client->subscribe("test_sub", json::array(), "test_unsub");
    if (!stream) co_return std::vector<std::string>{stream.error().chain()};
    int done = 0;
    auto waiting = [&]() -> asio::awaitable<void> {
      auto r = co_await f.client->request("silent", json::array());
      out.push_back(r ? "answered" : r.error().chain());
      ++done;
    };
    auto reading = [&]() -> asio::awaitable<void> {
      auto v = co_await stream->next();
      out.push_back(v ? "notified" : v.error().chain());
      ++done;
    };
    asio::co_spawn(ex, std::move(waiting), asio::detached);
    asio::co_spawn(ex, std::move(reading), asio::detached);
    asio::steady_timer t(ex);
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    f.client->cancel_all(Error("closed by the client"));
    out.push_back(f.client->connected() ? "still connected" : "not connected");
    while (done < 2) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    auto later = co_await f.client->request("later", json::array());
    out.push_back(later ? "answered" : later.error().chain());
    co_return out;
  };
  const std::string why = "JSON-RPC connection closed: closed by the client";
  EXPECT_EQ(testing::run_async(f.io, task()), (std::vector<std::string>{"not connected", why, why, why}));
  EXPECT_EQ(f.client->close_reason().value_or(Error("open")).chain(), why);
  EXPECT_EQ(f.methods(), (std::vector<std::string>{"test_sub", "silent"}));
  EXPECT_EQ(f.node->close_calls.load(), 1);
}

// Every request keeps its own deadline, whatever else is in flight: an
// answered request never times out, a long one outlives a short one's
// timeout, and a request after those still has its limit.
TEST(RpcClient, EachRequestIsHeldToItsOwnDeadline) {
  Fixture f(rpc::ClientOptions{.request_timeout = std::chrono::milliseconds(50)});
  std::optional<Value> held;
  f.node->node = [&](auto& n, const Value& req) {
    const std::string& m = req.find("method")->as_string();
    if (m == "quick") n.reply(answer(req, "1"));
    if (m == "long") held = req;  // answered by the test, later
  };
  auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto ex = co_await asio::this_coro::executor;
    auto outcome = [](const std::expected<Value, Error>& r) { return r ? json::to_compact(*r) : r.error().chain(); };
    std::optional<std::string> long_outcome;
    auto slow = [&]() -> asio::awaitable<void> {
      auto r = co_await f.client->request("long", json::array(), std::chrono::milliseconds(10'000));
      long_outcome = outcome(r);
    };
    asio::co_spawn(ex, std::move(slow), asio::detached);
    auto quick = co_await f.client->request("quick", json::array());
    out.push_back(outcome(quick));
    auto silent = co_await f.client->request("silent", json::array());
    out.push_back(outcome(silent));
    // The quick request's deadline has passed too; it was answered.
    out.push_back(long_outcome.value_or("long still waiting"));
    f.node->reply(answer(*held, "2"));
    asio::steady_timer t(ex);
    while (!long_outcome) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    out.push_back(*long_outcome);
    auto again = co_await f.client->request("silent", json::array());
    out.push_back(outcome(again));
    co_return out;
  };
  const std::string timed_out = "JSON-RPC request silent timed out after 50 ms";
  EXPECT_EQ(testing::run_async(f.io, task()),
            (std::vector<std::string>{"1", timed_out, "long still waiting", "2", timed_out}));
  EXPECT_TRUE(f.client->connected());
}

TEST(RpcClient, SubscriptionsAreRoutedByIdBufferedAndUnsubscribedWhenDropped) {
  Fixture f;
  int next_sub = 0;
  f.node->node = [&](auto& n, const Value& req) {
    if (req.find("method")->as_string() == "test_sub") {
      std::string id = "s" + std::to_string(++next_sub);
      n.reply(answer(req, "\"" + id + "\""));
      // Notifications right behind the answer, interleaved between streams.
      if (next_sub == 2) {
        for (int i = 0; i < 3; ++i) {
          n.reply(notification("s1", std::to_string(10 + i)));
          n.reply(notification("s2", std::to_string(20 + i)));
        }
        n.reply(notification("unknown", "99"));
      }
    } else {
      n.reply(answer(req, "true"));
    }
  };
  auto task = [&]() -> asio::awaitable<std::string> {
    auto a = co_await f.client->subscribe("test_sub", json::array(), "test_unsub");
    auto b = co_await f.client->subscribe("test_sub", json::array(), "test_unsub");
    if (!a || !b) co_return "subscribe failed";
    std::string out;
    for (int i = 0; i < 3; ++i) out += json::to_compact(*co_await b->next()) + " ";
    for (int i = 0; i < 3; ++i) out += json::to_compact(*co_await a->next()) + " ";
    { rpc::Subscription dropped = std::move(*b); }
    co_return out;
  };
  EXPECT_EQ(testing::run_async(f.io, task()), "20 21 22 10 11 12 ");
  f.io.restart();
  f.io.run();
  ASSERT_EQ(f.node->sent.size(), 4u);  // two subscribes, then both dropped
  EXPECT_EQ(f.node->sent[2].find("method")->as_string(), "test_unsub");
  EXPECT_EQ(json::to_compact(*f.node->sent[2].find("params")), R"(["s2"])");
  EXPECT_EQ(json::to_compact(*f.node->sent[3].find("params")), R"(["s1"])");
}

TEST(RpcClient, AStreamEndsWithItsBufferedItemsThenTheReason) {
  struct Case {
    const char* name;
    int notes;
    bool close;
    std::string end;
  };
  const std::vector<Case> cases = {
      {"overflow", 10, false, "subscription buffer overflow: notifications were not read in time"},
      {"closed", 2, true, "JSON-RPC connection closed: peer went away"},
  };
  for (const Case& c : cases) {
    Fixture f(rpc::ClientOptions{.subscription_buffer = 4});
    f.node->node = [&](auto& n, const Value& req) {
      if (req.find("method")->as_string() != "test_sub") return;
      n.reply(answer(req, "\"s\""));
      for (int i = 0; i < c.notes; ++i) n.reply(notification("s", std::to_string(i)));
      if (c.close) n.close("peer went away");
    };
    auto task = [&]() -> asio::awaitable<std::string> {
      auto s = co_await f.client->subscribe("test_sub", json::array(), "test_unsub");
      if (!s) co_return s.error().chain();
      std::string out;
      for (;;) {
        auto v = co_await s->next();
        if (!v) co_return out + "| " + v.error().chain();
        out += json::to_compact(*v) + " ";
      }
    };
    const std::string kept = c.notes > 4 ? "0 1 2 3 " : "0 1 ";
    EXPECT_EQ(testing::run_async(f.io, task()), kept + "| " + c.end) << c.name;
    if (!c.close) {
      // The overflowing stream was unsubscribed by the client itself.
      EXPECT_EQ(f.methods(), (std::vector<std::string>{"test_sub", "test_unsub"})) << c.name;
    }
  }
}

// Frames the client cannot use are dropped with a WARN that says why; an
// answer after its request timed out and a notification after its stream was
// dropped are expected and dropped without one; traffic around them goes on.
TEST(RpcClient, FramesItCannotUseAreDroppedWithAWarning) {
  struct Case {
    std::string frame;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not json{", "invalid JSON"},
      {"42", "not a JSON-RPC object"},
      {R"([{"jsonrpc":"2.0","method":"x","params":[1]}])", "notification without a subscription id"},
      {R"({"jsonrpc":"2.0","method":"x","params":{"subscription":"nobody","result":1}})",
       "notification for an unknown subscription"},
      {R"({"jsonrpc":"2.0","result":1})", "neither an answer nor a notification"},
      {R"({"jsonrpc":"2.0","id":"abc","result":1})", "answer to an id this client never sends"},
      {R"({"jsonrpc":"2.0","id":987654,"result":1})", "answer to an unknown request id"},
  };
  testing::CapturedLog log;
  Fixture f(rpc::ClientOptions{.request_timeout = std::chrono::milliseconds(50),
                               .drop_report_period = std::chrono::milliseconds(0)});
  std::optional<Value> late;
  f.node->node = [&](auto& n, const Value& req) {
    const std::string& m = req.find("method")->as_string();
    if (m == "late") {
      late = req;  // answered only after it timed out
    } else if (m == "test_sub") {
      n.reply(answer(req, R"("s1")"));
    } else if (m == "ping") {
      n.reply(answer(*late, "1"));
      n.reply(notification("s1", "2"));
      for (const Case& c : cases) n.reply(c.frame);
      n.reply(answer(req, R"("pong")"));
    } else {
      n.reply(answer(req, "true"));
    }
  };
  auto task = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto timed_out = co_await f.client->request("late", json::array());
    out.push_back(timed_out ? "answered" : timed_out.error().chain());
    {
      auto stream = co_await f.client->subscribe("test_sub", json::array(), "test_unsub");
      out.push_back(stream ? stream->id() : stream.error().chain());
    }
    auto pong = co_await f.client->request("ping", json::array());
    out.push_back(pong ? json::to_compact(*pong) : pong.error().chain());
    co_return out;
  };
  EXPECT_EQ(testing::run_async(f.io, task()),
            (std::vector<std::string>{"JSON-RPC request late timed out after 50 ms", "s1", R"("pong")"}));
  EXPECT_TRUE(f.client->connected());

  const auto lines = log.lines_with("JSON-RPC frame dropped");
  ASSERT_EQ(lines.size(), cases.size()) << log.text();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_TRUE(lines[i].ends_with(" WARN vorn_standalone_api::upstream::chain: JSON-RPC frame dropped reason=" +
                                   log::FieldValue(c.reason).render() + " frame=" + log::FieldValue(c.frame).render() +
                                   " bytes=" + std::to_string(c.frame.size())))
        << lines[i];
  }
}

// Many unusable frames in a row give one WARN; the ones dropped after it are
// counted and the count is logged when the connection closes.
TEST(RpcClient, DroppedFramesAreReportedAtMostOncePerPeriod) {
  testing::CapturedLog log;
  Fixture f(rpc::ClientOptions{.drop_report_period = std::chrono::hours(1)});
  f.node->node = [&](auto& n, const Value& req) {
    for (int i = 0; i < 5; ++i) n.reply("garbage " + std::to_string(i));
    n.reply(answer(req, "7"));
  };
  auto answered = testing::run_async(f.io, f.client->request("ping", json::array()));
  ASSERT_TRUE(answered);
  EXPECT_EQ(json::to_compact(*answered), "7");
  f.client->close();
  f.io.restart();
  f.io.run();
  EXPECT_FALSE(f.client->connected());
  const auto warned = log.lines_with(" WARN ");
  ASSERT_EQ(warned.size(), 2u) << log.text();
  EXPECT_TRUE(warned[0].ends_with(R"(JSON-RPC frame dropped reason="invalid JSON" frame="garbage 0" bytes=9)"))
      << warned[0];
  EXPECT_TRUE(warned[1].ends_with("JSON-RPC frames dropped since the last report dropped_unreported=4")) << warned[1];
}

}  // namespace
}  // namespace vorn
