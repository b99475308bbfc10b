// Serving and the graceful stop: requests in flight are answered, idle
// connections closed, and a second copy on a taken address fails alone.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "harness.hpp"
#include "support/eventually.hpp"

namespace vorn::e2e {
namespace {

constexpr std::string_view kHealth = R"({"status":"ok"})";

Launch memory_gateway(std::uint16_t port = 0) {
  return {.args = {"--chain-backend", "memory", "--bind", "127.0.0.1:" + std::to_string(port)}};
}

// The request in flight is one whose head has begun but not ended when the
// signal arrives (its final CRLF is held back): the server is then inside
// the request, not idle, so the stop must wait for it and answer it. A slow
// route would test the same, but start-up serves none yet, and this way the
// test needs no timing of a handler. The one wait below gives the server
// time to read the partial head before the signal; bytes it has not read yet
// would leave the connection idle in its eyes.
TEST(E2eShutdown, InterruptAnswersTheRequestInFlightAndClosesIdleConnections) {
  Sandbox sandbox;
  auto p = sandbox.start(memory_gateway());
  ASSERT_TRUE(p);
  const auto port = p->wait_for_listen_port();
  ASSERT_NE(port, 0) << p->err();

  HttpClient busy("127.0.0.1", port);
  HttpClient idle("127.0.0.1", port);
  ASSERT_TRUE(busy.ok() && idle.ok());
  // One request each first, so both are kept-alive connections.
  for (HttpClient* c : {&busy, &idle}) {
    auto res = c->get("/health");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, kHealth);
  }
  ASSERT_TRUE(busy.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  // The stop must find the head begun: the gateway has read its first bytes.
  ASSERT_TRUE(testing::eventually([&] { return busy.server_read_all(); }, kWait, 5ms));

  p->signal(SIGINT);
  EXPECT_TRUE(idle.closed_by_peer()) << "the idle connection stayed open";
  EXPECT_TRUE(p->still_running_after(200ms)) << "exited with a request in flight";
  EXPECT_FALSE(can_connect("127.0.0.1", port)) << "a new connection was accepted while draining";

  ASSERT_TRUE(busy.send("\r\n"));
  auto res = busy.read_response();
  ASSERT_TRUE(res) << "no answer to the request in flight";
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, kHealth);
  EXPECT_EQ(res->header("connection"), "close");
  EXPECT_TRUE(busy.closed_by_peer());

  const ExitResult r = p->wait_exit();
  EXPECT_TRUE(r.exited && r.code == 0) << describe(r);
  EXPECT_EQ(p->err(), "");
}

// Start-up raises the soft descriptor limit to the hard one, so that many
// connections do not starve the listener.
TEST(E2eServing, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard descriptor limit too low to tell";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Sandbox sandbox;
  auto p = sandbox.start(memory_gateway());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->wait_for_listen()) << p->err();
  std::ifstream limits("/proc/" + std::to_string(p->pid()) + "/limits");
  std::string soft, hard;
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with("Max open files")) continue;
    std::istringstream fields(line.substr(std::string_view("Max open files").size()));
    fields >> soft >> hard;
  }
  EXPECT_FALSE(soft.empty());
  EXPECT_EQ(soft, hard);
  p->signal(SIGINT);
  EXPECT_TRUE(p->wait_exit().exited);
}

TEST(E2eShutdown, TerminateStopsGracefullyToo) {
  Sandbox sandbox;
  auto p = sandbox.start(memory_gateway());
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->wait_for_listen()) << p->err();
  p->signal(SIGTERM);
  const ExitResult r = p->wait_exit();
  EXPECT_TRUE(r.exited && r.code == 0) << describe(r);
}

TEST(E2eShutdown, ASecondCopyOnTheSameAddressFailsAndTheFirstServesOn) {
  Sandbox sandbox;
  auto first = sandbox.start(memory_gateway());
  ASSERT_TRUE(first);
  const auto port = first->wait_for_listen_port();
  ASSERT_NE(port, 0) << first->err();

  Sandbox other;
  auto second = other.run(memory_gateway(port));
  ASSERT_TRUE(second);
  const ExitResult r2 = second->wait_exit();
  EXPECT_TRUE(r2.exited && r2.code == 1) << describe(r2);
  EXPECT_EQ(second->err(), "Error: Address already in use\n");
  EXPECT_EQ(second->out(), "");

  HttpClient client("127.0.0.1", port);
  ASSERT_TRUE(client.ok());
  auto res = client.get("/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  first->signal(SIGINT);
  const ExitResult r1 = first->wait_exit();
  EXPECT_TRUE(r1.exited && r1.code == 0) << describe(r1);
}

}  // namespace
}  // namespace vorn::e2e
