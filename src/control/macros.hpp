#pragma once
// Macro runs: a scripted list of actions that the gateway plays for the bound
// agent in the background, one step at a time through the submit pipeline
// under the shared submit lock, each step that ran (or may have: its fate
// unknown) remembered as a turn with op "macro_submit". At most one run is
// live at a time.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/game_backend.hpp"
#include "control/control_blocks.hpp"
#include "memory/memory_store.hpp"
#include "model/core_state.hpp"
#include "model/error_code.hpp"
#include "platform/async/blocking.hpp"
#include "platform/json/json.hpp"

namespace vorn::control {

inline constexpr std::string_view kMacroKindSequence = "sequence";
inline constexpr std::string_view kMacroAlreadyRunning = "macro already running";
inline constexpr std::string_view kMacroClientMode = "submit blocked in client mode";

struct MacroStep {
  std::string action;   // sent to the pipeline unchanged
  json::Value payload;  // likewise
};

// What one run carries for its whole life.
struct MacroRunValues {
  std::string agent_id;  // the path id, already matched against the bound agent
  std::vector<MacroStep> steps;
  std::string memory_namespace;
  model::CoreStateHandle core;
  std::shared_ptr<backend::GameBackend> backend;
  std::shared_ptr<memory::MemoryStore> memory;
  std::shared_ptr<async::BlockingPool> blocking_pool;  // for the memory file
  std::uint64_t tick_interval_ms = 0;                  // pause after each accepted step; 0 = none
  bool use_fsm_allowed = false;  // validate against fsm_allowed_actions instead of allowed_actions
  bool memory_compact = true;
};

// The run route's check of the body's kind: anything but "sequence", byte for
// byte, is 400 INVALID_PAYLOAD "only kind=sequence is supported".
std::expected<void, model::ApiError> check_macro_kind(std::string_view kind);

// Starts a run unless one is live (409 INVALID_PAYLOAD "macro already
// running", nothing changed). Answers once the task is spawned; the task
// writes its starting status when it first runs. Awaited at once.
boost::asio::awaitable<std::expected<void, model::ApiError>> start_macro_run(const MacroControl& control,
                                                                             MacroRunValues values);

// Sets the cancel flag, stops the live run (a step that has already handed
// its transaction over still records its turn) and marks the status not
// running. Always succeeds. Awaited at once.
boost::asio::awaitable<void> cancel_macro_run(const MacroControl& control);

// The WARN event "macro.denied" of a step refused in client mode.
void emit_macro_denied(std::uint64_t step);

}  // namespace vorn::control
