// The chain client against a real relay-chain runtime run locally by the
// runtime runner of tests/realchain: the node's real metadata, storage layout
// and events, not our own fake node's idea of them.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "chain/chain_client.hpp"
#include "chain/events.hpp"
#include "chain/signer.hpp"
#include "chain/storage_access.hpp"
#include "chain/submission.hpp"
#include "platform/metadata/codec.hpp"
#include "platform/metadata/storage.hpp"
#include "platform/rpc/websocket.hpp"
#include "support/scratch_dir.hpp"

namespace vorn::chain {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::MatchesRegex;

// Bounds on waits, so that a hung node fails the test instead of hanging CI.
// Generous: a loaded two-core machine running sanitizer builds in parallel.
constexpr auto kStartWait = 180s;
constexpr auto kAnswerWait = 120s;

const fs::path kSourceDir = VORN_SOURCE_DIR;
const fs::path kChainSpec = kSourceDir / ".." / "shared" / "chains" / "kusama-local-testnet.json";
const fs::path kMoonbaseRuntime = kSourceDir / ".." / "shared" / "chains" / "moonbase-runtime-4300.wasm.hex";
const fs::path kRunnerScript =
    kSourceDir / "tests" / "realchain" / "node_modules" / "@acala-network" / "chopsticks" / "chopsticks.cjs";

Bytes hex(std::string_view text) { return from_hex(text).value(); }

const Bytes kAlice = hex("d43593c715fdd31c61141abd04a99fd6822c8558854ccde39a5684e7a56da27d");
const Bytes kBob = hex("8eaf04151687736326c9fea17e25fc5287613693c912909cb226aa4794f26a48");

std::optional<fs::path> find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string tail_of(const fs::path& file, std::size_t max = 4000) {
  std::string all = testing::slurp(file);
  return all.size() > max ? all.substr(all.size() - max) : all;
}

// The runtime runner as a child in its own process group, its output going to
// a file. It dies with the test process even when that one crashes.
class RunnerProcess {
 public:
  // Starts it on a chain specification and waits for its WebSocket port;
  // an error text on failure.
  static std::expected<std::unique_ptr<RunnerProcess>, std::string> start(const fs::path& dir, const fs::path& spec) {
    if (!fs::is_regular_file(kRunnerScript)) {
      return std::unexpected("the runtime runner " + kRunnerScript.string() +
                             " is missing: run scripts/setup to install tests/realchain");
    }
    auto node = find_on_path("node");
    if (!node) return std::unexpected(std::string("node is not on PATH: run scripts/setup"));

    auto p = std::unique_ptr<RunnerProcess>(new RunnerProcess);
    p->log_ = dir / "runner.log";
    std::vector<std::string> args = {node->string(), kRunnerScript.string(), "--genesis", spec.string(),
                                     "--host", "127.0.0.1", "--port", "0", "--build-block-mode", "Instant"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int out = ::open(p->log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) return std::unexpected(std::string("cannot open the runner's log file"));
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (::chdir(dir.c_str()) != 0) ::_exit(127);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out);
    ::close(in);
    if (pid < 0) return std::unexpected(std::string("fork failed"));
    p->pid_ = pid;

    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        p->pid_ = -1;
        return std::unexpected("the runtime runner ended before listening; its output:\n" + tail_of(p->log_));
      }
      if (auto port = p->announced_port()) {
        p->port_ = *port;
        return p;
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::unexpected("the runtime runner did not listen in time; its output:\n" + tail_of(p->log_));
  }

  ~RunnerProcess() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  std::string ws_url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  const fs::path& log() const { return log_; }

 private:
  RunnerProcess() = default;

