#include "app/run_gateway.hpp"

#include <signal.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/bind_policy.hpp"
#include "app/shutdown.hpp"
#include "backend/in_memory_backend.hpp"
#include "backend/upstream_backend.hpp"
#include "chain/connection.hpp"
#include "chain/game_constants.hpp"
#include "chain/helpers.hpp"
#include "chain/signer.hpp"
#include "chain/upstream_config.hpp"
#include "control/control_state.hpp"
#include "gateway/gateway_state.hpp"
#include "gateway/router.hpp"
#include "keys/eth_key_store.hpp"
#include "keys/eth_keygen.hpp"
#include "keys/personality.hpp"
#include "memory/memory_files.hpp"
#include "memory/memory_store.hpp"
#include "model/core_state.hpp"
#include "model/defaults.hpp"
#include "platform/crypto/ss58.hpp"
#include "platform/fs/atomic_file.hpp"
#include "platform/http/server.hpp"
#include "platform/log.hpp"
#include "settings/cli.hpp"
#include "settings/dotenv.hpp"
#include "settings/mainnet_defaults.hpp"
#include "settings/memory_identity.hpp"
#include "settings/resolve.hpp"
#include "settings/saved_settings.hpp"
#include "settings/store.hpp"
#include "platform/http/url.hpp"

