#pragma once
// The process-wide run mode: gateway mode submits actions, client mode
// refuses them. Every actual change of mode raises the mode epoch, so a
// submission can notice a change that happened while it was under way.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "model/snapshot.hpp"
#include "platform/json/reader.hpp"

namespace vorn::model {

enum class Mode : std::uint8_t { Client, Gateway };

std::string_view mode_text(Mode m);                         // "client", "gateway": the JSON form
std::string_view mode_log_name(Mode m);                     // "Client", "Gateway": the log-field form
std::optional<Mode> mode_from_text(std::string_view text);  // exact, case-sensitive
// A mode in a JSON body: its text, or an object with one member named by it
// whose value is null.
json::Result<Mode> read_mode_json(json::Reader& r);

struct CoreState {
  Mode mode = Mode::Gateway;
  std::uint64_t mode_epoch = 0;
  std::uint64_t tick_count = 0;
  bool paused = false;
  bool degraded = false;
  std::optional<GuidanceState> guidance;
  std::optional<std::string> last_error;
  std::optional<ActionRequest> last_action;
  bool operator==(const CoreState&) const = default;
};

struct ModeRead {
  Mode mode;
  std::uint64_t mode_epoch;
  bool operator==(const ModeRead&) const = default;
};

struct ModeChange {
  Mode previous_mode;
  Mode current_mode;
  bool changed;
  std::uint64_t mode_epoch;
  bool operator==(const ModeChange&) const = default;
};

void write_mode_change(std::string& out, const ModeChange& c);

// The one run mode state of the process, shared by every copy of the gateway
// state. A plain mutex suffices: nothing under it blocks, suspends or fails.
class SharedCoreState {
 public:
  explicit SharedCoreState(CoreState initial) : state_(std::move(initial)) {}

  // Mode and epoch of the same moment.
  ModeRead read_mode() const;
  ModeChange switch_mode(Mode requested);
  CoreState snapshot_core_state() const;

 private:
  mutable std::mutex mu_;
  CoreState state_;
};

using CoreStateHandle = std::shared_ptr<SharedCoreState>;

CoreStateHandle new_core_state(Mode mode);

}  // namespace vorn::model