  // The port of its "RPC listening on ... ws://127.0.0.1:<port>" line.
  std::optional<std::uint16_t> announced_port() const {
    std::ifstream in(log_);
    static constexpr std::string_view kMark = "ws://127.0.0.1:";
    for (std::string line; std::getline(in, line);) {
      if (line.find("listening") == std::string::npos) continue;
      auto at = line.find(kMark);
      if (at == std::string::npos) continue;
      unsigned port = 0;
      for (std::size_t i = at + kMark.size(); i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        port = port * 10 + static_cast<unsigned>(line[i] - '0');
        if (port > 65535) return std::nullopt;
      }
      if (port != 0) return static_cast<std::uint16_t>(port);
    }
    return std::nullopt;
  }

  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  fs::path log_;
};

template <class T>
std::string why(const std::optional<std::expected<T, Error>>& got) {
  if (!got) return "no answer";
  return *got ? "" : got->error().chain();
}

// Runs a program to its end, its output going to `log`; an error text
// unless it exits with status 0 in time.
std::optional<std::string> run_to_end(std::vector<std::string> args, const fs::path& log) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return "cannot open " + log.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  if (pid < 0) return std::string("fork failed");
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return args[1] + " did not end in time";
    }
    std::this_thread::sleep_for(50ms);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return args[1] + " failed; its output:\n" + tail_of(log);
}

// The shared chain files are third-party runtime code kept out of the
// repository: a checkout without them beside it skips these tests.
std::optional<std::string> missing_shared_file(std::string_view what, const fs::path& file) {
  if (fs::is_regular_file(file)) return std::nullopt;
  return std::string(what) + " " + file.string() + " is missing: the shared chain files must sit beside the repository";
}

// The relay-chain runtime of the shared chain files, with its own genesis.
struct KusamaLocal {
  static constexpr RuntimeKind kKind = RuntimeKind::Native;
  static std::optional<std::string> missing() { return missing_shared_file("the chain specification", kChainSpec); }
  static std::expected<fs::path, std::string> prepare(const fs::path&) { return kChainSpec; }
  static json::Value first_block() { return json::object(); }
};

// The Ethereum-style parachain runtime of the shared chain files, which comes
// without a genesis: one is built offline from the runtime's own development
// preset.
struct MoonbaseDev {
  static constexpr RuntimeKind kKind = RuntimeKind::Frontier;
  static std::optional<std::string> missing() { return missing_shared_file("the runtime", kMoonbaseRuntime); }
  static std::expected<fs::path, std::string> prepare(const fs::path& dir) {
    auto node = find_on_path("node");
    if (!node) return std::unexpected(std::string("node is not on PATH: run scripts/setup"));
    const fs::path spec = dir / "moonbase-dev.json";
    if (auto failed = run_to_end({node->string(), (kSourceDir / "tests" / "realchain" / "frontier_genesis.mjs").string(),
                                  kMoonbaseRuntime.string(), spec.string()},
                                 dir / "genesis.log")) {
      return std::unexpected(*failed);
    }
    return spec;
  }
  // The runtime's randomness inherent needs an epoch index in the runner's
  // mocked relay-chain state; later blocks inherit it.
  static json::Value first_block() {
    json::Value entry(json::Array{json::Value("0x1cb6f36e027abb2091cfb5110ab5087f38316cbf8fa0da822a20ac1c55bf1be3"),
                                  json::Value("0x0000000000000000")});
    return json::Value(json::Object{{"relayChainStateOverrides", json::Value(json::Array{std::move(entry)})}});
  }
};

// One runner and one connected chain client for the whole suite: the runner
// takes seconds to start and hundreds of megabytes to run.
template <class Chain>
class RunnerSuite : public ::testing::Test {
 public:
  static std::shared_ptr<ChainClient> client() { return client_; }
  static asio::any_io_executor executor() { return io_->get_executor(); }

  static void SetUpTestSuite() {
    if (auto missing = Chain::missing()) {
      skip_reason_ = *missing;
      return;
    }
    dir_ = std::make_unique<testing::ScratchDir>("vorn-realchain");
    auto spec = Chain::prepare(dir_->path());
    if (!spec) {
      start_error_ = spec.error();
      return;
    }
    auto runner = RunnerProcess::start(dir_->path(), *spec);
    if (!runner) {
      start_error_ = runner.error();
      return;
    }
    runner_ = std::move(*runner);
    io_ = std::make_unique<asio::io_context>();
    work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_->get_executor());
    for (int i = 0; i < 3; ++i) threads_.emplace_back([] { io_->run(); });

