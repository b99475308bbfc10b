#pragma once
// The game backend without a chain: a small world kept in process memory.

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "backend/game_backend.hpp"
#include "platform/async/async_rw_lock.hpp"

namespace vorn::backend {

struct InMemoryWorld {
  std::vector<model::WorldMessage> messages;
  // Only the count of accepted submissions is ever read back.
  std::uint64_t submitted_actions = 0;
  std::map<std::string, model::AgentSnapshot, std::less<>> agents;
  std::map<std::pair<std::int32_t, std::int32_t>, model::CellInfo> cells;
  std::uint64_t epoch = 0;
};

// The world and the lock that guards it, shared by reference counting.
struct SharedWorld {
  explicit SharedWorld(const boost::asio::any_io_executor& ex) : lock(ex) {}
  async::AsyncRwLock lock;
  InMemoryWorld world;
};

std::shared_ptr<SharedWorld> new_in_memory_world(const boost::asio::any_io_executor& ex);

// The cell answered for a coordinate that the world does not hold.
model::CellInfo placeholder_cell(std::int32_t x, std::int32_t y);

class InMemoryGameBackend final : public GameBackend {
 public:
  explicit InMemoryGameBackend(std::shared_ptr<SharedWorld> world) : world_(std::move(world)) {}

  std::optional<std::string> evm_address() const override { return std::nullopt; }
  Async<model::AgentSnapshot> get_agent(const std::string& agent_id) override;
  Async<bool> agent_exists(const std::string& agent_id) override;
  Async<model::CellInfo> cell(std::int32_t x, std::int32_t y) override;
  Async<std::uint64_t> epoch() override;
  Async<std::vector<model::WorldMessage>> recent_messages(std::size_t limit) override;
  Async<model::WorldWatch> watch(std::int32_t x, std::int32_t y, std::uint32_t radius) override;
  Async<model::AgentSnapshot> agent_snapshot(const std::string& agent_id) override;
  Async<model::ValidateResult> validate_action(const model::AgentSnapshot& snapshot,
                                               const model::ActionRequest& request) override;
  Async<model::SubmitResult> submit_action(model::ActionRequest request) override;
  Async<std::string> register_agent() override;
  Async<std::optional<json::u128>> gas_balance() override;
  Async<std::optional<std::string>> active_agent_of_signer() override;
  Async<json::Value> evm_json_rpc(const json::Value& body) override;

 private:
  std::shared_ptr<SharedWorld> world_;
};

}  // namespace vorn::backend
