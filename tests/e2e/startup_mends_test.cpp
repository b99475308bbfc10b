// Start-up as it ends early: no password, query value, fragment or key of a
// node, chain-specification or faucet URL anywhere in the output of a
// start-up that fails on it or of the help; a stop signal while start-up
// waits is the orderly stop; a node of the other runtime flavour ends
// start-up.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "chain_flavours.hpp"
#include "fake_node.hpp"
#include "harness.hpp"
#include "support/eventually.hpp"
#include "support/known_chains.hpp"

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kShutdownInfo =
    " INFO vorn_standalone_api: shutting down: no new connections, chain requests cancelled; a second signal exits at "
    "once event=standalone.shutdown signal=";
// The gateway's stop takes no time here; the bound is its own 2 s with a
// margin for a loaded machine, well below the waits it interrupts (20 s and
// more).
constexpr auto kStopBound = 10s;

Launch rpc_launch(const Flavour& f, std::string_view mode, const std::string& ws_url) {
  return Launch{.args = {"--chain-backend", "rpc", "--runtime-mode", std::string(mode), "--ws-url", ws_url, "--bind",
                         "127.0.0.1:0"},
                .env = {{"VORN_SIGNER_URI", std::string(f.signer_uri)}}};
}

std::string everything(const Process& p) { return p.out() + p.err(); }

std::size_t lines_starting(const Process& p, std::string_view prefix) {
  std::size_t n = 0;
  for (const std::string& l : log_lines(p)) n += l.starts_with(prefix) ? 1 : 0;
  return n;
}

// ------------------------------------------------------------ no secret in the output

struct SecretCase {
  const char* name;
  // Given the test node's port, the node URL and the chain-specification URL (empty: none).
  std::string (*node_url)(std::uint16_t);
  std::string (*spec_url)(std::uint16_t);
  const char* error;  // the "Error: " line, {port} for the test node's port, {dead} for a closed one
  const char* cause;  // a text of the "Caused by:" lines; {port} and {dead} as above
};

void PrintTo(const SecretCase& c, std::ostream* os) { *os << c.name; }

const char* const kSecrets[] = {"S3cretPw", "T0kenQ", "K3yZ",  "SpecPw9",  "SpecK3y",   "NodeK3y", "S1ashA",
                                "S1ashB",   "H4shA",  "H4shB", "FragT0k",  "FaucetPw",  "FaucetK3y", "FaucetQ",
                                "FaucetF",  "eyJhbGci", "SigJwT", "9f3b2c7d1e8a", "5e8d2c7b1a9f"};

// A signed token as a path segment, its parts joined by dots, as some hosted
// nodes hand it out; and a key as the host's first label.
constexpr const char* kDottedToken = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhZ2VudDcifQ.SigJwT-0k3n_x";
constexpr const char* kKeyHost = "9f3b2c7d1e8a4f6b0c5d2e7f1a3b8c4d.invalid";
// Names under "localhost" the download resolves itself: no lookup leaves the machine.
constexpr const char* kSpecKeyHost = "5e8d2c7b1a9f4e6d0b3c8a7f2e1d4c9b.localhost";

// Given to every start here: the faucet is not asked at start-up, but its
// URL must not show on the way either.
constexpr const char* kFaucetUrl = "http://u:FaucetPw@127.0.0.1:1/api/FaucetK3y0123456789?key=FaucetQ#t=FaucetF";

// Refuses every connection while the test process lives.
std::uint16_t dead_port() {
  static const RefusingPort refusing;
  return refusing.port();
}

std::string fill(std::string text, std::uint16_t port) {
  for (const auto& [mark, value] : {std::pair{std::string("{port}"), std::to_string(port)},
                                    std::pair{std::string("{dead}"), std::to_string(dead_port())}}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, mark.size(), value);
  }
  return text;
}

class SecretTest : public ::testing::TestWithParam<SecretCase> {};

