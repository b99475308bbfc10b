/*
 * Keeps the run mode and its epoch behind one mutex and converts modes to and from text. Readers
 * get copies taken under the lock, so a mode and epoch read together belong together, and a caller
 * that compares epochs later can tell that a switch came between.
 */
#include "model/core_state.hpp"

#include <array>
#include <limits>

#include "platform/json/writer.hpp"

namespace vorn::model {

namespace {

// Indexed by the value of Mode, so the order must follow the enum: Client is 0, Gateway is 1.
constexpr std::array<std::string_view, 2> kModeTexts = {"client", "gateway"};
constexpr std::array<std::string_view, 2> kModeNames = {"Client", "Gateway"};

}  // namespace

std::string_view mode_text(Mode m) { return kModeTexts[static_cast<std::size_t>(m)]; }
std::string_view mode_log_name(Mode m) { return kModeNames[static_cast<std::size_t>(m)]; }

std::optional<Mode> mode_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kModeTexts.size(); ++i) {
    if (kModeTexts[i] == text) return static_cast<Mode>(i);
  }
  return std::nullopt;
}

json::Result<Mode> read_mode_json(json::Reader& r) {
  auto i = r.read_unit_variant(kModeTexts);
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<Mode>(*i);
}

void write_mode_change(std::string& out, const ModeChange& c) {
  json::CompactObject o(out);
  o.str("previous_mode", mode_text(c.previous_mode));
  o.str("current_mode", mode_text(c.current_mode));
  o.boolean("changed", c.changed);
  o.u64("mode_epoch", c.mode_epoch);
  o.end();
}

ModeRead SharedCoreState::read_mode() const {
  std::lock_guard lock(mu_);
  return ModeRead{state_.mode, state_.mode_epoch};
}

ModeChange SharedCoreState::switch_mode(Mode requested) {
  std::lock_guard lock(mu_);
  const Mode previous = state_.mode;
  const bool changed = requested != previous;
  if (changed) {
    state_.mode = requested;
    // Stops at the maximum instead of wrapping to 0. Client at epoch 3 switched to Gateway gives
    // 4; asking for Gateway again leaves 4 and reports changed as false.
    if (state_.mode_epoch != std::numeric_limits<std::uint64_t>::max()) ++state_.mode_epoch;
    // Guidance is dropped on entering gateway mode only; a switch to Client keeps it.
    if (requested == Mode::Gateway) state_.guidance.reset();
  }
  return ModeChange{previous, requested, changed, state_.mode_epoch};
}

CoreState SharedCoreState::snapshot_core_state() const {
  std::lock_guard lock(mu_);
  return state_;
}

CoreStateHandle new_core_state(Mode mode) {
  CoreState initial;
  initial.mode = mode;
  return std::make_shared<SharedCoreState>(std::move(initial));
}

}  // namespace vorn::model