    auto connected = run([url = runner_->ws_url()]() -> Async<std::shared_ptr<rpc::Client>> {
      auto t = co_await rpc::connect_websocket(url);
      if (!t) co_return std::unexpected(t.error());
      co_return std::make_shared<rpc::Client>(std::move(*t));
    });
    if (!connected || !*connected) {
      start_error_ = "connect to the runtime runner: " + (connected ? connected->error().chain() : "no answer");
      return;
    }
    rpc_ = **connected;
    backend_ = legacy_rpc_backend(rpc_);
    auto past_genesis = run([r = rpc_, b = backend_]() -> Async<BlockRef> {
      // From genesis the runner reads the clock twice for block 1 (slot digest,
      // timestamp inherent); a slot boundary between the reads fails that
      // block and it listens at genesis, which stores no System.Number.
      for (int attempt = 0;; ++attempt) {
        auto head = co_await b->finalized_head();
        if (!head || head->number > 0 || attempt == 5) co_return head;
        json::Value params(json::Array{Chain::first_block()});
        auto built = co_await r->request("dev_newBlock", std::move(params));
        (void)built;  // a failure shows as the head staying at genesis
      }
    });
    if (!past_genesis || !*past_genesis || (*past_genesis)->number == 0) {
      start_error_ = "the runtime runner builds no block after genesis: " +
                     (past_genesis && *past_genesis ? std::string("still at block 0") : why(past_genesis)) +
                     "; its output:\n" + tail_of(runner_->log());
      return;
    }
    auto created = run([b = backend_] { return ChainClient::create(b, Chain::kKind); });
    if (!created || !*created) {
      start_error_ = "create the chain client: " + (created ? created->error().chain() : "no answer");
      return;
    }
    client_ = **created;
    client_->follow(io_->get_executor());
  }

  static void TearDownTestSuite() {
    client_.reset();
    backend_.reset();
    if (rpc_) rpc_->close();
    rpc_.reset();
    runner_.reset();  // kills it, so nothing waits on its answers any more
    if (io_) {
      work_.reset();
      for (int i = 0; i < 200 && !io_->stopped(); ++i) std::this_thread::sleep_for(25ms);
      io_->stop();
      for (auto& t : threads_) t.join();
      threads_.clear();
      io_.reset();
    }
    dir_.reset();
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_EQ(start_error_, "") << "the real runtime is not available";
  }

  // Runs one coroutine on the suite's runtime and gives its value; none (and
  // a failure) when it gives no answer in time.
  template <class F>
  static auto run(F task) -> std::optional<typename std::invoke_result_t<F&>::value_type> {
    using T = typename std::invoke_result_t<F&>::value_type;
    std::future<T> f = asio::co_spawn(io_->get_executor(), std::move(task), asio::use_future);
    if (f.wait_for(kAnswerWait) != std::future_status::ready) {
      ADD_FAILURE() << "no answer from the chain client in time";
      return std::nullopt;
    }
    return f.get();
  }

  inline static std::unique_ptr<testing::ScratchDir> dir_;
  inline static std::unique_ptr<RunnerProcess> runner_;
  inline static std::string skip_reason_;
  inline static std::string start_error_;
  inline static std::unique_ptr<asio::io_context> io_;
  inline static std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  inline static std::vector<std::thread> threads_;
  inline static std::shared_ptr<rpc::Client> rpc_;
  inline static std::shared_ptr<ChainBackend> backend_;
  inline static std::shared_ptr<ChainClient> client_;
};

using RealRuntime = RunnerSuite<KusamaLocal>;
using FrontierRuntime = RunnerSuite<MoonbaseDev>;


// Pallets by index with their storage item names: what must agree between
// two metadata versions of one runtime.
std::map<int, std::pair<std::string, std::vector<std::string>>> pallet_layout(const metadata::Metadata& m) {
  std::map<int, std::pair<std::string, std::vector<std::string>>> out;
  for (const metadata::Pallet& p : m.pallets) {
    std::vector<std::string> items;
    for (const auto& e : p.storage) items.push_back(e.name);
    out[p.index] = {p.name, items};
  }
  return out;
}

std::vector<std::string> extension_names(const metadata::Metadata& m) {
  std::vector<std::string> out;
  for (const auto& e : m.extrinsic.extensions) out.push_back(e.identifier);
  return out;
}

