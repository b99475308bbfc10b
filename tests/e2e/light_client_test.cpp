// The gateway binary on the light-client backend, offline, with a real public
// chain specification: what the bridge receives and dials, how start-up ends
// without a specification, without peers or with its bridge killed, and that
// no Node.js process outlives the gateway.

#include <gtest/gtest.h>
#include <signal.h>

#include "chain/chain_spec.hpp"
#include "harness.hpp"
#include "settings/mainnet_defaults.hpp"
#include "support/eventually.hpp"
#include "support/known_chains.hpp"

namespace vorn::e2e {
namespace {

using testing::eventually;

// Each test writes a specification into a sandbox, starts the real binary on it and judges it from
// outside, by its log lines, exact standard error, exit code and the life of its bridge process.
// The bridge's pid is read from the log before anything is killed or waited for, since it is the
// only handle on that process. Boot nodes are loopback ports with no chain behind them, so no
// finalized block arrives and start-up can end only by an error or a signal. The sandbox must
// outlive the process, as the specification file lies in its root.
Launch light_launch(const Sandbox& sandbox, std::string_view spec, const std::vector<std::string>& boot) {
  const fs::path path = sandbox.root() / "spec.json";
  write_file(path, spec);
  std::string list;
  for (const std::string& b : boot) list += (list.empty() ? "" : ",") + b;
  Launch l{.args = {"--chain-backend", "light", "--chain-spec-path", path.string(), "--bind", "127.0.0.1:0"},
           .env = {{"VORN_SIGNER_URI", std::string("//Morva")}}};
  // With no boot nodes the option is left out altogether, not passed with an empty value.
  if (!list.empty()) l.args.insert(l.args.end(), {"--bootnodes", list});
  return l;
}

// The bridge's pid from the gateway's "light client started" line.
std::optional<pid_t> bridge_pid(Process& p, Millis wait = kWait) {
  auto line = p.wait_for_line("light client started", wait);
  if (!line) return std::nullopt;
  const std::size_t at = line->find("pid=");
  if (at == std::string::npos) return std::nullopt;
  // Skips the four characters of "pid=" and reads up to the first non-digit: "pid=4321
  // chain_spec_bytes=..." gives 4321.
  return static_cast<pid_t>(std::stol(line->substr(at + 4)));
}

bool gone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the pid exists. An ended process that is not
  // yet reaped still counts as existing, hence the polling.
  return eventually([pid] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(30), Millis(20));
}

std::string paseo() {
  std::string spec = testing::known_chain_spec("paseo");
  // An EXPECT, as the function returns a value; callers stop on the empty string themselves.
  EXPECT_FALSE(spec.empty()) << "scripts/setup installs tests/peers/known-chains";
  return spec;
}

TEST(E2eLightClient, AMissingOrNonObjectSpecificationEndsStartUpBeforeAnyBridge) {
  // Without `spec` the launch names neither a backend nor a specification, and `boot` is not used.
  struct Case {
    const char* what;
    std::optional<std::string> spec;
    std::vector<std::string> boot;
    std::string error;
  };
  std::vector<Case> cases = {
      {"a specification that is not an object, with boot nodes", "[1]", {testing::loopback_boot_node(9)},
       "Error: chain read failed: set light-client boot nodes: the chain specification is not a JSON object\n"},
  };
  // A build that carries the main network's specification starts from it instead.
  if (!settings::embedded_mainnet_defaults().chain_spec) {
    cases.push_back({"no specification", std::nullopt, {},
                     "Error: chain read failed: the light-client connection needs a chain specification: set "
                     "VORN_CHAIN_SPEC_PATH or VORN_CHAIN_SPEC_URL, or build with VORN_EMBED_MAINNET_DEFAULTS\n"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox sandbox;
    Launch l = c.spec ? light_launch(sandbox, *c.spec, c.boot)
                      : Launch{.args = {"--bind", "127.0.0.1:0"},
                               .env = {{"VORN_SIGNER_URI", std::string("//Morva")}}};
    auto p = sandbox.start(std::move(l));
    ASSERT_TRUE(p);
    // Waits for the exit before standard error is compared, as the text must be complete: the one
    // error line and nothing else.
    const ExitResult r = p->wait_exit();
    EXPECT_TRUE(r.exited && r.code == 1) << describe(r);
    EXPECT_EQ(p->err(), c.error);
    EXPECT_TRUE(p->lines_with("light client started").empty());
  }
}

TEST(E2eLightClient, TheBridgeGetsTheRewrittenSpecificationDialsTheBootNodeAndItsDeathEndsStartUp) {
  const std::string spec = paseo();
  ASSERT_FALSE(spec.empty());
  // Two boot nodes with different jobs: the held port tells whether it was dialed, the refusing
  // one makes the list longer than one entry.
  testing::HeldPort held;
  const RefusingPort refusing;
  const std::vector<std::string> boot = {testing::loopback_boot_node(held.port()),
                                         testing::loopback_boot_node(refusing.port())};
  // The same rewrite done in the test; its size and hash must be those the gateway logs.
  const std::string expected = chain::set_spec_boot_nodes(spec, boot).value();
  Sandbox sandbox;
  auto p = sandbox.start(light_launch(sandbox, spec, boot));
  ASSERT_TRUE(p);
  auto pid = bridge_pid(*p);
  ASSERT_TRUE(pid) << p->out() << p->err();
  // Compact, with the configured list alone: the bytes the bridge handed smoldot.
  const std::string started = p->lines_with("light client started").at(0);
  // Cuts off the time and target before "pid=", then compares the rest to the end of the line, so
  // an added or missing field fails too.
  EXPECT_EQ(started.substr(started.find("pid=")),
            "pid=" + std::to_string(*pid) + " chain_spec_bytes=" + std::to_string(expected.size()) +
                " chain_spec_sha256=" + testing::sha256_hex(expected) + " boot_nodes=2");
  // Must come before the kill, since a dead bridge dials nothing.
  EXPECT_TRUE(held.dialed_within(std::chrono::seconds(30)));

  // SIGKILL cannot be caught, so the bridge has no chance to report its end; the gateway has to
  // notice it and names signal 9 in its error.
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  const ExitResult r = p->wait_exit();
  EXPECT_TRUE(r.exited && r.code == 1) << describe(r);
  EXPECT_EQ(p->err(), "Error: chain read failed: the light-client bridge ended during start-up (killed by signal 9)\n");
  EXPECT_TRUE(p->lines_with("vorn_standalone_api::light_client").size() >= 2) << p->out();
}

TEST(E2eLightClient, NoNodeProcessOutlivesTheGateway) {
  const std::string spec = paseo();
  ASSERT_FALSE(spec.empty());
  // SIGINT and SIGTERM leave the gateway a chance to stop its bridge. SIGKILL runs no handler or
  // destructor, so there the bridge must end without the gateway's help.
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    Sandbox sandbox;
    const RefusingPort refusing;
    auto p = sandbox.start(light_launch(sandbox, spec, {testing::loopback_boot_node(refusing.port())}));
    ASSERT_TRUE(p);
    auto pid = bridge_pid(*p);
    ASSERT_TRUE(pid) << p->out() << p->err();
    p->signal(sig);
    // The exit status is not checked, as only the bridge's end matters here.
    p->wait_exit();
    EXPECT_TRUE(gone(*pid));
  }
}

// Slow by nature: the light-client road waits 120 s for a finalized block.
TEST(E2eLightClient, SlowWithoutPeersStartUpEndsAfterTheLightClientBoundAndTheBridgeIsGone) {
  const std::string spec = paseo();
  ASSERT_FALSE(spec.empty());
  Sandbox sandbox;
  const RefusingPort refusing;
  // Taken before the launch, so the measured time includes the whole wait and cannot come out
  // shorter than it.
  const auto start = std::chrono::steady_clock::now();
  auto p = sandbox.start(light_launch(sandbox, spec, {testing::loopback_boot_node(refusing.port())}));
  ASSERT_TRUE(p);
  auto pid = bridge_pid(*p);
  ASSERT_TRUE(pid) << p->out() << p->err();
  // Leaves 60 s beyond the 120 s bound for starting and stopping.
  const ExitResult r = p->wait_exit(Millis(180'000));
  EXPECT_TRUE(r.exited && r.code == 1) << describe(r);
  EXPECT_EQ(p->err(), "Error: chain read failed: wait for first finalized block\n");
  // An earlier end would mean that start-up failed for another reason than the bound.
  EXPECT_GE(std::chrono::steady_clock::now() - start, Millis(120'000));
  EXPECT_TRUE(gone(*pid));
}

}  // namespace
}  // namespace vorn::e2e
