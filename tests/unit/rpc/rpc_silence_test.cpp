// The JSON-RPC client's watch on a silent connection: a connection that
// answers no request is ended, one that answers its probe is kept, and the
// requests a node dropped in a silent spell are asked again when it answers
// again.

#include <gtest/gtest.h>

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/rpc/client.hpp"
#include "scripted_transport.hpp"
#include "support/run_async.hpp"

namespace vorn {
namespace {

namespace asio = boost::asio;
using json::Value;
using rpc_test::answer;
using rpc_test::Fixture;
using rpc_test::notification;
using namespace std::chrono_literals;

// Pings say nothing of a node whose process hangs, nor do the notifications
// of a node whose request handling hangs while its block import goes on: a
// connection on which no request is answered while one waits is ended once
// the bound has passed, after probes every tenth of it that went unanswered.
// One where the probe is answered stays, and its slow request is answered in
// its own time.
TEST(RpcClient, AConnectionAnsweringNoRequestIsEndedWhateverItStreamsAndOneAnsweringItsProbeIsNot) {
  using namespace std::chrono_literals;
  const rpc::ClientOptions options{.silence_bound = 200ms, .probe_method = "test_probe"};
  enum class Node { Silent, StreamsOnly, AnswersProbe };
  for (const Node kind : {Node::Silent, Node::StreamsOnly, Node::AnswersProbe}) {
    const bool probe_answered = kind == Node::AnswersProbe;
    SCOPED_TRACE(kind == Node::Silent ? "nothing answered" : kind == Node::StreamsOnly ? "streams only" : "probe answered");
    Fixture f(options);
    std::optional<Value> slow;
    f.node->node = [&](auto& n, const Value& req) {
      const std::string& m = req.find("method")->as_string();
      if (m == "slow") slow = req;
      if (m == "test_sub") n.reply(answer(req, R"("s1")"));
      if (m == "test_probe" && probe_answered) n.reply(answer(req, "1"));
    };
    auto task = [&]() -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      std::optional<rpc::Subscription> heads;
      if (kind == Node::StreamsOnly) {
        auto sub = co_await f.client->subscribe("test_sub", json::array(), "test_unsub");
        if (!sub) co_return "subscribe: " + sub.error().chain();
        heads = std::move(*sub);
        // A notification every 20 ms, well inside every half bound.
        auto stream = [&]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor);
          for (int i = 0; i < 400 && !f.node->is_closed; ++i) {
            t.expires_after(20ms);
            co_await t.async_wait(asio::use_awaitable);
            if (!f.node->is_closed) f.node->reply(notification("s1", std::to_string(i)));
          }
        };
        asio::co_spawn(ex, std::move(stream), asio::detached);
      }
      if (probe_answered) {
        // Answered well past the bound, with the probes answered meanwhile.
        auto later = [&]() -> asio::awaitable<void> {
          asio::steady_timer t(co_await asio::this_coro::executor, 700ms);
          co_await t.async_wait(asio::use_awaitable);
          f.node->reply(answer(*slow, "2"));
        };
        asio::co_spawn(ex, std::move(later), asio::detached);
      }
      auto r = co_await f.client->request("slow", json::array(), 10s);
      co_return r ? json::to_compact(*r) : r.error().chain();
    };
    const auto start = std::chrono::steady_clock::now();
    const std::string outcome = testing::run_async(f.io, task());
    const auto took = std::chrono::steady_clock::now() - start;
    const std::vector<std::string> sent = f.methods();
    const auto probes = std::count(sent.begin(), sent.end(), "test_probe");
    if (probe_answered) {
      EXPECT_EQ(outcome, "2");
      EXPECT_TRUE(f.client->connected());
      EXPECT_GE(probes, 2);  // one per half bound of the slow request's wait, at the least
    } else {
      EXPECT_TRUE(outcome.starts_with("JSON-RPC connection closed: the connection answers no request: no answer came "
                                      "on it for "))
          << outcome;
      EXPECT_TRUE(outcome.ends_with(" ms while requests waited")) << outcome;
      EXPECT_FALSE(f.client->connected());
      ASSERT_TRUE(f.client->close_reason());
      EXPECT_TRUE(rpc::connection_silent(*f.client->close_reason()));
      EXPECT_TRUE(rpc::unanswered(*f.client->close_reason()));
      // One a tenth of the bound into the silence, and then each tenth.
      EXPECT_GE(probes, 2);
      EXPECT_LE(probes, 10);
      EXPECT_GE(took, 200ms);
      EXPECT_LT(took, 8s);  // far below the request's own 10 s
    }
  }
}