namespace vorn::app {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

void write_stream(settings::OutputStream stream, const std::string& text) {
  std::FILE* f = stream == settings::OutputStream::Stdout ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

fs::path default_settings_path() {
  const char* home = std::getenv("HOME");
  fs::path base = home != nullptr ? fs::path(home) : fs::path(".");
  return base / ".config" / "vorn" / "vorn-standalone-api-settings.json";
}

fs::path default_memory_root() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd = ".";
  return cwd / ".vorn" / "standalone-memory";
}

bool all_ascii_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// What the connected line tells of the chain side.
struct ChainFacts {
  std::string node;
  settings::RuntimeMode runtime_mode = settings::RuntimeMode::Auto;
  chain::RuntimeKind flavour = chain::RuntimeKind::Native;
  std::string chain_name;
  std::string genesis_hash;
  std::optional<std::uint32_t> spec_version;
  std::string signer;
};

struct Backend {
  std::shared_ptr<backend::GameBackend> handle;
  // The chain side, to be ended when the gateway stops; none in memory.
  std::shared_ptr<chain::ChainClient> chain;
  std::shared_ptr<chain::EmbeddedLightClient> light_client;
  // What the connected line tells; none in memory.
  std::optional<ChainFacts> facts;
};

std::string_view flavour_name(chain::RuntimeKind kind) {
  return kind == chain::RuntimeKind::Frontier ? "frontier" : "native";
}

// The signer's public address as the chain shows it: SS58 (generic prefix)
// for an sr25519 key, the 0x address for an Ethereum one.
std::string signer_address(const chain::UpstreamSigner& signer) {
  if (const auto* pair = signer.sr25519()) return crypto::ss58_address(pair->public_key);
  return chain::evm_address_of(signer.eth()->public_key);
}

// A connection failure as start-up reports it: the read-failure text, with the
// causes below the failed step kept for the "Caused by:" lines.
Error connection_failure(const Error& e) {
  std::string text = chain::ChainError::read_failed(e.message()).display();
  return e.cause() != nullptr ? Error(std::move(text), *e.cause()) : Error(std::move(text));
}

// The runtime flavour in force against the one the node's accounts declare:
// a mismatch makes every later read or signature fail, so it ends start-up
// before anything is read through it. Start-up prints the text once as its
// error, so it is not logged as well.
std::expected<void, Error> check_flavour(const settings::ResolvedSettings& resolved, chain::RuntimeKind in_force,
                                         const metadata::Metadata& metadata) {
  const std::optional<chain::RuntimeKind> spoken = chain::metadata_flavour(metadata);
  if (!spoken || *spoken == in_force) return {};
  const std::string_view mode = settings::accepted_text(resolved.runtime_mode);
  std::string how = resolved.runtime_mode == settings::RuntimeMode::Auto
                        ? fmt::format("--runtime-mode auto chose {}", flavour_name(in_force))
                        : fmt::format("--runtime-mode {} is in force", mode);
  std::string text = fmt::format("the node speaks the {} runtime ({}-byte accounts) but {}; start with --runtime-mode {}",
                                 flavour_name(*spoken), *spoken == chain::RuntimeKind::Frontier ? 20 : 32, how,
                                 flavour_name(*spoken));
  return std::unexpected(Error(std::move(text)));
}

asio::awaitable<std::expected<Backend, Error>> bring_up_backend(const settings::ResolvedSettings& resolved,
                                                                const std::shared_ptr<async::BlockingPool>& pool,
                                                                const asio::any_io_executor& node_executor) {
  auto ex = co_await asio::this_coro::executor;
  if (resolved.chain_backend == settings::ChainBackendKind::Memory) {
    std::string agent = resolved.agent_id.value_or("1");
    auto world = backend::new_in_memory_world(ex);
    {
      auto guard = co_await world->lock.write();
      model::AgentSnapshot snapshot = model::default_agent_snapshot_owned(agent);
      std::string key = snapshot.agent_id;
      world->world.agents.insert_or_assign(std::move(key), std::move(snapshot));
    }
    Backend made;
    made.handle = std::make_shared<backend::InMemoryGameBackend>(std::move(world));
    co_return made;
  }
  // The chain backend holds the radius as a signed 32-bit number, and a
  // negative one would read as a huge unsigned watch radius.
  if (std::cmp_less(resolved.context_radius, 0) || std::cmp_greater(resolved.context_radius, INT32_MAX)) {
    co_return std::unexpected(Error("context_radius must be between 0 and 2147483647, got " +
                                    std::to_string(resolved.context_radius)));
  }
  // The connection checks the signer and derives its address before it dials.
  chain::UpstreamConfig config = chain::upstream_config_from_settings(resolved);
  chain::ConnectOptions connect_options;
  connect_options.node_executor = node_executor;
  auto connect = chain::connect_upstream_chain(config, chain::http_spec_downloader(), *pool, connect_options);
  auto connected = co_await std::move(connect);
  if (!connected) co_return std::unexpected(connection_failure(connected.error()));

  backend::UpstreamParts parts;
  parts.node_http_url = backend::ws_url_to_http(config.ws_url);
  std::string failure;
  auto view = co_await connected->client->anchor();
  ChainFacts facts;
  facts.node =
      resolved.chain_backend == settings::ChainBackendKind::Rpc ? http::url_for_log(config.ws_url) : "the light client";
  facts.runtime_mode = resolved.runtime_mode;
  facts.flavour = connected->client->kind();
  facts.signer = signer_address(*connected->signer);
  if (view) {
    if (auto fits = check_flavour(resolved, facts.flavour, *view->metadata); !fits) {
      connected->client->close(fits.error());
      if (connected->light_client) connected->light_client->stop();
      co_return std::unexpected(std::move(fits.error()));
    }
    facts.spec_version = view->spec_version;
    parts.constants = chain::derive_game_constants(view->metadata.get(), connected->client->kind(), &failure);
    parts.constants_spec_version = view->spec_version;
  } else {
    parts.constants = chain::derive_game_constants(nullptr, connected->client->kind());
    failure = "anchor to current block: " + view.error().chain();
  }
  if (!failure.empty()) {
    log::warn(log::kChain, "game constants fall back to the built-in defaults; cannot read " + failure);
  }
  Backend made;
  made.chain = connected->client;
  made.light_client = connected->light_client;
  // Named only: a node that cannot say does not stop the start.
  auto name = co_await connected->client->backend().chain_name();
  facts.chain_name = name ? *name : "unknown (" + name.error().chain() + ")";
  auto genesis = co_await connected->client->genesis_hash();
  facts.genesis_hash = genesis ? *genesis : "unknown (" + genesis.error().chain() + ")";
  parts.chain = std::move(*connected);
  parts.context_radius = static_cast<std::int32_t>(resolved.context_radius);
  parts.spawn_x = static_cast<std::int32_t>(resolved.spawn_x);
  parts.spawn_y = static_cast<std::int32_t>(resolved.spawn_y);
  parts.chain_backend = resolved.chain_backend;
  parts.pool = pool;
  made.handle = std::make_shared<backend::UpstreamGameBackend>(std::move(parts));
  made.facts = std::move(facts);
  co_return made;
}

void log_connected(const ChainFacts& c, const fs::path& memory_file, const fs::path& settings_file, bool settings_read) {
  log::info(log::kStartup,
            fmt::format("connected to {} as the {} runtime", c.node, flavour_name(c.flavour)),
            {{"node", c.node},
             {"runtime_mode", settings::accepted_text(c.runtime_mode)},
             {"flavour", flavour_name(c.flavour)},
             {"chain", c.chain_name},
             {"genesis_hash", c.genesis_hash},
             {"spec_version", c.spec_version ? std::to_string(*c.spec_version) : std::string("unknown")},
             {"signer", c.signer},
             {"memory_file", memory_file.string()},
             {"settings_file", settings_read ? settings_file.string() : settings_file.string() + " (none there)"}});
}

struct MemorySetup {
  std::string memory_chain_id;
  std::string memory_namespace;
  std::string agent_id;
  fs::path memory_dir;
  std::shared_ptr<memory::MemoryStore> store;
};

asio::awaitable<std::expected<MemorySetup, Error>> bind_agent_and_memory(const settings::ResolvedSettings& resolved,
                                                                         backend::GameBackend& game,
                                                                         async::BlockingPool& pool) {
  MemorySetup m;
  const bool in_memory = resolved.chain_backend == settings::ChainBackendKind::Memory;
  m.memory_chain_id = settings::derive_memory_chain_id(resolved);
  std::string owner_key = resolved.memory_owner_key.value_or(in_memory ? "memory-dev" : "mirk-world-box");
  std::optional<std::string> evm = game.evm_address();
  std::optional<std::string_view> evm_view;
  if (evm) evm_view = *evm;
  m.memory_namespace = settings::build_memory_namespace(m.memory_chain_id, evm_view, owner_key);

  if (in_memory) {
    m.agent_id = resolved.agent_id.value_or("1");
  } else if (resolved.agent_id_explicit) {
    if (!resolved.agent_id) co_return std::unexpected(Error("internal error: agent_id_explicit but agent_id is missing"));
    // The chain reads "07" as agent 7 and names it "7" in every snapshot; bound
    // in that form, requests for the agent it reads can act for it.
    auto parsed = chain::parse_agent_id(*resolved.agent_id);
    m.agent_id = parsed ? std::to_string(*parsed) : *resolved.agent_id;
  } else {
    auto active = co_await game.active_agent_of_signer();
    if (!active) {
      const chain::ChainError& e = active.error();
      std::string text = "resolve agent_id from chain: " + e.display();
      co_return std::unexpected(e.cause ? Error(std::move(text), *e.cause) : Error(std::move(text)));
    }
    if (*active) {
      m.agent_id = **active;
      log::info(log::kStartup, "resolved agent_id from pallet Agent::ActiveAgentByOwner",
                {{"event", "standalone.agent_id.resolved"}, {"agent_id", log::FieldValue(m.agent_id)}});
    } else {
      m.agent_id = std::string(gateway::kUnboundAgentId);
      log::info(log::kStartup, "no active agent for signer; starting unbound (register via POST /v1/register)",
                {{"event", "standalone.agent_id.unbound"}});
    }
  }

  m.memory_dir = default_memory_root() / "game";
  // Closures are named before co_await: g++ 12 may destroy a temporary
  // closure in a co_await expression twice.
  auto create_dir = [dir = m.memory_dir]() -> std::error_code { return memory::create_owner_only_dirs(dir); };
  auto created = co_await async::run_blocking(pool, std::move(create_dir));
  if (created) co_return std::unexpected(Error("memory dir create: " + created.message()));

  std::string trimmed_agent = settings::trim_non_empty(m.agent_id).value_or("");
  // A legacy file may be named by the id as it was configured ("07"): the
  // copy looks for that name before the bound form's.
  if (resolved.agent_id_explicit) {
    std::string configured = settings::trim_non_empty(resolved.agent_id).value_or("");
    if (!configured.empty() && all_ascii_digits(configured)) trimmed_agent = std::move(configured);
  }
  if (!in_memory && m.agent_id != gateway::kUnboundAgentId && all_ascii_digits(m.agent_id) && !trimmed_agent.empty() &&
      settings::trim_non_empty(m.memory_namespace)) {
    auto copy = [dir = m.memory_dir, trimmed_agent, ns = m.memory_namespace] {
      return memory::copy_legacy_memory_file(dir, trimmed_agent, ns);
    };
    auto copied = co_await async::run_blocking(pool, std::move(copy));
    if (!copied) co_return std::unexpected(Error("memory migrate legacy agent_id file: " + copied.error().message()));
  }

  std::size_t window = memory::clamp_memory_window(resolved.memory_window);
  auto load = [dir = m.memory_dir, window] { return memory::load_memory_store(dir, window); };
  auto store = co_await async::run_blocking(pool, std::move(load));
  if (!store) co_return std::unexpected(Error("memory store init: " + store.error().message()));
  m.store = std::move(*store);
  co_return m;
}

// Ctrl-C and SIGTERM (how service managers and containers ask a process to
// stop), watched from the start of start-up on, so that a signal is always
// a graceful stop and never the default kill. None when Ctrl-C cannot be
// watched.
std::shared_ptr<asio::signal_set> watch_shutdown_signals(const asio::any_io_executor& ex) {
  auto signals = std::make_shared<asio::signal_set>(ex);
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  if (ec) return nullptr;
  signals->add(SIGTERM, ec);
  return signals;
}

// Completes on the first watched signal, or at once when none is watched;
// gives the signal's number (0 for none).
asio::awaitable<int> shutdown_signal(std::shared_ptr<asio::signal_set> signals) {
  if (!signals) co_return 0;
  auto [ec, sig] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec ? 0 : sig;
}

std::string signal_name(int sig) {
  if (sig == SIGINT) return "SIGINT";
  if (sig == SIGTERM) return "SIGTERM";
  if (sig == 0) return "none";  // Ctrl-C cannot be watched
  return std::to_string(sig);
}

// What an overdue stop still waits for, from the server's point of view.
std::string still_running(const http::Server& server) {
  const std::vector<std::string> requests = server.requests_in_flight();
  const std::size_t connections = server.open_connections();
  if (connections == 0) return "the last file and network work";
  std::string out = std::to_string(connections) + (connections == 1 ? " connection" : " connections");
  if (!requests.empty()) {
    out += ", answering";
    for (std::size_t i = 0; i < requests.size(); ++i) out += (i == 0 ? " " : ", ") + requests[i];
  }
  return out;
}

}  // namespace