// A value decoded by the metadata's type, with every byte used.
std::optional<scale::Value> decode_whole(const metadata::Metadata& m, metadata::TypeId type, scale::ByteView bytes) {
  scale::Reader r(bytes);
  auto v = metadata::decode_value(m.types, type, r);
  EXPECT_TRUE(v) << v.error().chain();
  if (!v) return std::nullopt;
  EXPECT_EQ(r.remaining(), 0u) << "bytes left after the value";
  return std::move(*v);
}

// The account's free balance, decoded from a System.Account value.
std::optional<u128> free_balance(const metadata::Metadata& m, const Bytes& value) {
  auto entry = metadata::find_storage_entry(m, "System", "Account");
  EXPECT_TRUE(entry);
  if (!entry) return std::nullopt;
  auto info = decode_whole(m, (*entry)->value, value);
  if (!info) return std::nullopt;
  EXPECT_EQ(info->kind(), scale::Value::Kind::Composite) << info->debug();
  const scale::Value* nonce = info->field("nonce");
  EXPECT_TRUE(nonce != nullptr && nonce->kind() == scale::Value::Kind::UInt) << info->debug();
  const scale::Value* data = info->field("data");
  const scale::Value* free = data != nullptr ? data->field("free") : nullptr;
  EXPECT_TRUE(free != nullptr && free->kind() == scale::Value::Kind::UInt) << info->debug();
  if (free == nullptr || free->kind() != scale::Value::Kind::UInt) return std::nullopt;
  return free->as_uint();
}