// A first connection to a node that may be getting ready is judged at its
// own moment: with no request answered by then it is ended as silent, also
// when its probe was answered (a node just ready that dropped what it was
// asked before); once a request has been answered, its silence bound alone
// judges it.
TEST(RpcClient, AConnectionWithNoRequestAnsweredByItsMomentIsEndedAsSilent) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::milliseconds silence_bound;
    bool probe_answered;
    bool quick_first;  // a request answered at once before the slow one
    std::chrono::milliseconds answer_in;
    bool ended;
  };
  const Case cases[] = {
      {"nothing answered", 10s, false, false, 350ms, true},
      {"only the probe answered", 200ms, true, false, 350ms, true},
      {"a request answered first", 10s, false, true, 150ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(rpc::ClientOptions{.silence_bound = c.silence_bound, .probe_method = "test_probe"});
    f.node->node = [&](auto& n, const Value& req) {
      const std::string& m = req.find("method")->as_string();
      if (m == "quick" || (m == "test_probe" && c.probe_answered)) n.reply(answer(req, "1"));
      if (m == "slow" && !c.ended) {
        auto t = std::make_shared<asio::steady_timer>(f.io, 600ms);
        t->async_wait([t, &n, req](boost::system::error_code) { n.reply(answer(req, "2")); });
      }
    };
    const auto start = std::chrono::steady_clock::now();
    f.client->answer_by(start + c.answer_in);
    auto task = [&]() -> asio::awaitable<std::string> {
      if (c.quick_first) {
        auto q = co_await f.client->request("quick", json::array());
        if (!q) co_return q.error().chain();
      }
      auto r = co_await f.client->request("slow", json::array(), 3s);
      co_return r ? json::to_compact(*r) : r.error().chain();
    };
    const std::string outcome = testing::run_async(f.io, task());
    const auto took = std::chrono::steady_clock::now() - start;
    if (!c.ended) {
      EXPECT_EQ(outcome, "2");
      EXPECT_TRUE(f.client->connected());
      continue;
    }
    EXPECT_TRUE(outcome.starts_with("JSON-RPC connection closed: the connection answers no request: no answer came "
                                    "on it for "))
        << outcome;
    ASSERT_TRUE(f.client->close_reason());
    EXPECT_TRUE(rpc::connection_silent(*f.client->close_reason()));
    EXPECT_GE(took, c.answer_in);
    // Well before the request's own 3 s: its moment ended it.
    EXPECT_LT(took, 2500ms);
    if (c.probe_answered) {
      const std::vector<std::string> sent = f.methods();
      EXPECT_GE(std::count(sent.begin(), sent.end(), "test_probe"), 1);
    }
  }
}

// Nothing waiting, nothing to judge: an idle connection is not ended, and a
// request after an idle spell has the whole bound before silence ends it.
TEST(RpcClient, AnIdleConnectionIsNotEndedForItsSilence) {
  using namespace std::chrono_literals;
  Fixture f(rpc::ClientOptions{.silence_bound = 100ms, .probe_method = "test_probe"});
  f.node->node = [](auto& n, const Value& req) {
    if (req.find("method")->as_string() == "quick") n.reply(answer(req, "1"));
  };
  auto task = [&]() -> asio::awaitable<std::string> {
    auto first = co_await f.client->request("quick", json::array());
    asio::steady_timer t(co_await asio::this_coro::executor, 400ms);
    co_await t.async_wait(asio::use_awaitable);
    auto second = co_await f.client->request("quick", json::array());
    co_return first && second ? "answered" : "failed";
  };
  EXPECT_EQ(testing::run_async(f.io, task()), "answered");
  EXPECT_TRUE(f.client->connected());
  EXPECT_EQ(f.methods(), (std::vector<std::string>{"quick", "quick"}));
}

