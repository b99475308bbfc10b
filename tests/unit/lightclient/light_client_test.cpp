// The light client through its bridge: a real public chain specification
// started offline, what the bridge received and answers, how a start fails,
// the child process's pipes and end, and restarts once serving.

#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "chain/chain_spec.hpp"
#include "chain/connection.hpp"
#include "chain/light_client.hpp"
#include "platform/json/reader.hpp"
#include "platform/rpc/client.hpp"
#include "platform/rpc/light_client.hpp"
#include "support/eventually.hpp"
#include "support/known_chains.hpp"

namespace vorn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;

// An io_context run by one thread for the whole test.
class Runtime {
 public:
  // The work guard keeps run() from returning while no task is queued. The thread member is
  // declared last, so the context and guard it depends on exist before it starts.
  Runtime() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Runtime() {
    // Dropping the guard alone would still let run() wait for unfinished operations; stop() makes
    // it return regardless. The join must come before the members are destroyed, because the
    // thread uses io_ until then.
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the calling thread until the coroutine finishes and rethrows what it throws. It must
    // not be called from the runtime's own thread, which would then wait for work only it can do.
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Signal 0 delivers nothing and only asks whether the process exists. A child that has exited but
// was not yet waited for still exists, so true means it has also been reaped.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0; }

// Reads the genesis state root as raw bytes. The first two characters are dropped and each
// following pair of digits makes one byte, so "0x1f..." gives out[0] = 31. A specification without
// the string fails the test and yields zeros.
std::array<unsigned char, 32> state_root_of(const json::Value& spec) {
  std::array<unsigned char, 32> out{};
  const json::Value* g = spec.find("genesis");
  const json::Value* root = g != nullptr ? g->find("stateRootHash") : nullptr;
  EXPECT_TRUE(root != nullptr && root->is_string());
  if (root == nullptr || !root->is_string()) return out;
  std::string_view hex = root->as_string();
  hex.remove_prefix(2);
  for (std::size_t i = 0; i < 32; ++i) out[i] = static_cast<unsigned char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

rpc::ChildCommand bridge() {
  auto found = rpc::find_light_client_bridge();
  EXPECT_TRUE(found) << found.error().chain();
  return found ? *found : rpc::ChildCommand{};
}

// Runs the script as the argument of sh -c. Scripts that end in "exec sleep 30" replace the shell
// with sleep, so the child's pid is the sleeping process itself and a signal to it leaves no
// second process behind.
rpc::ChildCommand shell(std::string script) { return {"/bin/sh", {"-c", std::move(script)}, {}}; }

// The known chain with its boot nodes set to `boot`.
std::string paseo_with(const std::vector<std::string>& boot) {
  const std::string spec = testing::known_chain_spec("paseo");
  EXPECT_FALSE(spec.empty()) << "scripts/setup installs tests/peers/known-chains";
  // A rewrite that fails becomes an empty text, which the caller asserts against before using it.
  return chain::set_spec_boot_nodes(spec, boot).value_or("");
}

TEST(LightClient, StartsAKnownChainOfflineAnswersItsNameAndGenesisAndDialsTheBootNode) {
  const std::string original = testing::known_chain_spec("paseo");
  ASSERT_FALSE(original.empty()) << "scripts/setup installs tests/peers/known-chains";
  auto spec = json::parse(original);
  ASSERT_TRUE(spec);
  // The port is held by the test itself, so the only boot node the light client knows is on this
  // machine and a dial to it can be observed.
  testing::HeldPort held;
  ASSERT_NE(held.port(), 0);
  const std::vector<std::string> boot = {testing::loopback_boot_node(held.port())};
  const std::string text = chain::set_spec_boot_nodes(original, boot).value();

  Runtime rt;
  auto lc = rt.run(rpc::LightClient::start(bridge(), text));
  ASSERT_TRUE(lc) << lc.error().chain();
  // The bridge handed smoldot exactly the rewritten text.
  EXPECT_EQ((*lc)->started().chain_spec_bytes, text.size());
  // Size and hash are what the bridge reports having received, so a change to the text on its way
  // through the pipe would show here.
  EXPECT_EQ((*lc)->started().chain_spec_sha256, testing::sha256_hex(text));
  EXPECT_EQ((*lc)->started().boot_nodes, boot);

  auto client = std::make_shared<rpc::Client>((*lc)->transport(), rpc::ClientOptions{.request_timeout = 20s});
  auto ask = [&](const char* method) {
    // The client and the method name are passed as parameters, which the coroutine frame copies,
    // so the coroutine does not lean on captured references.
    return rt.run([](std::shared_ptr<rpc::Client> c, std::string m) -> asio::awaitable<std::expected<json::Value, Error>> {
      co_return co_await c->request(m, json::array());
    }(client, method));
  };
  auto name = ask("chainSpec_v1_chainName");
  ASSERT_TRUE(name) << name.error().chain();
  // The expected name comes from the specification before its boot nodes were replaced, which also
  // shows that the rewrite left the name alone.
  EXPECT_EQ(name->as_string(), spec->find("name")->as_string());
  auto genesis = ask("chainSpec_v1_genesisHash");
  ASSERT_TRUE(genesis) << genesis.error().chain();
  // The expected hash is computed from the state root in the specification, so the answer is
  // checked against an independent calculation.
  EXPECT_EQ(genesis->as_string(), testing::genesis_hash_hex(state_root_of(*spec)));
  // Never reaches smoldot, whose queue it would hold up.
  for (const char* refused : {"system_health", "transaction_v1_broadcast"}) {
    auto r = ask(refused);
    ASSERT_FALSE(r) << refused;
    EXPECT_NE(r.error().message().find("is not passed to the light client"), std::string::npos) << r.error().message();
  }
  EXPECT_TRUE(held.dialed_within(30s));

  // Taken while the child runs, because it is needed after the end to check that the process has
  // gone.
  const pid_t pid = (*lc)->pid();
  (*lc)->stop();
  // stop() only asks for the end; the exit is recorded later, hence the polling before ended() is
  // dereferenced.
  EXPECT_TRUE(eventually([&] { return (*lc)->ended().has_value(); }, 30s, 20ms));
  EXPECT_EQ((*lc)->ended()->describe(), "exit status 0");  // it removed the chain and ended by itself
  EXPECT_TRUE(gone(pid));
  // The channel's end reaches the client on its own strand, a moment later.
  EXPECT_TRUE(eventually([&] { return !client->connected(); }, 10s, 20ms));
}

// Each row pairs a child that misbehaves in one way with a piece of the message the start must
// return. The scripts with "read l" take in a line before they answer. The last row uses the real
// bridge, so it gets 30 s instead of 300 ms, and only the "add chain: " prefix is compared,
// leaving the wording of the refusal open.
TEST(LightClient, AStartThatFailsNamesItsCause) {
  struct Case {
    const char* what;
    rpc::ChildCommand command;
    std::string spec;
    std::string expected;
    std::chrono::milliseconds timeout = 300ms;
  };
  const Case cases[] = {
      {"not executable", {"/nonexistent/node", {}, {}}, "{}", "cannot execute /nonexistent/node"},
      {"ends at once", shell("exit 3"), "{}", "the light-client bridge ended (exit status 3)"},
      {"answers something else", shell("read l; echo hello; exec sleep 30"), "{}",
       "the light-client bridge answered an unexpected first line"},
      {"refuses the chain", shell(R"(read l; echo '{"bridge":"error","message":"add chain: no"}'; exec sleep 30)"), "{}",
       "add chain: no"},
      {"stays silent", shell("exec sleep 30"), "{}", "the light client did not add the chain within 300 ms"},
      {"smoldot refuses a specification", bridge(), R"({"name":"x"})", "add chain: ", 30s},
  };
  Runtime rt;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rpc::LightClientOptions options;
    // The silent child's expected message contains "300 ms", so changing the default timeout in
    // Case means changing that text too.
    options.start_timeout = c.timeout;
    auto lc = rt.run(rpc::LightClient::start(c.command, c.spec, options));
    ASSERT_FALSE(lc);
    EXPECT_NE(lc.error().message().find(c.expected), std::string::npos) << lc.error().message();
  }
}

TEST(ChildProcess, CarriesLinesBothWaysBoundsThemAndEndsTheChildWithItself) {
  Runtime rt;
  // The callbacks fill this on the runtime's thread while the test thread polls it, so each access
  // takes the mutex. It is shared by pointer because the callbacks hold their own reference and
  // may outlive the block that made it.
  struct Seen {
    std::mutex m;
    std::vector<std::string> out, err;
    std::optional<rpc::ChildExit> exit;
  };
  auto start = [&](rpc::ChildCommand cmd, rpc::ChildOptions options, std::shared_ptr<Seen> seen) {
    auto child = rpc::ChildProcess::spawn(rt.executor(), cmd, options);
    EXPECT_TRUE(child) << child.error().chain();
    (*child)->start([seen](std::string l) { std::lock_guard g(seen->m); seen->out.push_back(l); },
                    [seen](std::string l) { std::lock_guard g(seen->m); seen->err.push_back(l); },
                    [seen](rpc::ChildExit x) { std::lock_guard g(seen->m); seen->exit = x; });
    return *child;
  };
  // The plain auto return type hands back a copy, so the caller never holds a reference into the
  // vectors once the lock is released.
  auto locked = [](Seen& s, auto f) {
    std::lock_guard g(s.m);
    return f(s);
  };

  {
    // A child that ignores its closed input is ended with the object.
    auto seen = std::make_shared<Seen>();
    // The script reads one line, answers on both streams and then becomes sleep, which does not
    // look at its input. Closing the pipe therefore cannot end it; only a signal can.
    auto child = start(shell(R"(read a; echo "got $a"; echo "to stderr" >&2; exec sleep 30)"), {}, seen);
    child->write_line("hi");
    EXPECT_TRUE(eventually([&] { return locked(*seen, [](Seen& s) { return !s.out.empty() && !s.err.empty(); }); },
                           10s, 10ms));
    EXPECT_EQ(locked(*seen, [](Seen& s) { return s.out; }), std::vector<std::string>{"got hi"});
    EXPECT_EQ(locked(*seen, [](Seen& s) { return s.err; }), std::vector<std::string>{"to stderr"});
    const pid_t pid = child->pid();
    // No polling follows: dropping this reference must kill and reap the child before reset()
    // returns, or the next check would still find the pid.
    child.reset();
    EXPECT_TRUE(gone(pid));
  }
  {
    // A line past the bound ends the child instead of growing the buffer.
    auto seen = std::make_shared<Seen>();
    rpc::ChildOptions options;
    // The script writes 5000 characters with no newline, far past this bound of 100. The child is
    // killed while it would still be sleeping, and the unfinished line is never delivered.
    options.max_line = 100;
    auto child = start(shell("head -c 5000 /dev/zero | tr '\\0' x; exec sleep 30"), options, seen);
    EXPECT_TRUE(eventually([&] { return locked(*seen, [](Seen& s) { return s.exit.has_value(); }); }, 10s, 10ms));
    EXPECT_EQ(locked(*seen, [](Seen& s) { return s.exit->describe(); }), "killed by signal 9");
    EXPECT_TRUE(locked(*seen, [](Seen& s) { return s.out.empty(); }));
  }
  {
    auto seen = std::make_shared<Seen>();
    auto child = start(shell("exit 7"), {}, seen);
    EXPECT_TRUE(eventually([&] { return locked(*seen, [](Seen& s) { return s.exit.has_value(); }); }, 10s, 10ms));
    EXPECT_EQ(locked(*seen, [](Seen& s) { return s.exit->describe(); }), "exit status 7");
  }
}

// Follows one light client through its phases: before serving, a dead bridge is final and
// reconnect() refuses; after set_serving(), each reconnect() starts a new bridge and counts it;
// after stop(), reconnect() refuses again with a different message.
TEST(EmbeddedLightClient, ABridgeThatEndsIsAFailureBeforeServingAndIsStartedAgainOnceServing) {
  testing::HeldPort held;
  const std::string spec = paseo_with({testing::loopback_boot_node(held.port())});
  ASSERT_FALSE(spec.empty());
  Runtime rt;
  chain::LightClientRestart policy;
  // Keeps the pause before a restart short so that the two rounds below do not slow the test.
  policy.first_pause = 10ms;
  auto started = rt.run(chain::EmbeddedLightClient::start(spec, bridge(), {}, policy));
  ASSERT_TRUE(started) << started.error().chain();
  auto light = *started;
  auto first = std::make_shared<rpc::Client>(light->take_transport(), rpc::ClientOptions{.request_timeout = 60s});

  // Without peers this waits; the bridge's end fails it at once.
  auto pending = asio::co_spawn(
      rt.executor(),
      [](std::shared_ptr<rpc::Client> c) -> asio::awaitable<std::expected<json::Value, Error>> {
        // The client arrives as a parameter, not a capture: the lambda object dies at the end of
        // this statement while the coroutine goes on running, and only parameters are kept in its
        // frame.
        co_return co_await c->request("chain_getFinalizedHead", json::array());
      }(first),
      asio::use_future);
  const pid_t first_pid = light->pid();
  ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
  // The client's own timeout is 60 s, so an answer within 20 s must come from the closed
  // connection and not from the request expiring.
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto failed = pending.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "JSON-RPC connection closed");
  EXPECT_TRUE(eventually([&] { return light->ended_before_serving().has_value(); }, 10s, 10ms));
  EXPECT_EQ(light->ended_before_serving()->describe(), "killed by signal 9");
  // reconnect() returns a callable, and calling that gives the awaitable; hence the two pairs of
  // parentheses.
  auto refused = rt.run(light->reconnect()());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the light-client bridge ended during start-up");

  // The bridge killed above is still the current one, so the first round starts from a dead child
  // with no further kill.
  light->set_serving();
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto transport = rt.run(light->reconnect()());
    ASSERT_TRUE(transport) << transport.error().chain();
    EXPECT_EQ(light->restarts(), round);
    auto again = std::make_shared<rpc::Client>(std::move(*transport));
    auto name = rt.run([](std::shared_ptr<rpc::Client> c) -> asio::awaitable<std::expected<json::Value, Error>> {
      co_return co_await c->request("chainSpec_v1_chainName", json::array());
    }(again));
    ASSERT_TRUE(name) << name.error().chain();
    EXPECT_EQ(name->as_string(), "Paseo Testnet");
    // Only the first round ends with a kill. The second bridge stays alive so that stop() below
    // has a running process to end.
    if (round == 1) ::kill(light->pid(), SIGKILL);
  }