std::string render_fatal(const Error& e) {
  std::string out = "Error: " + e.message() + "\n";
  std::vector<const Error*> causes;
  for (const Error* c = e.cause(); c != nullptr; c = c->cause()) causes.push_back(c);
  if (!causes.empty()) {
    out += "\nCaused by:\n";
    for (std::size_t i = 0; i < causes.size(); ++i) {
      out += causes.size() > 1 ? "    " + std::to_string(i) + ": " : "    ";
      out += causes[i]->message() + "\n";
    }
  }
  return out;
}

namespace {

using Outcome = std::expected<ExitStatus, Error>;

// How a stop signal ends the gateway. During start-up it ends run_gateway
// at once with status 0, leaving start-up where it waits (on the node, its
// first finalized block, the light client): nothing there is worth waiting
// for. Once serving, it stops the server, whose drain ends the serving task.
// The signal task and the start-up task share it; `mutex_` guards the rest,
// and the first of a stop during start-up and start-up's own end is the end.
class Stopper {
 public:
  Stopper(const asio::any_io_executor& ex, ShutdownDeadline& deadline) : deadline_(deadline), ended_(ex, 1) {}

  // `sig` 0: no signal can be watched, and the server stops as soon as it serves.
  void signalled(int sig) {
    std::function<void()> stop;
    {
      std::lock_guard lock(mutex_);
      signal_ = sig;
      if (!stop_serving_ && sig == 0) return;
      stop = stop_serving_;
    }
    announce(sig);
    if (stop) {
      stop();
    } else {
      finish(Outcome(ExitStatus{0}), nullptr);
    }
  }