TEST(RpcClient, ARequestAfterAnIdleSpellHasTheWholeBound) {
  using namespace std::chrono_literals;
  for (const bool probe_method : {true, false}) {
    SCOPED_TRACE(probe_method ? "probed" : "no probe");
    Fixture f(rpc::ClientOptions{.silence_bound = 500ms, .probe_method = probe_method ? "test_probe" : ""});
    // The probe goes unanswered; the slow request is answered at 0.8 of the
    // bound, with room on both sides for a late timer on a loaded machine
    // (an idle spell counted as silence would end it at 0.6).
    f.node->node = [&](auto& n, const Value& req) {
      if (req.find("method")->as_string() != "slow") return;
      auto t = std::make_shared<asio::steady_timer>(f.io, 400ms);
      t->async_wait([t, &n, req](boost::system::error_code) { n.reply(answer(req, "1")); });
    };
    auto task = [&]() -> asio::awaitable<std::string> {
      asio::steady_timer idle(co_await asio::this_coro::executor, 1s);
      co_await idle.async_wait(asio::use_awaitable);
      auto r = co_await f.client->request("slow", json::array(), 10s);
      co_return r ? json::to_compact(*r) : r.error().chain();
    };
    EXPECT_EQ(testing::run_async(f.io, task()), "1");
    EXPECT_TRUE(f.client->connected());
  }
}

// A node that drops what it is asked for a spell, then answers again (its
// request handling hung and came back), or one that is only slow to answer:
// a request that waited through the spell is asked once more when the node
// answers after it, and served by whichever answer comes first; the
// connection stays.
TEST(RpcClient, ARequestThatWaitedThroughASilentSpellIsAskedAgainWhenTheNodeAnswers) {
  struct Case {
    const char* name;
    bool drops;  // the node drops what it is asked until 100 ms; else it answers "read" 150 ms late
  };
  for (const Case c : {Case{"dropped, then answering", true}, Case{"slow", false}}) {
    SCOPED_TRACE(c.name);
    Fixture f(rpc::ClientOptions{.silence_bound = 400ms, .probe_method = "test_probe"});
    const auto start = std::chrono::steady_clock::now();
    f.node->node = [&](auto& n, const Value& req) {
      const std::string& m = req.find("method")->as_string();
      if (c.drops) {
        if (std::chrono::steady_clock::now() - start >= 100ms) n.reply(answer(req, m == "read" ? "7" : "1"));
        return;
      }
      if (m != "read") return n.reply(answer(req, "1"));
      auto t = std::make_shared<asio::steady_timer>(f.io, 150ms);
      t->async_wait([t, &n, req](boost::system::error_code) { n.reply(answer(req, "7")); });
    };
    auto task = [&]() -> asio::awaitable<std::string> {
      auto r = co_await f.client->request("read", json::array(), 10s);
      co_return r ? json::to_compact(*r) : r.error().chain();
    };
    // A dropped request not asked again would fail with the connection at
    // the silence bound.
    EXPECT_EQ(testing::run_async(f.io, task()), "7");
    EXPECT_TRUE(f.client->connected());
    const std::vector<std::string> sent = f.methods();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "read"), 2);
  }
}

// One request held while later ones are answered is passed over, not
// dropped: it is not asked again, also when a quiet spell follows and the
// node answers its probe, and is served when the node answers it.
TEST(RpcClient, ARequestHeldWhileLaterOnesAreAnsweredIsNotAskedAgain) {
  using Millis = std::chrono::milliseconds;
  for (const Millis quiet : {Millis{0}, Millis{1'500}}) {
    SCOPED_TRACE(quiet.count() == 0 ? "answered at once" : "a quiet spell, its probe answered");
    Fixture f(rpc::ClientOptions{.silence_bound = 2s, .probe_method = "test_probe"});
    std::optional<Value> held;
    f.node->node = [&](auto& n, const Value& req) {
      if (req.find("method")->as_string() == "held") {
        held = req;
      } else {
        n.reply(answer(req, "1"));
      }
    };
    auto task = [&]() -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      // Quick requests every 10 ms for 600 ms, then a quiet spell past half
      // the bound, then the held one answered.
      auto others = [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int i = 0; i < 60; ++i) {
          co_await f.client->request("quick", json::array());
          t.expires_after(10ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        t.expires_after(quiet);
        co_await t.async_wait(asio::use_awaitable);
        f.node->reply(answer(*held, "2"));
      };
      asio::co_spawn(ex, std::move(others), asio::detached);
      auto r = co_await f.client->request("held", json::array(), 10s);
      co_return r ? json::to_compact(*r) : r.error().chain();
    };
    EXPECT_EQ(testing::run_async(f.io, task()), "2");
    const std::vector<std::string> sent = f.methods();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "held"), 1);
    const auto probes = std::count(sent.begin(), sent.end(), "test_probe");
    if (quiet.count() == 0) {
      EXPECT_EQ(probes, 0);
    } else {
      EXPECT_GE(probes, 1);
    }
  }
}

}  // namespace
}  // namespace vorn
