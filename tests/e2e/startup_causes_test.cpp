// Failures as a user meets them on the chain backend: every fatal start-up
// error says why under "Caused by:", a read that fails while serving logs its
// cause beside the unchanged answer, and no signer secret shows anywhere. The
// connected line and the error naming a wrong runtime flavour, for both
// flavours.

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "chain_flavours.hpp"
#include "chain_gateway.hpp"
#include "fake_node.hpp"
#include "harness.hpp"
#include "live_gateway.hpp"

namespace vorn::e2e {
namespace {

Launch chain_launch(std::string_view mode, const std::string& ws_url, std::string signer_uri) {
  return Launch{.args = {"--chain-backend", "rpc", "--runtime-mode", std::string(mode), "--ws-url", ws_url, "--bind",
                         "127.0.0.1:0"},
                .env = {{"VORN_SIGNER_URI", std::move(signer_uri)}}};
}

// Whether `line` has the field `key` with `value`, written bare or quoted.
bool has_field(const std::string& line, std::string_view key, std::string_view value) {
  const std::string k(key);
  const std::string v(value);
  return line.find(" " + k + "=" + v) != std::string::npos || line.find(" " + k + "=\"" + v + "\"") != std::string::npos;
}

std::string everything(const Process& p) { return p.out() + p.err(); }

// A 12-word phrase whose words are not in the list, and a phrase of the list
// with a BIP-44 path: secrets that must never be shown.
constexpr const char* kUnknownWords =
    "vorpal tumtum frumious bandersnatch jubjub mimsy borogove outgrabe slithy tove gyre wabe";
constexpr const char* kPhrase = "bottom drive obey lake curtain smoke basket hold race lonely fit walk";

struct FatalCase {
  const char* name;
  const Flavour* flavour;
  // The world's fault set before the gateway starts; empty for none.
  const char* fault;
  // Given the node's WebSocket URL, the gateway's launch.
  std::function<Launch(const Flavour&, const std::string&)> launch;
  const char* error;      // the "Error: " line's text
  const char* cause;      // a text that the "Caused by:" lines hold
  const char* secret;     // what must not appear in the output; empty: the signer URI
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

Launch with_flavour(const Flavour& f, const std::string& ws_url) {
  return chain_launch(f.name, ws_url, f.signer_uri);
}

Launch with_option(const Flavour& f, const std::string& ws_url, std::vector<std::string> option) {
  Launch l = with_flavour(f, ws_url);
  l.args.insert(l.args.end(), option.begin(), option.end());
  return l;
}

class FatalCauseTest : public ::testing::TestWithParam<FatalCase> {};

// The "Error: " line stays as it was and its cause follows, and no ERROR
// line repeats it; nothing shows the signer URI.
TEST_P(FatalCauseTest, SaysWhyAndShowsNoSecret) {
  const FatalCase& c = GetParam();
  FakeNode node(example_world(c.flavour->name));
  ASSERT_TRUE(node.ok());
  if (*c.fault) node.control("POST", "/control/faults", c.fault);
  Sandbox sandbox;
  Launch launch = c.launch(*c.flavour, node.ws_url());
  std::string secret = c.secret;
  for (const auto& [key, value] : launch.env) {
    if (key == "VORN_SIGNER_URI" && value && secret.empty()) secret = *value;
  }
  auto p = sandbox.start(std::move(launch));
  ASSERT_TRUE(p);
  // A silent or refusing node is tried again for 20 s. Then the process
  // ends as any other.
  const ExitResult r = p->wait_exit(30s + kWait);
  EXPECT_TRUE(r.exited && r.code == 1) << describe(r) << "\n" << p->out();
  std::string error = c.error;
  if (const auto at = error.find("{node}"); at != std::string::npos) error.replace(at, 6, node.ws_url());
  if (const auto at = error.find("{http}"); at != std::string::npos) error.replace(at, 6, "http" + node.ws_url().substr(2));
  const std::string err = p->err();
  EXPECT_TRUE(err.starts_with("Error: " + error + "\n\nCaused by:\n")) << err;
  const std::size_t caused = err.find("\nCaused by:\n");
  EXPECT_NE(err.find(c.cause, caused == std::string::npos ? 0 : caused), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
  // Printed once; the log does not report it as well.
  EXPECT_TRUE(p->lines_with(" ERROR ").empty()) << p->out();
  ASSERT_FALSE(secret.empty());
  EXPECT_EQ(everything(*p).find(secret), std::string::npos) << everything(*p);
}

const std::string kDeadSpecUrl = "http://127.0.0.1:1/spec.json";

INSTANTIATE_TEST_SUITE_P(
    E2e, FatalCauseTest,
    ::testing::Values(
        FatalCase{"ConnectionRefused", &kNative, "",
                  [](const Flavour& f, const std::string&) { return with_flavour(f, "ws://127.0.0.1:1"); },
                  "chain read failed: connect native websocket client to ws://127.0.0.1:1", "Connection refused", ""},
        FatalCase{"ASilentNode", &kFrontier, R"({"latency_ms": 600000})", with_flavour,
                  "chain read failed: connect frontier websocket client to {node}",
                  "the connection answers no request: no answer came on it for ", ""},
        FatalCase{"TruncatedMetadata", &kNative, R"({"metadata": {"mode": "truncated"}})", with_flavour,
                  "chain read failed: connect native websocket client to {node}", "decode runtime metadata", ""},
        FatalCase{"MetadataOfAnotherVersion", &kFrontier, R"({"metadata": {"mode": "version"}})", with_flavour,
                  "chain read failed: connect frontier websocket client to {node}", "version 13", ""},
        FatalCase{"AnHttpUrl", &kNative, "",
                  [](const Flavour& f, const std::string& ws) {
                    return with_flavour(f, "http://" + ws.substr(std::string_view("ws://").size()));
                  },
                  "chain read failed: connect native websocket client to {http}",
                  "websocket url must start with ws:// or wss://", ""},
        FatalCase{"WordsNotInTheList", &kNative, "",
                  [](const Flavour& f, const std::string& ws) { return chain_launch(f.name, ws, kUnknownWords); },
                  "chain read failed: build sr25519 signer from the signer URI",
                  "mnemonic has a word outside the English word list", ""},
        FatalCase{"AFrontierBip44Path", &kFrontier, "",
                  [](const Flavour& f, const std::string& ws) {
                    return chain_launch(f.name, ws, std::string(kPhrase) + "/m/44'/60'/0'/0/0");
                  },
                  "chain read failed: build frontier signer from the signer URI", "derivation paths are not supported",
                  "obey lake"},
        FatalCase{"AMissingSpecificationFile", &kFrontier, "",
                  [](const Flavour& f, const std::string& ws) {
                    return with_option(f, ws, {"--chain-spec-path", "/missing.json"});
                  },
                  "chain read failed: read chain spec /missing.json", "No such file or directory", ""},
        FatalCase{"AnUnreachableSpecificationUrl", &kNative, "",
                  [](const Flavour& f, const std::string& ws) {
                    return with_option(f, ws, {"--chain-spec-url", kDeadSpecUrl});
                  },
                  "chain read failed: download chain spec http://127.0.0.1:1/spec.json", "onnect", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The answer keeps its text (the failed step alone); the log says that
// the node is unreachable, once for a run of such failures, and shows no
// secret.
TEST(E2eCauses, ANodeStoppedWhileServingIsNamedInTheLog) {
  for (const Flavour* f : {&kNative, &kFrontier}) {
    SCOPED_TRACE(f->name);
    FakeNode node(example_world(f->name));
    ASSERT_TRUE(node.ok());
    Sandbox sandbox;
    Launch launch = with_flavour(*f, node.ws_url());
    auto p = sandbox.start(std::move(launch));
    ASSERT_TRUE(p);
    const std::uint16_t port = p->wait_for_listen_port();
    ASSERT_NE(port, 0) << p->out() << p->err();
    node.process().signal(SIGKILL);
    (void)node.process().wait_exit();
    std::set<std::string> steps;
    for (int i = 0; i < 5; ++i) {
      HttpClient c("127.0.0.1", port);
      auto r = c.get("/v1/agents/7");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 502);
      const json::Value body = parse_or_fail(r->body);
      EXPECT_EQ(member_text(body, "code"), "CHAIN_READ_FAILED") << r->body;
      EXPECT_EQ(body.as_object().size(), 2u) << r->body;
      const std::string message = member_text(body, "message");
      EXPECT_TRUE(message.starts_with("chain read failed: ")) << r->body;
      // The answer names the step, then the one cause below it that is the
      // link's, and no other.
      const std::size_t link = message.find(": the node at " + node.ws_url() + " is unreachable: ");
      ASSERT_NE(link, std::string::npos) << r->body;
      const std::string step = message.substr(0, link);
      EXPECT_EQ(step.find(": ", std::string_view("chain read failed: ").size()), std::string::npos) << r->body;
      steps.insert(step);
    }
    std::size_t unreachable = 0;
    for (const std::string& line : p->lines_with(" WARN vorn_standalone_api::upstream::chain: chain read failed: ")) {
      const std::string text = line.substr(line.find("chain read failed: "));
      bool of_an_answer = false;
      for (const std::string& step : steps) of_an_answer = of_an_answer || text.starts_with(step + ": ");
      EXPECT_TRUE(of_an_answer) << line;
      if (line.find(" is unreachable: ") != std::string::npos) ++unreachable;
    }
    EXPECT_EQ(unreachable, 1u) << p->out();
    EXPECT_EQ(everything(*p).find(f->signer_uri), std::string::npos);
  }
}

// ------------------------------------------------------------ the connected line and the flavour

struct FlavourCase {
  const char* name;
  const Flavour* node;
  const char* mode;         // --runtime-mode
  const Flavour* signer;    // whose signer URI
  const char* in_force;     // the flavour the gateway runs as
  const char* error;        // the "Error: " line's text; empty: none
};

void PrintTo(const FlavourCase& c, std::ostream* os) { *os << c.name; }

class FlavourLineTest : public ::testing::TestWithParam<FlavourCase> {};

// One line once connected says where, as what and with whom; a mode that
// does not fit the node's accounts ends start-up with its error before
// anything else is read through it, printed and not logged.
TEST_P(FlavourLineTest, TheConnectedLineAndAWrongFlavour) {
  const FlavourCase& c = GetParam();
  FakeNode node(example_world(c.node->name));
  ASSERT_TRUE(node.ok());
  const json::Value state = node.control("GET", "/control/state");
  Sandbox sandbox;
  auto p = sandbox.start(chain_launch(c.mode, node.ws_url(), c.signer->signer_uri));
  ASSERT_TRUE(p);
  // A gateway of the wrong flavour ends at start-up: the wait ends with its output.
  (void)p->wait_for_line("standalone.listen");
  p->signal(SIGINT);
  const ExitResult r = p->wait_exit();
  EXPECT_TRUE(p->lines_with(" ERROR ").empty()) << p->out();
  if (*c.error) {
    EXPECT_TRUE(r.exited && r.code == 1) << describe(r) << "\n" << p->out();
    EXPECT_EQ(p->err(), std::string("Error: ") + c.error + "\n");
    EXPECT_TRUE(p->lines_with(c.error).empty()) << p->out();
    EXPECT_TRUE(p->lines_with("standalone.agent_id.").empty()) << p->out();
    EXPECT_TRUE(p->lines_with("standalone.listen").empty()) << p->out();
    return;
  }
  const auto connected = p->lines_with(" INFO vorn_standalone_api: connected to " + node.ws_url());
  ASSERT_EQ(connected.size(), 1u) << p->out();
  const std::string& line = connected[0];
  EXPECT_NE(line.find(std::string("connected to ") + node.ws_url() + " as the " + c.in_force + " runtime"),
            std::string::npos)
      << line;
  EXPECT_TRUE(has_field(line, "node", node.ws_url())) << line;
  EXPECT_TRUE(has_field(line, "runtime_mode", c.mode)) << line;
  EXPECT_TRUE(has_field(line, "flavour", c.in_force)) << line;
  EXPECT_TRUE(has_field(line, "chain", std::string("Fake Game Chain (") + c.node->name + ")")) << line;
  EXPECT_TRUE(has_field(line, "genesis_hash", member_text(state, "genesis_hash"))) << line;
  EXPECT_TRUE(has_field(line, "spec_version", text_at(state, {"spec_version"}))) << line;
  const std::string signer = c.node == &kNative ? "5GrwvaEF5zXb26Fz9rcQpDWS57CtERHpNehXCPcNoHGKutQY" : c.node->evm_address;
  EXPECT_TRUE(has_field(line, "signer", signer)) << line;
  const std::string ns = std::string("vorn-local:") + c.signer->evm_address + ":mirk-world-box";
  EXPECT_TRUE(has_field(line, "memory_file", (sandbox.memory_dir() / (hex_of(ns) + ".jsonl")).string())) << line;
  EXPECT_TRUE(has_field(line, "settings_file", sandbox.settings_file().string() + " (none there)")) << line;
  EXPECT_EQ(line.find(c.signer->signer_uri), std::string::npos) << line;
  // The waits before it were announced.
  EXPECT_EQ(p->lines_with(" INFO vorn_standalone_api::upstream::chain: waiting up to 20 s for a first finalized block from " +
                          node.ws_url())
                .size(),
            1u)
      << p->out();
}

INSTANTIATE_TEST_SUITE_P(
    E2e, FlavourLineTest,
    ::testing::Values(
        FlavourCase{"NativeNode", &kNative, "native", &kNative, "native", ""},
        FlavourCase{"FrontierNode", &kFrontier, "frontier", &kFrontier, "frontier", ""},
        FlavourCase{"NativeNodeAutoWithoutSpecification", &kNative, "auto", &kNative, "native", ""},
        FlavourCase{"FrontierModeOnANativeNode", &kNative, "frontier", &kFrontier, "frontier",
                    "the node speaks the native runtime (32-byte accounts) but --runtime-mode frontier is in force; "
                    "start with --runtime-mode native"},
        FlavourCase{"NativeModeOnAFrontierNode", &kFrontier, "native", &kNative, "native",
                    "the node speaks the frontier runtime (20-byte accounts) but --runtime-mode native is in force; "
                    "start with --runtime-mode frontier"},
        FlavourCase{"AutoChoosesNativeOnAFrontierNode", &kFrontier, "auto", &kNative, "native",
                    "the node speaks the frontier runtime (20-byte accounts) but --runtime-mode auto chose native; "
                    "start with --runtime-mode frontier"}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ the signer before the specification

struct OrderCase {
  const char* name;
  const char* mode;
  const char* signer_uri;
  const char* error;  // the "Error: " line's text
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class SignerOrderTest : public ::testing::TestWithParam<OrderCase> {};

// With a specification that cannot be read: a signer URI the frontier rules
// refuse is reported first when the mode is frontier; the native flavour's
// signer is judged after the specification, which says the flavour.
TEST_P(SignerOrderTest, WhichFailureIsReported) {
  const OrderCase& c = GetParam();
  Sandbox sandbox;
  Launch launch = chain_launch(c.mode, "ws://127.0.0.1:1", c.signer_uri);
  launch.args.insert(launch.args.end(), {"--chain-spec-path", (sandbox.root() / "missing.json").string()});
  auto p = sandbox.start(std::move(launch));
  ASSERT_TRUE(p);
  const ExitResult r = p->wait_exit();
  EXPECT_TRUE(r.exited && r.code == 1) << describe(r);
  std::string error = c.error;
  if (const auto at = error.find("{spec}"); at != std::string::npos) {
    error.replace(at, 6, (sandbox.root() / "missing.json").string());
  }
  EXPECT_TRUE(p->err().starts_with("Error: " + error + "\n")) << p->err();
  EXPECT_EQ(everything(*p).find(c.signer_uri), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    E2e, SignerOrderTest,
    ::testing::Values(
        OrderCase{"FrontierSoftJunction", "frontier", "//Ilo/soft",
                  "chain read failed: build frontier signer from the signer URI"},
        OrderCase{"FrontierBadSyntax", "frontier", "//Ilo/", "chain read failed: parse frontier secret uri"},
        OrderCase{"NativeBadSyntax", "native", "//Ilo/", "chain read failed: read chain spec {spec}"},
        OrderCase{"FrontierGoodSigner", "frontier", "//Ilo", "chain read failed: read chain spec {spec}"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::e2e