  // Called once, before serving, with the server's stop; false when a signal
  // has already ended start-up.
  bool serving(std::function<void()> stop) {
    std::optional<int> pending;
    {
      std::lock_guard lock(mutex_);
      if (signal_ && *signal_ != 0) return false;
      stop_serving_ = stop;
      pending = signal_;
    }
    if (pending) {
      announce(*pending);
      stop();
    }
    return true;
  }

  void finish(Outcome outcome, std::exception_ptr thrown) {
    {
      std::lock_guard lock(mutex_);
      if (outcome_) return;
      outcome_ = std::move(outcome);
      thrown_ = thrown;
    }
    ended_.try_send(boost::system::error_code{});
  }

  asio::awaitable<Outcome> ended() {
    co_await ended_.async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mutex_);
    if (thrown_) std::rethrow_exception(thrown_);
    co_return std::move(*outcome_);
  }

 private:
  void announce(int sig) {
    log::info(log::kStartup, "shutting down: no new connections, chain requests cancelled; a second signal exits at once",
              {{"event", "standalone.shutdown"},
               {"signal", log::FieldValue(signal_name(sig))},
               {"limit_ms", log::FieldValue(kShutdownLimit.count())}});
    deadline_.start();
  }

  ShutdownDeadline& deadline_;
  std::mutex mutex_;
  std::optional<int> signal_;
  std::function<void()> stop_serving_;
  std::optional<Outcome> outcome_;
  std::exception_ptr thrown_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> ended_;
};