TEST_F(RealRuntime, AnchorsAndReadsMetadataConstantsAndAccounts) {
  auto view = run([c = client_] { return c->anchor(); });
  ASSERT_TRUE(view && *view) << why(view);
  const AnchoredView& v = **view;
  EXPECT_THAT(v.block.hash, MatchesRegex("0x[0-9a-f]{64}"));
  EXPECT_EQ(v.spec_version, 1000000u);
  auto head = run([b = backend_] { return b->finalized_head(); });
  ASSERT_TRUE(head && *head) << why(head);
  EXPECT_EQ(**head, v.block);
  auto hash = run([b = backend_, n = v.block.number] { return b->block_hash(n); });
  ASSERT_TRUE(hash && *hash) << why(hash);
  EXPECT_EQ(**hash, std::optional<std::string>(v.block.hash));
  auto version = run([b = backend_, at = v.block.hash] { return b->runtime_version(at); });
  ASSERT_TRUE(version && *version) << why(version);
  EXPECT_EQ((*version)->spec_name, "kusama");
  EXPECT_EQ((*version)->spec_version, 1000000u);

  // Version 14 is what state_getMetadata serves and what the anchor holds.
  const metadata::Metadata& m14 = *v.metadata;
  EXPECT_EQ(m14.version, 14);
  ASSERT_NE(m14.pallet("System"), nullptr);
  ASSERT_NE(m14.pallet("Balances"), nullptr);
  EXPECT_EQ(m14.pallet("System")->index, 0);
  EXPECT_EQ(m14.pallet("Balances")->index, 4);
  EXPECT_EQ(m14.extrinsic.versions, std::vector<std::uint8_t>{4});
  auto extensions = extension_names(m14);
  ASSERT_EQ(extensions.size(), 8u);
  EXPECT_EQ(extensions.front(), "CheckNonZeroSender");

  // Version 15 through the runtime call, answered as Option<OpaqueMetadata>.
  // Arguments live in the lambda: the call's coroutine keeps only a reference.
  auto versions = run([b = backend_, at = v.block.hash, none = Bytes{}] {
    return b->runtime_call("Metadata_metadata_versions", none, at);
  });
  ASSERT_TRUE(versions && *versions) << why(versions);
  EXPECT_EQ(**versions, hex("08" "0e000000" "0f000000")) << "the runtime lists versions 14 and 15";
  auto v15 = run([b = backend_, at = v.block.hash, version = Bytes{15, 0, 0, 0}] {
    return b->runtime_call("Metadata_metadata_at_version", version, at);
  });
  ASSERT_TRUE(v15 && *v15) << why(v15);
  const Bytes& answer = **v15;
  ASSERT_GT(answer.size(), 1u);
  EXPECT_EQ(answer[0], 1) << "Some";
  scale::Reader r(scale::ByteView(answer).subspan(1));
  auto length = r.compact_u64();
  ASSERT_TRUE(length);
  EXPECT_EQ(*length, r.remaining());
  const scale::ByteView opaque = r.rest();
  ASSERT_GE(opaque.size(), 5u);
  EXPECT_EQ(std::string(opaque.begin(), opaque.begin() + 4), "meta");
  EXPECT_EQ(opaque[4], 15);
  auto decoded15 = metadata::decode_metadata(opaque);
  ASSERT_TRUE(decoded15) << decoded15.error().chain();
  const metadata::Metadata& m15 = *decoded15;
  EXPECT_EQ(m15.version, 15);
  EXPECT_EQ(pallet_layout(m15), pallet_layout(m14));
  EXPECT_EQ(extension_names(m15), extensions);
  EXPECT_EQ(m15.extrinsic.versions, m14.extrinsic.versions);
  EXPECT_TRUE(m15.extrinsic.address && m15.extrinsic.call && m15.extrinsic.signature);
  // The whole answer, wrapper included, decodes the same.
  auto whole = metadata::decode_metadata(answer);
  ASSERT_TRUE(whole) << whole.error().chain();
  EXPECT_EQ(pallet_layout(*whole), pallet_layout(m15));

  // A constant by its metadata type: the network's address prefix.
  auto prefix = ChainClient::constant(v, "System", "SS58Prefix");
  ASSERT_TRUE(prefix) << prefix.error().chain();
  const metadata::Constant* prefix_def = m14.pallet("System")->constant("SS58Prefix");
  ASSERT_NE(prefix_def, nullptr);
  auto prefix_value = decode_whole(m14, prefix_def->type, *prefix);
  ASSERT_TRUE(prefix_value);
  EXPECT_EQ(*prefix_value, scale::Value::uint(2));

  // //Alice's account: the well-known key, a value that exists and decodes.
  const std::vector<scale::Value> alice = {account_key(kAlice)};
  auto key = metadata::storage_key(m14, "System", "Account", alice);
  ASSERT_TRUE(key) << key.error().chain();
  EXPECT_EQ(to_hex(*key),
            "0x26aa394eea5630e07c48ae0c9558cef7b99d880ec681799c0cf30e8886371da9"
            "de1e86a9a8c739864cf3cc5ec2bea59fd43593c715fdd31c61141abd04a99fd6822c8558854ccde39a5684e7a56da27d");
  auto account = run([c = client_, v, alice] { return c->fetch(v, "System", "Account", alice); });
  ASSERT_TRUE(account && *account) << why(account);
  ASSERT_TRUE(**account) << "//Alice has no account";
  auto free = free_balance(m14, ***account);
  ASSERT_TRUE(free);
  EXPECT_GT(*free, u128{0});

  // Several keys at one block come back in the order asked, absent ones as none.
  const Bytes nobody(32, 0xee);
  std::vector<StorageQuery> queries = {
      {"System", "Account", {account_key(nobody)}},
      {"System", "Account", {account_key(kAlice)}},
      {"System", "Number", {}},
      {"System", "Account", {account_key(kBob)}},
  };
  auto many = run([c = client_, v, queries] { return c->fetch_many(v, queries); });
  ASSERT_TRUE(many && *many) << why(many);
  const auto& values = **many;
  ASSERT_EQ(values.size(), 4u);
  EXPECT_FALSE(values[0]);
  EXPECT_EQ(values[1], **account);
  ASSERT_TRUE(values[2]);
  auto number_entry = metadata::find_storage_entry(m14, "System", "Number");
  ASSERT_TRUE(number_entry);
  EXPECT_EQ(decode_whole(m14, (*number_entry)->value, *values[2]), scale::Value::uint(v.block.number));
  ASSERT_TRUE(values[3]) << "//Bob has no account";
  auto bob_free = free_balance(m14, *values[3]);
  ASSERT_TRUE(bob_free);
  EXPECT_GT(*bob_free, u128{0});

  // System.Number read alone, with its type, matches the anchored block.
  auto number = run([c = client_, v] { return c->fetch_or_default(v, "System", "Number", {}); });
  ASSERT_TRUE(number && *number) << why(number);
  EXPECT_EQ(decode_whole(m14, (*number)->type, (*number)->bytes), scale::Value::uint(v.block.number));
}