// The texts keep their form with the URL written as the output may show it:
// "***@" for the user information, "***" for every query value, the fragment
// and a path segment that is a key.
TEST_P(SecretTest, AFailedStartUpShowsNoPasswordAndNoQueryValue) {
  const SecretCase& c = GetParam();
  FakeNode node(example_world(kNative.name));
  ASSERT_TRUE(node.ok());
  Sandbox sandbox;
  Launch launch = rpc_launch(kNative, "native", c.node_url(node.port()));
  launch.args.insert(launch.args.end(), {"--faucet-base-url", kFaucetUrl});
  if (const std::string spec = c.spec_url ? c.spec_url(node.port()) : ""; !spec.empty()) {
    launch.args.insert(launch.args.end(), {"--chain-spec-url", spec});
  }
  auto p = sandbox.start(std::move(launch));
  ASSERT_TRUE(p);
  // A refusing node is tried again for 20 s before start-up gives up.
  const ExitResult r = p->wait_exit(Millis(60'000));
  EXPECT_TRUE(r.exited && r.code == 1) << describe(r) << "\n" << p->out();
  const std::string err = p->err();
  EXPECT_TRUE(err.starts_with("Error: " + fill(c.error, node.port()) + "\n\nCaused by:\n")) << err;
  EXPECT_NE(err.find(fill(c.cause, node.port()), err.find("Caused by:")), std::string::npos) << err;
  for (const char* secret : kSecrets) EXPECT_EQ(everything(*p).find(secret), std::string::npos) << secret;
}

std::string closed_node_with_query(std::uint16_t) {
  return "ws://127.0.0.1:" + std::to_string(dead_port()) + "/rpc?token=T0kenQ&apikey=K3yZ";
}

INSTANTIATE_TEST_SUITE_P(
    E2eStartUp, SecretTest,
    ::testing::Values(
        SecretCase{"ARefusingNodeWithQueryValues", closed_node_with_query, nullptr,
                   "chain read failed: connect native websocket client to "
                   "ws://127.0.0.1:{dead}/rpc?token=***&apikey=***",
                   "Connection refused"},
        SecretCase{"ANodeUrlWithAPassword",
                   [](std::uint16_t port) {
                     return "ws://u:S3cretPw@127.0.0.1:" + std::to_string(port) + "/?token=T0kenQ";
                   },
                   nullptr, "chain read failed: connect native websocket client to ws://***@127.0.0.1:{port}/?token=***",
                   "websocket url must not carry user information"},
        SecretCase{"AnUnreachableSpecificationUrl", closed_node_with_query,
                   [](std::uint16_t) {
                     return "http://u:SpecPw9@127.0.0.1:" + std::to_string(dead_port()) + "/spec.json?apikey=SpecK3y";
                   },
                   "chain read failed: download chain spec http://***@127.0.0.1:{dead}/spec.json?apikey=***", "onnect"},
        // The test node answers a GET outside its control routes with 405.
        SecretCase{"ASpecificationUrlAnsweringAnError", closed_node_with_query,
                   [](std::uint16_t port) {
                     return "http://u:SpecPw9@127.0.0.1:" + std::to_string(port) + "/spec.json?apikey=SpecK3y&v=2";
                   },
                   "chain read failed: chain spec http status http://***@127.0.0.1:{port}/spec.json?apikey=***&v=***",
                   "HTTP status 405 Method Not Allowed for url (http://***@127.0.0.1:{port}/spec.json?apikey=***&v=***)"},
        // As hosted nodes hand out their keys.
        SecretCase{"ANodeKeyAsAPathSegment",
                   [](std::uint16_t) { return "ws://127.0.0.1:" + std::to_string(dead_port()) + "/ws/v3/NodeK3y0123456789ab"; },
                   nullptr, "chain read failed: connect native websocket client to ws://127.0.0.1:{dead}/ws/v3/***",
                   "Connection refused"},
        SecretCase{"ATokenInTheFragment",
                   [](std::uint16_t) { return "ws://127.0.0.1:" + std::to_string(dead_port()) + "/#token=FragT0k"; },
                   nullptr, "chain read failed: connect native websocket client to ws://127.0.0.1:{dead}/#***",
                   "Connection refused"},
        SecretCase{"ANodeUrlWithoutAScheme",
                   [](std::uint16_t port) { return "u:S3cretPw@127.0.0.1:" + std::to_string(port); }, nullptr,
                   "chain read failed: connect native websocket client to ***@127.0.0.1:{port}",
                   "websocket url must start with ws:// or wss://"},
        SecretCase{"APasswordWithASlash",
                   [](std::uint16_t port) { return "ws://u:S1ashA/S1ashB@127.0.0.1:" + std::to_string(port) + "/"; },
                   nullptr, "chain read failed: connect native websocket client to ws://***@127.0.0.1:{port}/",
                   "websocket url has an invalid port"},
        SecretCase{"ADottedTokenAsAPathSegment",
                   [](std::uint16_t) {
                     return "ws://127.0.0.1:" + std::to_string(dead_port()) + "/token/" + kDottedToken + "/ws";
                   },
                   nullptr, "chain read failed: connect native websocket client to ws://127.0.0.1:{dead}/token/***/ws",
                   "Connection refused"},
        // Port 0 ends the connect before any name lookup; port 1 has the name
        // looked up, and the resolver's failure names it.
        SecretCase{"AKeyAsTheHostLabel", [](std::uint16_t) { return "ws://" + std::string(kKeyHost) + ":0/"; }, nullptr,
                   "chain read failed: connect native websocket client to ws://***.invalid:0/",
                   "websocket url has an invalid port"},
        SecretCase{"AKeyAsTheHostLabelLookedUp", [](std::uint16_t) { return "ws://" + std::string(kKeyHost) + ":1/"; },
                   nullptr, "chain read failed: connect native websocket client to ws://***.invalid:1/",
                   "resolve ***.invalid: "},
        SecretCase{"ASpecificationUrlWithADottedToken", closed_node_with_query,
                   [](std::uint16_t) {
                     return "http://127.0.0.1:" + std::to_string(dead_port()) + "/spec/" + kDottedToken + "/chain.json";
                   },
                   "chain read failed: download chain spec http://127.0.0.1:{dead}/spec/***/chain.json", "onnect"},
        SecretCase{"ASpecificationUrlWithAKeyAsTheHostLabel", closed_node_with_query,
                   [](std::uint16_t) {
                     return "http://" + std::string(kSpecKeyHost) + ":" + std::to_string(dead_port()) + "/spec.json";
                   },
                   "chain read failed: download chain spec http://***.localhost:{dead}/spec.json",
                   "Failed to connect to ***.localhost port {dead}"},
        // The "#" may as well open a fragment holding the "@": nothing after it shows.
        SecretCase{"APasswordWithAHash",
                   [](std::uint16_t port) { return "ws://u:H4shA#H4shB@127.0.0.1:" + std::to_string(port) + "/"; },
                   nullptr, "chain read failed: connect native websocket client to ws://***",
                   "websocket url has an invalid port"}),
    [](const auto& info) { return std::string(info.param.name); });

// The lines that name the node on the way (connecting, waiting) show it the
// same way, and so do the download's INFO line and the help.
TEST(E2eStartUp, TheLinesNamingTheNodeAndTheSpecificationHideTheirSecrets) {
  json::Value world = example_world(kNative.name);
  world.set("finalized", json::Value());
  FakeNode node(world);
  ASSERT_TRUE(node.ok());
  Sandbox sandbox;
  const std::string port = std::to_string(node.port());
  const std::string node_url =
      "ws://127.0.0.1:" + port + "/rpc/NodeK3y0123456789ab/" + kDottedToken + "?token=T0kenQ#FragT0k";
  Launch launch = rpc_launch(kNative, "native", node_url);
  launch.args.insert(launch.args.end(), {"--chain-spec-url", "http://u:SpecPw9@127.0.0.1:" + port + "/?apikey=SpecK3y",
                                         "--faucet-base-url", kFaucetUrl});
  auto p = sandbox.start(std::move(launch));
  ASSERT_TRUE(p);
  const ExitResult r = p->wait_exit();
  EXPECT_TRUE(r.exited && r.code == 1) << describe(r);
  EXPECT_EQ(p->lines_with("downloading the chain specification from http://***@127.0.0.1:" + port + "/?apikey=***").size(),
            1u)
      << p->out();
  for (const char* secret : kSecrets) EXPECT_EQ(everything(*p).find(secret), std::string::npos) << secret;

  // Without the specification the gateway connects and waits for a block the node never finalizes.
  Launch waiting = rpc_launch(kNative, "native", node_url);
  waiting.args.insert(waiting.args.end(), {"--faucet-base-url", kFaucetUrl});
  auto q = sandbox.start(std::move(waiting));
  ASSERT_TRUE(q);
  const std::string shown = "ws://127.0.0.1:" + port + "/rpc/***/***?token=***#***";
  ASSERT_TRUE(q->wait_for_line("waiting up to 20 s for a first finalized block from " + shown)) << q->out();
  EXPECT_EQ(q->lines_with("connecting to " + shown + " and loading its runtime metadata").size(), 1u) << q->out();
  q->signal(SIGINT);
  const ExitResult s = q->wait_exit();
  EXPECT_TRUE(s.exited && s.code == 0) << describe(s);
  for (const char* secret : kSecrets) EXPECT_EQ(everything(*q).find(secret), std::string::npos) << secret;

  // The help shows the variables' URLs the same way.
  auto h = sandbox.start(Launch{
      .args = {"--help"},
      .env = {{"SUBSTRATE_WS_URL", node_url},
              {"VORN_CHAIN_SPEC_URL", "http://u:SpecPw9@" + std::string(kSpecKeyHost) + ":1/?apikey=SpecK3y"},
              {"VORN_FAUCET_BASE_URL", kFaucetUrl}}});
  ASSERT_TRUE(h);
  const ExitResult hr = h->wait_exit();
  EXPECT_TRUE(hr.exited && hr.code == 0) << describe(hr);
  EXPECT_NE(h->out().find("[env: SUBSTRATE_WS_URL=" + shown + "]"), std::string::npos) << h->out();
  EXPECT_NE(h->out().find("[env: VORN_CHAIN_SPEC_URL=http://***@***.localhost:1/?apikey=***]"), std::string::npos)
      << h->out();
  for (const char* secret : kSecrets) EXPECT_EQ(everything(*h).find(secret), std::string::npos) << secret;
}

// Once serving, the answers that name the node when it is gone, and the
// lines that say so, show its URL the same way.
TEST(E2eStartUp, TheAnswersAndLinesNamingALostNodeHideItsToken) {
  FakeNode node(example_world(kNative.name));
  ASSERT_TRUE(node.ok());
  Sandbox sandbox;
  const std::string port = std::to_string(node.port());
  const std::string node_url = "ws://127.0.0.1:" + port + "/token/" + kDottedToken;
  auto p = sandbox.start(rpc_launch(kNative, "native", node_url));
  ASSERT_TRUE(p);
  const std::optional<std::string> listen = p->wait_for_listen();
  ASSERT_TRUE(listen) << p->out() << p->err();
  const std::size_t target = listen->find("target=127.0.0.1:");
  ASSERT_NE(target, std::string::npos) << *listen;
  const auto gateway_port =
      static_cast<std::uint16_t>(std::stoi(listen->substr(target + std::string_view("target=127.0.0.1:").size())));
  node.process().signal(SIGKILL);
  (void)node.process().wait_exit();

  const std::string shown = "ws://127.0.0.1:" + port + "/token/***";
  std::string answers;
  for (int i = 0; i < 3; ++i) {
    HttpClient c("127.0.0.1", gateway_port);
    auto r = c.get("/v1/agents/7");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502) << r->body;
    EXPECT_NE(r->body.find("the node at " + shown + " is unreachable: "), std::string::npos) << r->body;
    answers += r->body;
  }
  EXPECT_FALSE(p->lines_with("the node at " + shown + " is unreachable: ").empty()) << p->out();
  p->signal(SIGINT);
  (void)p->wait_exit();
  for (const char* secret : kSecrets) {
    EXPECT_EQ(answers.find(secret), std::string::npos) << secret;
    EXPECT_EQ(everything(*p).find(secret), std::string::npos) << secret;
  }
}

// ------------------------------------------------------------ a stop signal during start-up

struct Wait {
  const char* name;
  bool silent;            // the node never answers; else it never finalizes a block
  const char* announced;  // the line that says the gateway is waiting there
};

// Where start-up waits on a node, each stopped by Ctrl-C and by SIGTERM:
// status 0 within the stop's bound, the serving stop's one INFO line, nothing
// on standard error and nothing of start-up after the line.
TEST(E2eStartUp, AStopSignalWhileStartUpWaitsOnTheNodeEndsItAsWhenServing) {
  for (const Wait& w : {Wait{"connecting to a silent node", true, "and loading its runtime metadata"},
                        Wait{"waiting for a first finalized block", false, "for a first finalized block from"}}) {
    for (const auto& [sig, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
      SCOPED_TRACE(std::string(w.name) + ", " + name);
      json::Value world = example_world(kNative.name);
      if (!w.silent) world.set("finalized", json::Value());
      FakeNode node(world);
      ASSERT_TRUE(node.ok());
      if (w.silent) node.control("POST", "/control/faults", R"({"latency_ms": 600000})");
      Sandbox sandbox;
      auto p = sandbox.start(rpc_launch(kNative, "native", node.ws_url()));
      ASSERT_TRUE(p);
      ASSERT_TRUE(p->wait_for_line(w.announced)) << p->out() << p->err();
      // Well inside the wait: the gateway is still on it.
      ASSERT_TRUE(p->still_running_after(300ms)) << p->out();
      const auto start = Clock::now();
      p->signal(sig);
      const ExitResult r = p->wait_exit();
      const auto took = Clock::now() - start;
      EXPECT_TRUE(r.exited && r.code == 0) << describe(r) << "\n" << p->out() << p->err();
      EXPECT_LT(took, kStopBound);
      EXPECT_EQ(lines_starting(*p, std::string(kShutdownInfo) + name + " limit_ms=2000"), 1u) << p->out();
      EXPECT_EQ(p->err(), "");
      EXPECT_TRUE(p->lines_with("standalone.listen").empty()) << p->out();
      EXPECT_TRUE(p->lines_with("shutdown took longer").empty()) << p->out();
    }
  }
}

// The light client's start without peers: the same stop, and its bridge goes with the gateway.
TEST(E2eStartUp, AStopSignalWhileTheLightClientStartsEndsItAsWhenServing) {
  const std::string spec = testing::known_chain_spec("paseo");
  if (spec.empty()) GTEST_SKIP() << "scripts/setup installs tests/peers/known-chains";
  for (const auto& [sig, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
    SCOPED_TRACE(name);
    Sandbox sandbox;
    write_file(sandbox.root() / "spec.json", spec);
    auto p = sandbox.start(Launch{
        .args = {"--chain-backend", "light", "--chain-spec-path", (sandbox.root() / "spec.json").string(), "--bootnodes",
                 testing::loopback_boot_node(dead_port()), "--bind", "127.0.0.1:0"},
        .env = {{"VORN_SIGNER_URI", std::string("//Morva")}}});
    ASSERT_TRUE(p);
    auto started = p->wait_for_line("light client started");
    ASSERT_TRUE(started) << p->out() << p->err();
    const pid_t bridge = static_cast<pid_t>(std::stol(started->substr(started->find("pid=") + 4)));
    const auto start = Clock::now();
    p->signal(sig);
    const ExitResult r = p->wait_exit();
    // The bridge is given its grace only within the stop's limit: on a
    // loaded machine it may be still ending when the limit exits the process.
    EXPECT_LT(Clock::now() - start, kStopBound) << p->out();
    EXPECT_TRUE(r.exited && r.code == 0) << describe(r) << "\n" << p->out() << p->err();
    EXPECT_EQ(lines_starting(*p, std::string(kShutdownInfo) + name + " limit_ms=2000"), 1u) << p->out();
    EXPECT_EQ(p->err(), "");
    EXPECT_TRUE(testing::eventually([bridge] { return ::kill(bridge, 0) != 0; }, 30s, 20ms));
  }
}

// ------------------------------------------------------------ a node of the other flavour

struct OtherFlavour {
  const char* name;
  const Flavour* node;
  const char* mode;
  const Flavour* signer;
  bool agent_id;  // --agent-id 7: no chain read is needed to bind the agent
  const char* error;
};

// Status 1 with the error's text, before anything listens, whatever the
// mode and whether the agent id is given.
TEST(E2eStartUp, ANodeOfTheOtherFlavourEndsStartUp) {
  for (const OtherFlavour& c : {
           OtherFlavour{"frontier mode on a native node", &kNative, "frontier", &kFrontier, false,
                        "the node speaks the native runtime (32-byte accounts) but --runtime-mode frontier is in "
                        "force; start with --runtime-mode native"},
           OtherFlavour{"frontier mode on a native node, --agent-id", &kNative, "frontier", &kFrontier, true,
                        "the node speaks the native runtime (32-byte accounts) but --runtime-mode frontier is in "
                        "force; start with --runtime-mode native"},
           OtherFlavour{"native mode on a frontier node, --agent-id", &kFrontier, "native", &kNative, true,
                        "the node speaks the frontier runtime (20-byte accounts) but --runtime-mode native is in "
                        "force; start with --runtime-mode frontier"},
           OtherFlavour{"auto on a frontier node, --agent-id", &kFrontier, "auto", &kNative, true,
                        "the node speaks the frontier runtime (20-byte accounts) but --runtime-mode auto chose "
                        "native; start with --runtime-mode frontier"},
       }) {
    SCOPED_TRACE(c.name);
    FakeNode node(example_world(c.node->name));
    ASSERT_TRUE(node.ok());
    Sandbox sandbox;
    Launch launch = rpc_launch(*c.signer, c.mode, node.ws_url());
    if (c.agent_id) launch.args.insert(launch.args.end(), {"--agent-id", "7"});
    auto p = sandbox.start(std::move(launch));
    ASSERT_TRUE(p);
    const ExitResult r = p->wait_exit();
    EXPECT_TRUE(r.exited && r.code == 1) << describe(r) << "\n" << p->out();
    EXPECT_EQ(p->err(), std::string("Error: ") + c.error + "\n");
    // Printed once as the error, never logged as well.
    EXPECT_TRUE(p->lines_with(" ERROR ").empty()) << p->out();
    EXPECT_TRUE(p->lines_with(c.error).empty()) << p->out();
    EXPECT_TRUE(p->lines_with("standalone.listen").empty()) << p->out();
    EXPECT_TRUE(p->lines_with("standalone.agent_id.").empty()) << p->out();
  }
}

}  // namespace
}  // namespace vorn::e2e