// Start-up from the saved settings on, then serving until the stopper stops the server.
asio::awaitable<Outcome> start_and_serve(settings::Cli cli, std::vector<std::string> args,
                                         std::shared_ptr<async::BlockingPool> pool, std::shared_ptr<Stopper> stopper,
                                         ShutdownDeadline& deadline, asio::any_io_executor node_executor) {
  auto ex = co_await asio::this_coro::executor;
  fs::path settings_path = cli.serve.settings_path ? *cli.serve.settings_path : default_settings_path();
  // Before anything reads or writes beside the settings file.
  auto sweep = [settings_path] {
    const std::array<fs::path, 3> targets{settings_path, keys::eth_key_store_path(settings_path),
                                          keys::personality_file_path(settings_path)};
    return files::remove_dead_temp_files(targets);
  };
  co_await async::run_blocking(*pool, std::move(sweep));
  auto load = [settings_path] { return settings::load_saved_settings(settings_path); };
  auto loaded = co_await async::run_blocking(*pool, std::move(load));
  settings::SavedSettings saved;
  if (loaded) {
    saved = std::move(*loaded);
  } else {
    log::warn(log::kStartup, "continuing with CLI defaults",
              {{"event", "standalone.settings.load_failed"},
               {"path", log::FieldValue(settings_path.string())},
               {"error", log::FieldValue(loaded.error())}});
  }
  settings::SettingsStore store = settings::new_settings_store(ex, settings_path, std::move(saved));
  settings::SavedSettings copy = co_await store.read_settings_snapshot();
  const settings::ResolveContext context{args, settings::process_env(), settings::embedded_mainnet_defaults()};
  settings::ResolvedSettings resolved = settings::resolve_settings(cli, copy, context);
  settings::warn_outweighed_options(settings::outweighed_options(cli, copy, context), settings_path);

  auto bind = parse_socket_address(resolved.bind);
  if (!bind) co_return std::unexpected(Error(bind.error()));
  auto verdict = check_bind_policy(*bind, resolved.allow_non_local_bind);
  if (!verdict) co_return std::unexpected(Error(verdict.error()));
  if (*verdict == BindVerdict::NonLocalAllowed) {
    log::warn(log::kStartup, "non-local bind enabled; gateway may be reachable from the network",
              {{"event", "standalone.bind.non_local"}, {"target", log::FieldValue(bind->to_string())}});
  }

  model::CoreStateHandle core = model::new_core_state(model::Mode::Gateway);

  auto game = co_await bring_up_backend(resolved, pool, node_executor);
  if (!game) co_return std::unexpected(game.error());

  auto mem = co_await bind_agent_and_memory(resolved, *game->handle, *pool);
  if (!mem) co_return std::unexpected(mem.error());
  if (game->facts) {
    auto settings_there = [settings_path] {
      std::error_code ec;
      return fs::is_regular_file(settings_path, ec);
    };
    const bool there = co_await async::run_blocking(*pool, std::move(settings_there));
    const bool settings_read = loaded.has_value() && there;
    log_connected(*game->facts, mem->memory_dir / memory::memory_file_name(mem->memory_namespace), settings_path,
                  settings_read);
  }

  gateway::GatewayState state{
      .agent_id = mem->agent_id,
      .memory_namespace = mem->memory_namespace,
      .memory_dir = mem->memory_dir,
      .tick_interval_ms = resolved.tick_interval_ms,
      .memory_window = resolved.memory_window,
      .memory_chain_id = mem->memory_chain_id,
      .settings = store,
      .faucet_base_url = resolved.faucet_base_url,
      .faucet_api_key = resolved.faucet_api_key,
      .core_state = core,
      .backend = game->handle,
      .bound_agent_id = std::make_shared<gateway::BoundAgent>(ex, mem->agent_id),
      .memory_store = mem->store,
      .control = control::new_control_state(ex),
      .key_store_lock = std::make_shared<async::AsyncMutex>(ex),
      .agent_id_explicit = resolved.agent_id_explicit,
      .chain_backend = resolved.chain_backend,
      .blocking_pool = pool,
      .loopback_listener = bind->is_loopback(),
  };
  auto router = gateway::build_router(std::move(state));

  asio::ip::tcp::endpoint endpoint;
  if (bind->v6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &bind->v6addr, 16);
    endpoint = {asio::ip::address_v6(b, bind->scope_id), bind->port};
  } else {
    endpoint = {asio::ip::address_v4(ntohl(bind->v4addr.s_addr)), bind->port};
  }
  auto server = http::Server::bind(ex, endpoint, router);
  if (!server) co_return std::unexpected(Error(server.error().message()));

  auto* srv = server->get();
  deadline.set_reporter([srv] { return still_running(*srv); });
  // Cleared before the server it reads goes: locals end in reverse order.
  struct ClearReporter {
    ShutdownDeadline& deadline;
    ~ClearReporter() { deadline.set_reporter({}); }
  } clear_reporter{deadline};

  auto stop = [srv, chain = game->chain, light = game->light_client] {
    srv->stop();
    // Every request and transaction watch on the node fails at once with a
    // closed connection, so the requests in flight are answered with their
    // routes' chain errors instead of waiting for the node.
    if (chain) chain->close(Error("closed by the client"));
    if (light) light->stop();
  };
  // Before the listen line, so that a signal following it always drains the server.
  if (!stopper->serving(std::move(stop))) co_return ExitStatus{0};

  // With port 0 the line names the port the system picked, the one to connect to.
  settings::SocketAddress listening = *bind;
  listening.port = (*server)->local_endpoint().port();
  log::info(log::kStartup, "vorn-standalone-api: gateway only (no LLM tick); switch mode already gateway",
            {{"event", "standalone.listen"},
             {"target", log::FieldValue(listening.to_string())},
             {"chain_backend", log::FieldValue(settings::log_name(resolved.chain_backend))}});

  co_await srv->serve();
  co_return ExitStatus{0};
}

}  // namespace

