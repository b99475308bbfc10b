/*
 * Answers the game backend's calls from one world held in memory. Methods that look into the world
 * take the read lock, and the two that change it, submit_action and register_agent, take the write
 * lock. Each guard lives until its coroutine ends, so results are copied out while the lock is
 * still held. Questions that need a chain get fixed answers or errors.
 */
#include "backend/in_memory_backend.hpp"

#include <array>

#include "actions/validation.hpp"
#include "backend/submission_log.hpp"
#include "model/defaults.hpp"

namespace vorn::backend {

namespace {

using chain::ChainError;

// The count must match the list: a twelfth name without a larger count does not compile, and a
// larger count without a name adds an empty entry that an empty method name would match.
constexpr std::array<std::string_view, 11> kAllowedEthMethods = {
    "eth_call",           "eth_chainId",          "eth_getCode",     "eth_getLogs",
    "eth_gasPrice",       "eth_getBalance",       "eth_blockNumber", "eth_estimateGas",
    "eth_sendRawTransaction", "eth_getTransactionByHash", "eth_getTransactionReceipt",
};

}  // namespace

bool is_allowed_eth_method(std::string_view method) {
  for (auto m : kAllowedEthMethods) {
    if (m == method) return true;
  }
  return false;
}

std::shared_ptr<SharedWorld> new_in_memory_world(const boost::asio::any_io_executor& ex) {
  return std::make_shared<SharedWorld>(ex);
}

model::CellInfo placeholder_cell(std::int32_t x, std::int32_t y) {
  model::CellInfo c;
  c.x = x;
  c.y = y;
  c.terrain = "Unknown";
  return c;
}

Async<model::AgentSnapshot> InMemoryGameBackend::get_agent(const std::string& agent_id) {
  auto guard = co_await world_->lock.read();
  auto it = world_->world.agents.find(agent_id);
  if (it == world_->world.agents.end()) co_return std::unexpected(ChainError::agent_not_found(agent_id));
  co_return it->second;
}

Async<bool> InMemoryGameBackend::agent_exists(const std::string& agent_id) {
  auto guard = co_await world_->lock.read();
  co_return world_->world.agents.contains(agent_id);
}

Async<model::CellInfo> InMemoryGameBackend::cell(std::int32_t x, std::int32_t y) {
  auto guard = co_await world_->lock.read();
  auto it = world_->world.cells.find({x, y});
  // A miss is answered without being stored, so reading unknown coordinates does not grow the map.
  co_return it == world_->world.cells.end() ? placeholder_cell(x, y) : it->second;
}

Async<std::uint64_t> InMemoryGameBackend::epoch() {
  auto guard = co_await world_->lock.read();
  co_return world_->world.epoch;
}

Async<std::vector<model::WorldMessage>> InMemoryGameBackend::recent_messages(std::size_t limit) {
  auto guard = co_await world_->lock.read();
  const auto& all = world_->world.messages;
  // The cap keeps the start iterator inside the vector: with 3 messages, a limit of 10 returns all
  // three, a limit of 2 the last two in stored order, and a limit of 0 none.
  std::size_t n = std::min(limit, all.size());
  co_return std::vector<model::WorldMessage>(all.end() - static_cast<std::ptrdiff_t>(n), all.end());
}

Async<model::WorldWatch> InMemoryGameBackend::watch(std::int32_t x, std::int32_t y, std::uint32_t radius) {
  model::WorldWatch w;
  w.center = {x, y};
  w.radius = radius;
  // One guard covers the whole square, so its cells come from a single state of the world. Radius
  // 1 around (0, 0) gives nine cells, from (-1, -1) through (0, -1) to (1, 1).
  auto guard = co_await world_->lock.read();
  const auto& cells = world_->world.cells;
  for_each_watch_point(x, y, radius, [&](std::int32_t cx, std::int32_t cy) {
    auto it = cells.find({cx, cy});
    w.cells.push_back(it == cells.end() ? placeholder_cell(cx, cy) : it->second);
  });
  co_return w;
}

// Takes no guard of its own, because get_agent takes the read lock and holding one here would lock
// twice in one call chain.
Async<model::AgentSnapshot> InMemoryGameBackend::agent_snapshot(const std::string& agent_id) {
  co_return co_await get_agent(agent_id);
}

Async<model::ValidateResult> InMemoryGameBackend::validate_action(const model::AgentSnapshot& snapshot,
                                                                  const model::ActionRequest& request) {
  // Needs no lock, since it reads only its arguments: the verdict rests on the allowed actions in
  // the caller's snapshot, even if the world has changed since.
  co_return actions::validate_action_payload(snapshot.agent_id, request, snapshot.allowed_actions);
}

Async<model::SubmitResult> InMemoryGameBackend::submit_action(model::ActionRequest request) {
  // Accepted as given; it changes nothing in this world.
  const SubmissionClock clock;
  auto guard = co_await world_->lock.write();
  // Counting up under the write lock gives concurrent submissions different hashes; in a new world
  // the first is mem-1.
  std::uint64_t n = ++world_->world.submitted_actions;
  model::SubmitResult r;
  r.accepted = true;
  r.tx_hash = "mem-" + std::to_string(n);
  log_submission({request.agent_id, request.action, r.tx_hash, SubmissionOutcome::Accepted, clock.elapsed(),
                  std::nullopt});
  co_return r;
}

Async<std::string> InMemoryGameBackend::register_agent() {
  auto guard = co_await world_->lock.write();
  // The new id is the number of agents before this one, so it may replace one.
  std::string id = std::to_string(world_->world.agents.size());
  // The count and the insertion share one write lock, so two registrations cannot both act on the
  // same count: an empty world hands out "0", then "1".
  world_->world.agents.insert_or_assign(id, model::default_agent_snapshot(id));
  co_return id;
}

// All 128 bits set, the largest value the type holds, and present rather than empty, so callers
// see a known balance.
Async<std::optional<json::u128>> InMemoryGameBackend::gas_balance() { co_return ~static_cast<json::u128>(0); }

Async<std::optional<std::string>> InMemoryGameBackend::active_agent_of_signer() { co_return std::nullopt; }

Async<json::Value> InMemoryGameBackend::evm_json_rpc(const json::Value& body) {
  if (!body.is_object()) co_return std::unexpected(ChainError::read_failed("JSON-RPC body must be a single JSON object"));
  const json::Value* method = body.find("method");
  if (method == nullptr || !method->is_string()) {
    co_return std::unexpected(ChainError::read_failed("missing JSON-RPC `method` field"));
  }
  // An allowed method fails too, but with a different error: eth_call is reported as unavailable,
  // while eth_accounts, which is not on the list, is reported as not allowed.
  if (is_allowed_eth_method(method->as_string())) {
    co_return std::unexpected(ChainError::evm_rpc_unavailable("in-memory chain backend has no EVM JSON-RPC"));
  }
  co_return std::unexpected(ChainError::evm_method_not_allowed(method->as_string()));
}

}  // namespace vorn::backend
