#pragma once
// The game backend over the game chain.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "backend/failure_log.hpp"
#include "backend/game_backend.hpp"
#include "chain/connection.hpp"
#include "chain/reads.hpp"
#include "model/fsm.hpp"
#include "platform/async/blocking.hpp"
#include "platform/keyed_warnings.hpp"
#include "settings/cli.hpp"

namespace vorn::backend {

// "ws://" becomes "http://" and "wss://" "https://" after trimming; none for
// any other text.
std::optional<std::string> ws_url_to_http(std::string_view url);

// A chain cell as the gateway reports it.
model::CellInfo cell_info_from_chain(const chain::WorldCell& cell);

// The "result" text of an eth_getBalance answer as a number of wei: hex
// digits after any "0x" prefixes, leading zeros allowed; a value beyond 128
// bits saturates.
std::expected<json::u128, chain::ChainError> parse_gas_balance(const json::Value& answer);

// The text of a failed read's 502: the step, and why the node gave no
// answer (the link down, a connection that ended or went silent, a request
// past its bound, a connection that has not shown its chain), or the node's
// own error answer with the method it answered: the cause a caller can act
// on. Other causes stay in the log.
std::string read_failure_text(const Error& e);

struct UpstreamParts {
  chain::UpstreamChain chain;
  std::optional<std::string> node_http_url;
  model::EconomySummary constants;
  // The spec version whose metadata `constants` were read from; none when
  // they are the built-in defaults for want of a view.
  std::optional<std::uint32_t> constants_spec_version;
  std::int32_t context_radius = 2;
  std::int32_t spawn_x = 128;
  std::int32_t spawn_y = 128;
  settings::ChainBackendKind chain_backend = settings::ChainBackendKind::Rpc;
  std::shared_ptr<async::BlockingPool> pool;
};

class UpstreamGameBackend final : public GameBackend {
 public:
  explicit UpstreamGameBackend(UpstreamParts parts)
      : p_(std::move(parts)), economy_(p_.constants), economy_spec_(p_.constants_spec_version) {}

  const UpstreamParts& parts() const { return p_; }

  std::optional<std::string> evm_address() const override { return p_.chain.evm_address; }
  Async<model::AgentSnapshot> get_agent(const std::string& agent_id) override;
  Async<bool> agent_exists(const std::string& agent_id) override;
  Async<model::CellInfo> cell(std::int32_t x, std::int32_t y) override;
  Async<std::uint64_t> epoch() override;
  Async<std::vector<model::WorldMessage>> recent_messages(std::size_t limit) override;
  Async<model::WorldWatch> watch(std::int32_t x, std::int32_t y, std::uint32_t radius) override;
  Async<model::AgentSnapshot> agent_snapshot(const std::string& agent_id) override;
  Async<model::AgentSnapshot> submission_snapshot(const std::string& agent_id) override;
  Async<model::ValidateResult> validate_action(const model::AgentSnapshot& snapshot,
                                               const model::ActionRequest& request) override;
  Async<model::SubmitResult> submit_action(model::ActionRequest request) override;
  boost::asio::awaitable<void> submission_ahead() override;
  Async<std::string> register_agent() override;
  Async<std::optional<json::u128>> gas_balance() override;
  Async<std::optional<std::string>> active_agent_of_signer() override;
  Async<json::Value> evm_json_rpc(const json::Value& body) override;

 private:
  struct Behaviour {
    model::FsmState fsm;
    std::vector<std::string> fsm_allowed_actions;
    std::vector<std::string> allowed_actions;
  };
  Behaviour decide_behaviour(const std::string& agent_id_text, std::string_view terrain, const model::WorldWatch& watch,
                             const chain::ChainAgent& agent, std::uint64_t balance,
                             std::span<const model::WorldMessage> messages, std::size_t cell_agents,
                             const std::optional<chain::WorldCell>& own_cell);

  // The game constants of the runtime in force at `view`: read again from its
  // metadata when the spec version or its metadata changes (a node on
  // another chain may reuse a spec version), the last good values kept (with
  // a WARN) when that fails.
  model::EconomySummary economy_at(const chain::AnchoredView& view);

  // A snapshot whose reads wait for the link until `waits` in all.
  Async<model::AgentSnapshot> snapshot_within(const std::string& agent_id, chain::WaitsUntil waits);

  // A failed read or submission as its answer shows it (the failed step),
  // with the whole chain logged.
  chain::ChainError read_failure(const Error& e);
  chain::ChainError read_failure(std::string step, const Error& cause);
  chain::ChainError submit_failure(chain::SubmitFailure f);
  chain::ChainError submit_failure(std::string step, const Error& cause);

  UpstreamParts p_;
  FailureLog failures_;
  // Keyed by the pair of owners whose standing is read, and by the owner
  // whose reputation is.
  log::KeyedWarnings relations_warnings_;
  std::mutex economy_mutex_;
  model::EconomySummary economy_;
  std::optional<std::uint32_t> economy_spec_;
  std::shared_ptr<const metadata::Metadata> economy_metadata_;  // none until the first view
  // The behaviour state last derived per agent id text, as the caller wrote it.
  std::mutex fsm_mutex_;
  std::map<std::string, model::FsmState> previous_fsm_states_;
  // The signer's nonce and the best chain asked by `submission_ahead`, for
  // the next submission that comes while they are fresh.
  std::mutex ahead_mutex_;
  std::shared_ptr<chain::NonceReadAhead> ahead_;
};

}  // namespace vorn::backend
