#pragma once
// The one interface through which the gateway, macros and the autopilot see
// and change the world, over the chain or in memory.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chain/chain_error.hpp"
#include "model/outcome.hpp"
#include "model/snapshot.hpp"
#include "model/world.hpp"
#include "platform/json/json.hpp"

namespace vorn::backend {

template <class T>
using Async = boost::asio::awaitable<std::expected<T, chain::ChainError>>;

// Borrowed arguments must outlive the awaited call; callers await at once.
class GameBackend {
 public:
  virtual ~GameBackend() = default;

  virtual std::optional<std::string> evm_address() const = 0;
  virtual Async<model::AgentSnapshot> get_agent(const std::string& agent_id) = 0;
  virtual Async<bool> agent_exists(const std::string& agent_id) = 0;
  virtual Async<model::CellInfo> cell(std::int32_t x, std::int32_t y) = 0;
  virtual Async<std::uint64_t> epoch() = 0;
  virtual Async<std::vector<model::WorldMessage>> recent_messages(std::size_t limit) = 0;
  virtual Async<model::WorldWatch> watch(std::int32_t x, std::int32_t y, std::uint32_t radius) = 0;
  virtual Async<model::AgentSnapshot> agent_snapshot(const std::string& agent_id) = 0;
  // The snapshot a submission reads before or after itself; a backend may
  // give it more room than a reader's.
  virtual Async<model::AgentSnapshot> submission_snapshot(const std::string& agent_id) {
    return agent_snapshot(agent_id);
  }
  virtual Async<model::ValidateResult> validate_action(const model::AgentSnapshot& snapshot,
                                                       const model::ActionRequest& request) = 0;
  virtual Async<model::SubmitResult> submit_action(model::ActionRequest request) = 0;
  // A submission is coming: what it will ask that the snapshot before it
  // does not may go out now, beside that snapshot's reads. Nothing by default.
  virtual boost::asio::awaitable<void> submission_ahead() { co_return; }
  virtual Async<std::string> register_agent() = 0;
  virtual Async<std::optional<json::u128>> gas_balance() = 0;
  virtual Async<std::optional<std::string>> active_agent_of_signer() = 0;
  virtual Async<json::Value> evm_json_rpc(const json::Value& body) = 0;
};

// The methods that EVM JSON-RPC forwarding lets through, compared exactly.
bool is_allowed_eth_method(std::string_view method);

// The coordinates of a watch square, row by row from the lowest y and within
// a row from the lowest x; points outside the signed 32-bit range are left out.
template <class F>
void for_each_watch_point(std::int32_t x, std::int32_t y, std::uint32_t radius, F&& f) {
  const std::int64_t r = radius;
  const std::int64_t lo = INT32_MIN, hi = INT32_MAX;
  for (std::int64_t yy = std::max<std::int64_t>(y - r, lo); yy <= std::min<std::int64_t>(y + r, hi); ++yy) {
    for (std::int64_t xx = std::max<std::int64_t>(x - r, lo); xx <= std::min<std::int64_t>(x + r, hi); ++xx) {
      f(static_cast<std::int32_t>(xx), static_cast<std::int32_t>(yy));
    }
  }
}

}  // namespace vorn::backend