TEST_F(RealRuntime, FollowsNewFinalizedBlocksAndDecodesEveryEvent) {
  auto start = run([c = client_] { return c->anchor(); });
  ASSERT_TRUE(start && *start) << why(start);
  const std::uint64_t first = (*start)->block.number + 1;
  const std::size_t fetches = client_->metadata_fetches();

  // Shared, as the stream outlives each run.
  auto blocks = std::make_shared<FinalizedBlocks>(client_->finalized_blocks(first - 1));

  constexpr int kBlocks = 3;
  json::Value params(json::Array{json::Value(json::Object{{"count", json::Value(kBlocks)}})});
  auto made = run([r = rpc_, params] { return r->request("dev_newBlock", params); });
  ASSERT_TRUE(made && *made) << why(made);
  ASSERT_TRUE((*made)->is_string());

  std::size_t total = 0;
  std::set<std::string> seen;
  for (int i = 0; i < kBlocks; ++i) {
    SCOPED_TRACE(i);
    auto block = run([blocks] { return blocks->next(); });
    ASSERT_TRUE(block && *block) << why(block);
    const BlockRef& b = **block;
    EXPECT_EQ(b.number, first + i);
    auto hash = run([be = backend_, n = b.number] { return be->block_hash(n); });
    ASSERT_TRUE(hash && *hash) << why(hash);
    EXPECT_EQ(**hash, std::optional<std::string>(b.hash));
    // The runtime's own header (its digest logs included) hashes to the
    // runner's hash, as the follower takes it.
    auto header = run([r = rpc_, at = b.hash] {
      return r->request("chain_getHeader", json::Value(json::Array{json::Value(at)}));
    });
    ASSERT_TRUE(header && *header) << why(header);
    auto decoded = decode_header(**header);
    ASSERT_TRUE(decoded) << decoded.error().chain();
    EXPECT_EQ(decoded->hash, b.hash) << json::to_compact(**header);
    EXPECT_FALSE(decoded->runtime_updated);
    if (i == kBlocks - 1) {
      EXPECT_EQ((*made)->as_string(), b.hash);
    }

    auto view = run([c = client_, b] { return c->anchor_at(b); });
    ASSERT_TRUE(view && *view) << why(view);
    EXPECT_EQ((*view)->spec_version, 1000000u);
    // Each block carries at least the timestamp inherent.
    auto body = run([be = backend_, at = b.hash] { return be->block_body(at); });
    ASSERT_TRUE(body && *body && **body) << why(body);
    EXPECT_FALSE((**body)->empty());

    auto raw = run([c = client_, v = **view] { return c->events_value(v); });
    ASSERT_TRUE(raw && *raw) << why(raw);
    const metadata::Metadata& m = *(*view)->metadata;
    BlockEvents events = decode_block_events(m, **raw);
    EXPECT_FALSE(events.failure) << events.failure->chain();
    EXPECT_EQ(events.events.size(), events.announced);
    total += events.events.size();
    for (const BlockEvent& e : events.events) {
      seen.insert(e.pallet + "." + e.variant);
      const metadata::Pallet* p = m.pallet(e.pallet);
      ASSERT_NE(p, nullptr) << e.pallet;
      ASSERT_TRUE(p->events) << e.pallet;
      const metadata::Type* t = m.types.get(*p->events);
      ASSERT_NE(t, nullptr);
      const metadata::VariantDef* def = t->variant(e.variant);
      ASSERT_NE(def, nullptr) << e.pallet << "." << e.variant;
      EXPECT_EQ(e.fields.size(), def->fields.size()) << e.pallet << "." << e.variant;
      if (e.pallet == "System" && e.variant == "ExtrinsicSuccess") {
        ASSERT_EQ(e.fields.size(), 1u);
        EXPECT_NE(e.fields[0].field("weight"), nullptr) << e.fields[0].debug();
        EXPECT_NE(e.fields[0].field("class"), nullptr) << e.fields[0].debug();
      }
    }
  }
  EXPECT_GT(total, 0u);
  EXPECT_TRUE(seen.contains("System.ExtrinsicSuccess")) << ::testing::PrintToString(seen);
  // One runtime: its metadata was fetched once, not once per block.
  EXPECT_EQ(client_->metadata_fetches(), fetches);
  auto latest = run([c = client_] { return c->anchor(); });
  ASSERT_TRUE(latest && *latest) << why(latest);
  EXPECT_EQ((*latest)->block.number, first + kBlocks - 1);
}

