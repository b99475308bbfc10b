// The rows of the table of node kinds for start-up on a node that is
// getting ready: one that takes the WebSocket and answers nothing while it
// loads, closes its first connections after the upgrade, or has a proxy in
// front of it decline the upgrade. Within the 20 s start-up serves it as
// soon as it is ready; one never ready in time fails at 20 s naming the
// last cause.

#include <signal.h>

#include <string>
#include <thread>

#include "node_kinds.hpp"

namespace vorn::e2e::kinds {
namespace {

// The fault's fields lifted, as `{"field":null,...}`.
std::string lifted(const std::string& fault) {
  auto parsed = json::parse(fault);
  std::string out = "{";
  if (parsed && parsed->is_object()) {
    for (const auto& [key, value] : parsed->as_object()) out += (out.size() > 1 ? ",\"" : "\"") + key + "\":null";
  }
  return out + "}";
}

// What the error names when the node's fault outlasts the wait.
std::string cause_of(const std::string& fault) {
  if (fault.find("swallow_requests") != std::string::npos) return "the connection answers no request";
  if (const auto at = fault.find("decline_upgrade\":"); at != std::string::npos) {
    return "(HTTP " + fault.substr(at + 17, 3) + ")";
  }
  return "JSON-RPC connection closed";
}

// The node has `k.fault` as the gateway starts, lifted `k.a` after the
// gateway began connecting (never when 0: a fault that wears off by
// itself). Lifted within the wait, start-up serves; later, it fails at 20 s
// naming the fault.
void getting_ready(const Kind& k) {
  FakeNode node(world_of(kNative));
  ASSERT_TRUE(node.ok());
  node.control("POST", "/control/faults", k.fault);
  Sandbox sandbox;
  Launch launch{.args = chain_args(kNative, node.ws_url()),
                .env = {{"VORN_SIGNER_URI", std::string(kNative.signer_uri)}}};
  launch.args.insert(launch.args.end(), {"--bind", "127.0.0.1:0"});
  auto p = sandbox.start(std::move(launch));
  ASSERT_TRUE(p);
  // Timed from the gateway's first word of connecting, however slow the
  // process was to start on a busy machine.
  ASSERT_TRUE(testing::eventually([&] { return !p->lines_with("connecting to ").empty(); }, 120s, 10ms)) << p->out();
  const auto started = Clock::now();
  std::thread lifter([&] {
    if (k.a.count() == 0) return;
    std::this_thread::sleep_until(started + k.a);
    node.control("POST", "/control/faults", lifted(k.fault));
  });
  struct Joined {
    std::thread& t;
    ~Joined() { t.join(); }
  } joined{lifter};
  if (k.a < 20s) {
    const std::uint16_t port = p->wait_for_listen_port(60s);
    const auto served = Clock::now() - started;
    ASSERT_NE(port, 0) << p->out() << p->err();
    ::testing::Test::RecordProperty("serves_after_ms", std::to_string(ms_of(served)));
    // The wait's 20 s and the 2 s a node ready in its last moment has for
    // its first block, with room for a busy machine.
    EXPECT_LE(served, 25s) << p->out();
    HttpClient c("127.0.0.1", port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send("GET /v1/snapshots/7 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const auto got = c.read_response(30s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200) << got->body;
    p->signal(SIGINT);
    (void)p->wait_exit();
  } else {
    const ExitResult r = p->wait_exit(60s);
    const auto took = Clock::now() - started;
    ::testing::Test::RecordProperty("fails_after_ms", std::to_string(ms_of(took)));
    EXPECT_TRUE(r.exited && r.code == 1) << describe(r) << "\n" << p->out();
    EXPECT_GE(took, 19s);
    EXPECT_LE(took, 25s);
    EXPECT_TRUE(p->err().starts_with("Error: chain read failed: connect native websocket client to " + node.ws_url() +
                                     "\n\nCaused by:\n"))
        << p->err();
    EXPECT_NE(p->err().find(cause_of(k.fault)), std::string::npos) << p->err();
  }
  // Tried again, not waited on: more than one attempt reached the node. One
  // silent for less than a first connection's judged silence (10 s) is
  // served on that connection, what it dropped asked again as it answers.
  constexpr Millis kAttemptSilence = 10s;
  const bool silent = k.fault.find("swallow_requests") != std::string::npos;
  if (!silent || k.a >= kAttemptSilence) {
    const json::Value state = node.control("GET", "/control/state");
    EXPECT_GE(number_in(state, "connections_opened") + number_in(state, "declined_upgrades"), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    StartUp, NodeKinds,
    ::testing::Values(
        Kind{.name = "AnswersNothingForItsFirst8s", .judge = getting_ready, .fault = R"({"swallow_requests":true})",
             .a = 8s},
        Kind{.name = "AnswersNothingForItsFirst14s", .judge = getting_ready, .fault = R"({"swallow_requests":true})",
             .a = 14s},
        Kind{.name = "AnswersNothingForItsFirst25s", .judge = getting_ready, .fault = R"({"swallow_requests":true})",
             .a = 25s},
        Kind{.name = "ClosesItsFirst3ConnectionsAfterTheUpgrade",
             .judge = getting_ready,
             .fault = R"({"close_connections":3})"},
        Kind{.name = "ClosesEveryConnectionAfterTheUpgradeFor25s",
             .judge = getting_ready,
             .fault = R"({"close_connections":true})",
             .a = 25s},
        Kind{.name = "DeclinesTheUpgrade502For5s", .judge = getting_ready, .fault = R"({"decline_upgrade":502})",
             .a = 5s},
        Kind{.name = "DeclinesTheUpgrade504For5s", .judge = getting_ready, .fault = R"({"decline_upgrade":504})",
             .a = 5s},
        Kind{.name = "DeclinesTheUpgrade502For25s", .judge = getting_ready, .fault = R"({"decline_upgrade":502})",
             .a = 25s}),
    kind_name);

}  // namespace
}  // namespace vorn::e2e::kinds
