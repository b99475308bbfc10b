#pragma once
// The autopilot: one background loop that, once per tick, reads the agent's
// snapshot, lets a policy choose at most one action, submits it through the
// submit pipeline under the shared submit lock, remembers each accepted
// submission as a turn with op "autopilot_submit" and sleeps. At most one
// loop is live at a time.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "backend/game_backend.hpp"
#include "control/autopilot_npc.hpp"
#include "control/chacha12.hpp"
#include "control/control_blocks.hpp"
#include "memory/memory_store.hpp"
#include "model/core_state.hpp"
#include "model/error_code.hpp"
#include "platform/async/blocking.hpp"

namespace vorn::control {

inline constexpr std::string_view kAutopilotAlreadyRunning = "autopilot already running";
inline constexpr std::string_view kAutopilotClientMode = "client mode";
inline constexpr std::uint64_t kAutopilotMinTickMs = 50;

// "standard_npc" 1, "harvest" 2, "move" 3, "scout" 4, "basic_survival" 5,
// "fsm_heuristic" 6, exact and case-sensitive; any other text 0 (the NPC
// policy, like 1).
std::uint8_t parse_policy_id(std::string_view policy);

// The requested interval raised to the 50 ms floor.
std::uint64_t autopilot_tick_interval_ms(std::uint64_t requested);

// The policy's choice for one snapshot; the list is fsm_allowed_actions when
// `use_fsm_allowed`, else allowed_actions (policy 6 always reads
// fsm_allowed_actions).
std::optional<ChosenAction> choose_autopilot_action(std::uint8_t policy_id, const model::AgentSnapshot& snapshot,
                                                    bool use_fsm_allowed, ChaCha12Rng& rng);

// What one loop carries for its whole life.
struct AutopilotStartValues {
  std::string agent_id;  // the path id, already matched against the bound agent
  std::string policy = "default_npc";  // as sent; the status shows it unchanged
  std::uint64_t tick_interval_ms = 1200;  // as sent; the 50 ms floor is applied here
  bool use_fsm_allowed = false;           // which list the policy chooses from
  std::string memory_namespace;
  bool memory_compact = true;
  model::CoreStateHandle core;
  std::shared_ptr<backend::GameBackend> backend;
  std::shared_ptr<memory::MemoryStore> memory;
  std::shared_ptr<async::BlockingPool> blocking_pool;  // for the memory file
};

// Starts a loop unless one is live (409 INVALID_PAYLOAD "autopilot already
// running", nothing changed): clears the stop flag, resets the counter and
// spawns the loop. Awaited at once.
boost::asio::awaitable<std::expected<void, model::ApiError>> start_autopilot(const AutopilotControl& control,
                                                                            AutopilotStartValues values);

// Sets the stop flag, stops the live loop (a tick that has already handed its
// transaction over still records its turn) and marks the status not running
// with no policy. Always succeeds. Awaited at once.
boost::asio::awaitable<void> stop_autopilot(const AutopilotControl& control);

// The WARN event "autopilot.submit_err" of a refused submission.
void emit_autopilot_submit_err(std::string_view err);

}  // namespace vorn::control