  const pid_t last = light->pid();
  EXPECT_NE(last, first_pid);
  light->stop();
  auto stopped = rt.run(light->reconnect()());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "the light client was stopped");
  EXPECT_TRUE(eventually([&] { return gone(last); }, 10s, 20ms));
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// The address must close with /p2p/ and a non-empty id. The false rows drop the part altogether,
// leave the id empty, or put /ws after it; the transport before it may be plain TCP or secure
// WebSocket.
TEST(EmbeddedLightClient, DialsOnlyBootNodesEndingInAPeerId) {
  const std::pair<const char*, bool> cases[] = {
      {"/ip4/127.0.0.1/tcp/30333/p2p/12D3KooWKer94o1REDPtAhjtYR4SdLehnSrN8PEhBnZm5NBoCrMC", true},
      {"/dns/boot.example/tcp/443/wss/p2p/12D3KooWKer94o1REDPtAhjtYR4SdLehnSrN8PEhBnZm5NBoCrMC", true},
      {"/ip4/127.0.0.1/tcp/30333", false},
      {"/ip4/127.0.0.1/tcp/30333/p2p/", false},
      {"/ip4/127.0.0.1/tcp/30333/p2p/12D3KooW/ws", false},
      {"", false},
  };
  for (const auto& [address, dialed] : cases) EXPECT_EQ(chain::dialable_boot_node(address), dialed) << address;
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// The bridge's end can race the first request over it: start-up names the
// end, not the closed channel.
TEST(LightClientConnection, ABridgeThatDiesBeforeItsFirstAnswerEndsStartUpNamingItsEnd) {
  Runtime rt;
  asio::thread_pool pool(1);
  chain::UpstreamConfig config;
  config.chain_spec_text = R"({"name":"x","id":"x","bootNodes":[],"genesis":{}})";
  config.signer_uri = "//Alice";
  config.runtime_mode = settings::RuntimeMode::Native;
  chain::ConnectOptions options;
  options.poll = 20ms;
  options.bridge = shell(R"(read spec; echo '{"bridge":"ready"}'; read request; kill -9 $$)");
  auto made = rt.run(chain::connect_upstream_chain(config, {}, pool, options));
  ASSERT_FALSE(made);
  // The whole chain is compared, so a closed-channel message appearing anywhere among the causes
  // would fail the test.
  EXPECT_EQ(made.error().chain(), "the light-client bridge ended during start-up (killed by signal 9)");
}

}  // namespace
}  // namespace vorn