asio::awaitable<std::expected<ExitStatus, Error>> run_gateway(std::vector<std::string> args,
                                                              std::shared_ptr<async::BlockingPool> pool,
                                                              ShutdownDeadline& deadline,
                                                              asio::any_io_executor node_executor) {
  auto ex = co_await asio::this_coro::executor;

  settings::load_dotenv();
  log::init(log::options_from_env());

  auto cli = settings::parse_command_line(args, settings::process_env());
  if (!cli) {
    write_stream(cli.error().stream, cli.error().text);
    co_return ExitStatus{cli.error().status};
  }

  if (cli->keygen) {
    auto material = keys::generate_eth_key_material();
    if (!material) co_return std::unexpected(material.error());
    write_stream(settings::OutputStream::Stderr,
                 "security: never commit or share private_key_hex; treat it like a password.\n");
    write_stream(settings::OutputStream::Stdout, keys::key_material_pretty(*material) + "\n");
    co_return ExitStatus{0};
  }

  auto stopper = std::make_shared<Stopper>(ex, deadline);
  auto signals = watch_shutdown_signals(ex);
  auto on_signal = [signals, stopper]() -> asio::awaitable<void> {
    const int sig = co_await shutdown_signal(signals);
    if (signals) {
      boost::system::error_code ignored;
      signals->clear(ignored);
      exit_on_next_stop_signal();
    }
    stopper->signalled(sig);
  };
  asio::co_spawn(ex, std::move(on_signal), asio::detached);
  auto serve = start_and_serve(std::move(*cli), std::move(args), pool, stopper, deadline, std::move(node_executor));
  asio::co_spawn(ex, std::move(serve), [stopper](std::exception_ptr thrown, Outcome outcome) {
    stopper->finish(std::move(outcome), thrown);
  });
  co_return co_await stopper->ended();
}

}  // namespace vorn::app
