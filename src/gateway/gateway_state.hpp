#pragma once
// The one state value that start-up builds and every request handler copies;
// its shared parts are reference-counted handles with their own locks.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "backend/game_backend.hpp"
#include "control/control_state.hpp"
#include "memory/memory_store.hpp"
#include "model/core_state.hpp"
#include "platform/async/async_mutex.hpp"
#include "platform/async/blocking.hpp"
#include "settings/cli.hpp"
#include "settings/store.hpp"

namespace vorn::gateway {

inline constexpr std::string_view kUnboundAgentId = "__unbound__";

// The bound agent id behind an asynchronous mutex; registration replaces it.
struct BoundAgent {
  BoundAgent(const boost::asio::any_io_executor& ex, std::string id) : lock(ex), agent_id(std::move(id)) {}
  async::AsyncMutex lock;
  std::string agent_id;  // kUnboundAgentId when no agent is bound
};

struct GatewayState {
  std::string agent_id;
  std::string memory_namespace;
  std::filesystem::path memory_dir;
  std::uint64_t tick_interval_ms = 0;
  std::uint64_t memory_window = 0;  // as configured; the store keeps its clamped window
  std::string memory_chain_id;
  settings::SettingsStore settings;
  std::optional<std::string> faucet_base_url;
  std::optional<std::string> faucet_api_key;  // secret: never logged
  model::CoreStateHandle core_state;
  std::shared_ptr<backend::GameBackend> backend;
  std::shared_ptr<BoundAgent> bound_agent_id;
  std::shared_ptr<memory::MemoryStore> memory_store;
  std::shared_ptr<control::ControlState> control;
  std::shared_ptr<async::AsyncMutex> key_store_lock;
  bool agent_id_explicit = false;
  settings::ChainBackendKind chain_backend = settings::ChainBackendKind::Memory;
  // Where file work and outgoing HTTP run.
  std::shared_ptr<async::BlockingPool> blocking_pool;
  // Hosts are checked only while the listener is on a loopback address.
  bool loopback_listener = true;
};

}  // namespace vorn::gateway