// The free balance and nonce of an account.
struct AccountState {
  u128 free = 0;
  std::uint64_t nonce = 0;
};

// Transfers signed by our chain client, as the runtime judges them: two in a
// row that it must accept, finalize and credit, each with the next nonce
// as the node counts it, then one beyond the
// sender's balance that it must refuse in its block by its own rule.
// `before_block` runs before each submission, for runners that need a nudge.
template <class Suite>
void check_transfers(const UpstreamSigner& signer, const Bytes& from, const Bytes& to, RuntimeCall (*transfer)(const Bytes&, u128),
                     const std::function<void()>& before_block = {}) {
  // At the node's finalized head, asked for each time.
  auto account_now = [](const Bytes& account) -> std::optional<AccountState> {
    auto got = Suite::run([c = Suite::client(), key = std::vector<scale::Value>{account_key(account)}]()
                              -> Async<std::pair<std::shared_ptr<const metadata::Metadata>, Bytes>> {
      auto head = co_await c->backend().finalized_head();
      if (!head) co_return std::unexpected(head.error());
      auto view = co_await c->anchor_at(*head);
      if (!view) co_return std::unexpected(view.error());
      auto value = co_await c->fetch(*view, "System", "Account", key);
      if (!value) co_return std::unexpected(value.error());
      if (!*value) co_return std::unexpected(Error("no such account"));
      co_return std::pair{view->metadata, std::move(**value)};
    });
    if (!got || !*got) {
      ADD_FAILURE() << why(got);
      return std::nullopt;
    }
    const auto& [m, bytes] = **got;
    auto entry = metadata::find_storage_entry(*m, "System", "Account");
    if (!entry) return std::nullopt;
    auto info = decode_whole(*m, (*entry)->value, bytes);
    auto free = free_balance(*m, bytes);
    const scale::Value* nonce = info ? info->field("nonce") : nullptr;
    if (nonce == nullptr || !free) return std::nullopt;
    return AccountState{*free, static_cast<std::uint64_t>(nonce->as_uint())};
  };
  NonceSequence nonces(Suite::executor());
  auto submit = [&](RuntimeCall call) -> std::optional<std::expected<SubmitReceipt, SubmitFailure>> {
    if (before_block) before_block();
    auto got = Suite::run([&, call = std::move(call)]() -> asio::awaitable<std::expected<SubmitReceipt, Error>> {
      auto r = co_await submit_with_signer(*Suite::client(), signer, nonces, call);
      if (!r) co_return std::unexpected(Error(r.error().error.chain()));
      co_return std::move(*r);
    });
    if (!got) return std::nullopt;
    if (!*got) return std::unexpected(SubmitFailure{got->error(), std::nullopt});
    return std::move(**got);
  };

  auto before_from = account_now(from);
  auto before_to = account_now(to);
  ASSERT_TRUE(before_from && before_to);
  const u128 amount = 1'234'567'890'123ull;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto receipt = submit(transfer(to, amount));
    ASSERT_TRUE(receipt);
    ASSERT_TRUE(*receipt) << (*receipt).error().error.chain();
    EXPECT_EQ((*receipt)->status, "finalized");
    EXPECT_TRUE((*receipt)->success);
    EXPECT_FALSE((*receipt)->error);
    EXPECT_THAT((*receipt)->extrinsic_hash, MatchesRegex("[0-9a-f]{64}"));
    EXPECT_THAT((*receipt)->block_hash, MatchesRegex("[0-9a-f]{64}"));
    std::set<std::string> events;
    for (const BlockEvent& e : (*receipt)->events) events.insert(e.pallet + "." + e.variant);
    EXPECT_TRUE(events.contains("Balances.Transfer") && events.contains("System.ExtrinsicSuccess"))
        << ::testing::PrintToString(events);
  }
  auto after_from = account_now(from);
  auto after_to = account_now(to);
  ASSERT_TRUE(after_from && after_to);
  EXPECT_EQ(after_to->free, before_to->free + 2 * amount);
  EXPECT_EQ(after_from->nonce, before_from->nonce + 2);

  auto refused = submit(transfer(to, before_from->free * 2));
  ASSERT_TRUE(refused);
  ASSERT_TRUE(*refused) << (*refused).error().error.chain();
  EXPECT_EQ((*refused)->status, "finalized_with_error");
  EXPECT_FALSE((*refused)->success);
  ASSERT_TRUE((*refused)->error);
  EXPECT_THAT(*(*refused)->error,
              MatchesRegex("The transaction failed with the following dispatch error: "
                           "(Arithmetic error: Underflow\\.|Token error: Funds are unavailable\\.|"
                           "Pallet error: Balances::[A-Za-z]+)"));
  auto last_to = account_now(to);
  auto last_from = account_now(from);
  ASSERT_TRUE(last_to && last_from);
  EXPECT_EQ(last_to->free, after_to->free);
  EXPECT_EQ(last_from->nonce, after_from->nonce + 1) << "a failed call still uses its nonce";
}

