/*
 * Runs a smoldot light client inside a Node.js child process and presents it as a `Transport`, one
 * JSON message per line. `find_light_client_bridge` builds the command; `LightClient::start`
 * spawns it, writes the chain spec as the first line and waits for a ready line, an error, an exit
 * or a timeout. `LightCore` is the state shared by client and transport: it turns the child's
 * stdout into messages and its stderr into log events. Its fields are touched on the child's
 * executor, while `exit` and `stopping` are read from elsewhere under the mutex.
 */
#include "platform/rpc/light_client.hpp"

#include <unistd.h>

#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/logger.h>

#include "platform/json/json.hpp"
#include "platform/json/reader.hpp"
#include "platform/log.hpp"

#ifndef VORN_LIGHT_CLIENT_SOURCE_DIR
#define VORN_LIGHT_CLIENT_SOURCE_DIR ""
#endif
#ifndef VORN_NODE_PROGRAM
#define VORN_NODE_PROGRAM ""
#endif

namespace vorn::rpc {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::system::error_code;

// Zero and below fall to err, 5 and above to trace, so a level outside 1 to 4 still maps to
// something.
spdlog::level::level_enum spdlog_level_of_smoldot(long level) {
  switch (level) {
    case 1: return spdlog::level::err;
    case 2: return spdlog::level::warn;
    case 3: return spdlog::level::info;
    case 4: return spdlog::level::debug;
    default: return level <= 0 ? spdlog::level::err : spdlog::level::trace;
  }
}

// Walks from the most verbose level down and returns the first one the logger would print, so the
// bridge is not asked for lines that would be thrown away. With the logger at info, 5 (trace) and
// 4 (debug) fail and 3 is returned; 0 means not even errors are printed.
int smoldot_max_log_level() {
  auto lg = log::logger(kLightClientTarget);
  for (int level = 5; level >= 1; --level) {
    if (lg->should_log(spdlog_level_of_smoldot(level))) return level;
  }
  return 0;
}

namespace {

bool executable(const fs::path& p) { return !p.empty() && ::access(p.c_str(), X_OK) == 0; }

std::optional<fs::path> own_directory() {
  // The error_code overload keeps a failed lookup from throwing; the caller then just has one
  // directory fewer to try.
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

// Takes the first bridge script that exists, beside the running program before the source
// directory. The choice is final: if its own directory lacks the smoldot package, the search fails
// instead of trying the next one.
std::expected<ChildCommand, Error> find_light_client_bridge() {
  std::vector<fs::path> bridges;
  if (auto dir = own_directory()) bridges.push_back(*dir / "light-client" / "bridge.mjs");
  if (std::string_view(VORN_LIGHT_CLIENT_SOURCE_DIR).size() > 0) {
    bridges.push_back(fs::path(VORN_LIGHT_CLIENT_SOURCE_DIR) / "bridge.mjs");
  }
  std::optional<fs::path> bridge;
  std::error_code ec;
  for (const fs::path& b : bridges) {
    if (fs::is_regular_file(b, ec)) {
      bridge = b;
      break;
    }
  }
  if (!bridge) {
    std::string where;
    for (const fs::path& b : bridges) where += (where.empty() ? "" : ", ") + b.string();
    return fail("the light-client bridge is missing (looked for " + where + ")");
  }
  if (!fs::is_directory(bridge->parent_path() / "node_modules" / "smoldot", ec)) {
    return fail("the light-client packages are not installed in " + bridge->parent_path().string() +
                " (scripts/setup installs them)");
  }
  std::optional<fs::path> node;
  // Order matters: the configured program wins over the system paths, and a candidate that is not
  // executable is skipped.
  for (const fs::path& p : {fs::path(VORN_NODE_PROGRAM), fs::path("/usr/bin/node"), fs::path("/usr/local/bin/node")}) {
    if (executable(p)) {
      node = p;
      break;
    }
  }
  if (!node) return fail("Node.js is missing: the light client needs node at /usr/bin/node or /usr/local/bin/node");
  ChildCommand command;
  command.program = *node;
  command.args = {bridge->string()};
  command.env = {"PATH=/usr/local/bin:/usr/bin:/bin"};
  return command;
}

namespace detail {

using Outcome = std::expected<LightClientStarted, Error>;
// A cancelled channel receive completes with a default-built value, and a default `std::expected`
// holds a value, which would look like success. The optional stays empty in that case, so `start`
// can tell the two apart.
struct Ready {
  std::optional<Outcome> outcome;
};
using ReadyChannel = asio::experimental::concurrent_channel<void(error_code, Ready)>;

// Lives on the child's strand, except what the mutex guards.
struct LightCore : std::enable_shared_from_this<LightCore> {
  std::shared_ptr<ChildProcess> child;
  std::shared_ptr<ReadyChannel> ready;
  bool is_ready = false;
  bool told_ready = false;
  std::deque<std::string> early;  // answers before the transport started
  Transport::OnMessage on_message;
  Transport::OnClosed on_closed;
  std::deque<std::string> last_errors;  // the bridge's last plain lines on stderr
  LightClientStarted started;

  mutable std::mutex mutex;
  std::optional<ChildExit> exit;
  bool stopping = false;

  // The first outcome wins: ready line, refusal, early exit and timeout may all race to report,
  // and later ones are ignored. This needs no lock because the callers share the child's executor.
  void tell(Outcome o) {
    if (told_ready) return;
    told_ready = true;
    ready->try_send(error_code{}, Ready{std::move(o)});
  }

  // Until the bridge is ready a line is read as the handshake; afterwards it is passed on
  // unparsed.
  void on_stdout(std::string line) {
    if (is_ready) {
      if (on_message) {
        on_message(std::move(line));
      } else if (early.size() < 1024) {
        // Holds at most 1024 lines for a transport not yet started; further ones are dropped.
        early.push_back(std::move(line));
      }
      return;
    }
    auto v = json::parse(line);
    const json::Value* word = v && v->is_object() ? v->find("bridge") : nullptr;
    if (word == nullptr || !word->is_string()) {
      tell(std::unexpected(Error("the light-client bridge answered an unexpected first line")));
      child->terminate();
      return;
    }
    if (word->as_string() != "ready") {
      const json::Value* m = v->find("message");
      tell(std::unexpected(Error(m != nullptr && m->is_string() ? m->as_string() : "the bridge refused the chain")));
      return;
    }
    // An absent field leaves the default, and one that is no unsigned integer counts as 0.
    if (const json::Value* n = v->find("chainSpecBytes"); n != nullptr) started.chain_spec_bytes = n->as_u64().value_or(0);
    if (const json::Value* h = v->find("chainSpecSha256"); h != nullptr && h->is_string()) {
      started.chain_spec_sha256 = h->as_string();
    }
    if (const json::Value* b = v->find("bootNodes"); b != nullptr && b->is_array()) {
      // The list is assigned only when the bridge sent an array, so an unreported list stays
      // distinct from an empty one. Entries that are not strings are skipped.
      std::vector<std::string> nodes;
      for (const json::Value& n : b->as_array()) {
        if (n.is_string()) nodes.push_back(n.as_string());
      }
      started.boot_nodes = std::move(nodes);
    }
    // `started` is complete here and not written again, which lets `LightClient::started` return a
    // reference without the lock.
    is_ready = true;
    tell(started);
  }

  // A JSON object with `level` and a string `message` is a log record and keeps its own level; a
  // level that is no unsigned integer counts as 1, an error.
  void on_stderr(std::string line) {
    auto v = json::parse(line);
    const json::Value* level = v && v->is_object() ? v->find("level") : nullptr;
    const json::Value* message = level != nullptr ? v->find("message") : nullptr;
    if (level == nullptr || message == nullptr || !message->is_string()) {
      // Node.js itself: a crash trace or a warning.
      if (line.empty()) return;
      log::warn(kLightClientTarget, line, {{"source", "node"}});
      // Keeps the last three lines, 500 bytes each at most, for `on_exit` to add to its reason.
      last_errors.push_back(line.substr(0, 500));
      if (last_errors.size() > 3) last_errors.pop_front();
      return;
    }
    const json::Value* target = v->find("target");
    const long n = static_cast<long>(level->as_u64().value_or(1));
    log::event(spdlog_level_of_smoldot(n), kLightClientTarget, message->as_string(),
               {{"source", target != nullptr && target->is_string() ? target->as_string() : std::string("smoldot")}});
  }

  void on_exit(ChildExit how) {
    bool expected;
    {
      std::lock_guard lock(mutex);
      exit = how;
      // Copied out so that the lock is not held while logging or calling back.
      expected = stopping;
    }
    std::string why = "the light-client bridge ended (" + how.describe() + ")";
    if (!last_errors.empty()) {
      std::string tail;
      for (const std::string& l : last_errors) tail += (tail.empty() ? "" : " | ") + l;
      why += ": " + tail;
    }
    // Before an outcome was told, the exit is the answer `start` waits for. Later it is logged
    // only if nobody asked for the stop.
    if (!told_ready) {
      tell(std::unexpected(Error(why)));
    } else if (!expected) {
      log::warn(kLightClientTarget, why, {{"pid", static_cast<std::int64_t>(child->pid())}});
    }
    // Empty when no transport has started; `LightTransport::start` then finds `exit` set and
    // reports the closing itself.
    if (auto closed = std::move(on_closed)) {
      // Cleared first, so a line arriving late is not delivered after the closing.
      on_message = nullptr;
      closed(Error(why), 0);
    }
  }
};

}  // namespace detail

namespace {

// Closing or destroying the transport ends the child process itself, and with it the `LightClient`
// it came from. The core has room for one pair of callbacks, so it serves one started transport at
// a time.
class LightTransport final : public Transport {
 public:
  explicit LightTransport(std::shared_ptr<detail::LightCore> core) : core_(std::move(core)) {}
  ~LightTransport() override { close(); }

  asio::any_io_executor executor() const override { return core_->child->executor(); }

  void start(OnMessage m, OnClosed c) override {
    asio::post(core_->child->executor(), [core = core_, m = std::move(m), c = std::move(c)]() mutable {
      std::optional<ChildExit> ended;
      {
        std::lock_guard lock(core->mutex);
        ended = core->exit;
      }
      // Held lines go out before `on_message` is set, which keeps them ahead of newer ones, and
      // before the closing is reported, so answers sent just before an exit still arrive.
      for (std::string& line : core->early) m(std::move(line));
      core->early.clear();
      if (ended) {
        c(Error("the light-client bridge ended (" + ended->describe() + ")"), 0);
        return;
      }
      core->on_message = std::move(m);
      core->on_closed = std::move(c);
    });
  }

  void send(std::string message) override {
    // One message per line: a raw line break can only sit between tokens.
    for (char& ch : message) {
      if (ch == '\n' || ch == '\r') ch = ' ';
    }
    core_->child->write_line(std::move(message));
  }

  void close() override {
    {
      std::lock_guard lock(core_->mutex);
      // Set before terminating, or `on_exit` could log a requested stop as a warning.
      core_->stopping = true;
    }
    core_->child->terminate();
  }

 private:
  std::shared_ptr<detail::LightCore> core_;
};

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<LightClient>, Error>> LightClient::start(const ChildCommand& bridge,
                                                                                      std::string_view chain_spec,
                                                                                      LightClientOptions options) {
  auto ex = co_await asio::this_coro::executor;
  auto child = ChildProcess::spawn(ex, bridge, options.child);
  if (!child) co_return std::unexpected(child.error());
  auto core = std::make_shared<detail::LightCore>();
  core->child = *child;
  // Room for one outcome lets `tell` succeed even when it runs before the receive below has begun.
  core->ready = std::make_shared<detail::ReadyChannel>(core->child->executor(), 1);
  // The core owns the child, so handlers holding the core strongly could keep both alive for good.
  std::weak_ptr<detail::LightCore> weak = core;
  core->child->start(
      [weak](std::string line) {
        if (auto c = weak.lock()) c->on_stdout(std::move(line));
      },
      [weak](std::string line) {
        if (auto c = weak.lock()) c->on_stderr(std::move(line));
      },
      [weak](ChildExit how) {
        if (auto c = weak.lock()) c->on_exit(how);
      });

  // The spec travels as a JSON string, not as nested JSON: a spec of {} at level 3 gives
  // {"chainSpec":"{}","maxLogLevel":3}. The reserve covers the fixed text; escapes may still grow
  // the string.
  std::string first = R"({"chainSpec":)";
  first.reserve(chain_spec.size() + 64);
  json::append_string(first, chain_spec);
  first += R"(,"maxLogLevel":)";
  json::append_u64(first, static_cast<std::uint64_t>(smoldot_max_log_level()));
  first += '}';
  core->child->write_line(std::move(first));

  auto timer = std::make_shared<asio::steady_timer>(core->child->executor(), options.start_timeout);
  timer->async_wait([weak, timeout = options.start_timeout](error_code ec) {
    // Cancelled because an outcome came first.
    if (ec) return;
    if (auto c = weak.lock()) {
      c->tell(std::unexpected(
          Error("the light client did not add the chain within " + std::to_string(timeout.count()) + " ms")));
    }
  });
  auto [ec, ready] = co_await core->ready->async_receive(asio::as_tuple(asio::use_awaitable));
  // Posted because a timer must not be used from two threads at once and its handler runs on that
  // executor. The captured pointer keeps the timer alive until then.
  asio::post(core->child->executor(), [timer] { timer->cancel(); });
  if (ec || !ready.outcome) co_return std::unexpected(Error("the light-client start was cancelled"));
  if (!*ready.outcome) co_return std::unexpected(ready.outcome->error());
  const LightClientStarted& got = **ready.outcome;
  log::info(kLightClientTarget, "light client started",
            {{"pid", static_cast<std::int64_t>(core->child->pid())},
             {"chain_spec_bytes", static_cast<std::uint64_t>(got.chain_spec_bytes)},
             {"chain_spec_sha256", got.chain_spec_sha256},
             {"boot_nodes", static_cast<std::uint64_t>(got.boot_nodes ? got.boot_nodes->size() : 0)}});
  co_return std::shared_ptr<LightClient>(new LightClient(std::move(core)));
}

LightClient::~LightClient() { stop(); }

pid_t LightClient::pid() const { return core_->child->pid(); }

const LightClientStarted& LightClient::started() const { return core_->started; }

std::unique_ptr<Transport> LightClient::transport() { return std::make_unique<LightTransport>(core_); }

std::optional<ChildExit> LightClient::ended() const {
  std::lock_guard lock(core_->mutex);
  return core_->exit;
}

void LightClient::stop() {
  {
    std::lock_guard lock(core_->mutex);
    core_->stopping = true;
  }
  core_->child->terminate();
}

}  // namespace vorn::rpc
