/*
 * Each operation passes its arguments to an in-memory backend held as a member and returns what
 * that gives. A test derives from the class, overrides the operations it wants to fail, delay or
 * count, and inherits the rest.
 */
#pragma once
// The in-memory backend behind a class whose operations a test backend
// replaces one by one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/in_memory_backend.hpp"

namespace vorn::testing {

// The backend is wrapped, not inherited, so calls it makes to its own operations do not reach a
// subclass's overrides.
class ForwardingBackend : public backend::GameBackend {
 public:
  // The world is shared: a test that keeps the pointer, or gives it to another backend, works on
  // the same world.
  explicit ForwardingBackend(std::shared_ptr<backend::SharedWorld> world) : inner_(std::move(world)) {}

  std::optional<std::string> evm_address() const override { return inner_.evm_address(); }
  backend::Async<model::AgentSnapshot> get_agent(const std::string& id) override { return inner_.get_agent(id); }
  backend::Async<bool> agent_exists(const std::string& id) override { return inner_.agent_exists(id); }
  backend::Async<model::CellInfo> cell(std::int32_t x, std::int32_t y) override { return inner_.cell(x, y); }
  backend::Async<std::uint64_t> epoch() override { return inner_.epoch(); }
  backend::Async<std::vector<model::WorldMessage>> recent_messages(std::size_t limit) override {
    return inner_.recent_messages(limit);
  }
  backend::Async<model::WorldWatch> watch(std::int32_t x, std::int32_t y, std::uint32_t radius) override {
    return inner_.watch(x, y, radius);
  }
  backend::Async<model::AgentSnapshot> agent_snapshot(const std::string& id) override {
    return inner_.agent_snapshot(id);
  }
  backend::Async<model::ValidateResult> validate_action(const model::AgentSnapshot& snapshot,
                                                        const model::ActionRequest& request) override {
    return inner_.validate_action(snapshot, request);
  }
  // The request is moved onward, so an override that needs it after forwarding must copy it first.
  backend::Async<model::SubmitResult> submit_action(model::ActionRequest request) override {
    return inner_.submit_action(std::move(request));
  }
  backend::Async<std::string> register_agent() override { return inner_.register_agent(); }
  backend::Async<std::optional<json::u128>> gas_balance() override { return inner_.gas_balance(); }
  backend::Async<std::optional<std::string>> active_agent_of_signer() override {
    return inner_.active_agent_of_signer();
  }
  backend::Async<json::Value> evm_json_rpc(const json::Value& body) override { return inner_.evm_json_rpc(body); }

 protected:
  // Protected so that an override can still call the ordinary operation, before or after its own
  // step.
  backend::InMemoryGameBackend inner_;
};

}  // namespace vorn::testing