TEST_F(RealRuntime, SignedTransfersAreVerifiedFinalizedAndJudgedByTheRuntime) {
  auto signer = build_upstream_signer(RuntimeKind::Native, std::string_view("//Alice"), std::nullopt);
  ASSERT_TRUE(signer) << signer.error().chain();
  ASSERT_EQ(signer->account_id(), kAlice);
  // The runtime's address type: a multi-address, its Id variant.
  check_transfers<RealRuntime>(*signer, kAlice, kBob, [](const Bytes& to, u128 amount) {
    return RuntimeCall{"Balances", "transfer_keep_alive",
                       {scale::Value::variant("Id", {scale::Value::bytes(to)}), scale::Value::uint(amount)}};
  });
}

TEST_F(FrontierRuntime, SignedTransfersFromAnEthereumStyleAccountAreVerifiedFinalizedAndJudged) {
  // The well-known development accounts of Ethereum-style chains.
  auto signer = build_upstream_signer(RuntimeKind::Frontier, std::nullopt,
                                      std::string_view("0x5fb92d6e98884f76de468fa3f6278f8807c48bebc13595d45af5bdc4da702133"));
  ASSERT_TRUE(signer) << signer.error().chain();
  const Bytes alith = hex("f24ff3a9cf04c71dbc94d0b566f7a27b94566cac");
  const Bytes baltathar = hex("3cd0a705a2dc65e5b1e1205896baa2be8a07c6e0");
  ASSERT_EQ(signer->account_id(), alith);
  // The runtime's randomness pallet wants a VRF pre-digest in every block
  // after its first, which the runner does not forge in genesis mode:
  // forgetting its "not first block" flag makes every block a first one.
  const std::string not_first_block = to_hex(metadata::storage_prefix("Randomness", "NotFirstBlock"));
  auto reset_randomness = [&] {
    json::Value change(json::Array{json::Value(not_first_block), json::Value()});
    json::Value params(json::Array{json::Value(json::Array{std::move(change)})});
    auto done = run([r = rpc_, params] { return r->request("dev_setStorage", params); });
    ASSERT_TRUE(done && *done) << why(done);
  };
  // The address is the 20-byte account itself.
  check_transfers<FrontierRuntime>(
      *signer, alith, baltathar,
      [](const Bytes& to, u128 amount) {
        return RuntimeCall{"Balances", "transfer_keep_alive", {scale::Value::bytes(to), scale::Value::uint(amount)}};
      },
      reset_randomness);
}

}  // namespace
}  // namespace vorn::chain
