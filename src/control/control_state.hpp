#pragma once
// What the submit route, macros and the autopilot share: the one submit lock,
// so that at most one action submission is in progress at a time, and the
// control blocks of the macro runner and the autopilot, which hold the same
// lock. Created once at start-up.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "control/control_blocks.hpp"
#include "platform/async/async_mutex.hpp"

namespace vorn::control {

struct ControlState {
  std::shared_ptr<async::AsyncMutex> submit_lock;
  MacroControl macros;
  AutopilotControl autopilot;
};

// Background tasks are spawned on `ex`.
inline std::shared_ptr<ControlState> new_control_state(const boost::asio::any_io_executor& ex) {
  auto submit_lock = std::make_shared<async::AsyncMutex>(ex);
  return std::make_shared<ControlState>(
      ControlState{submit_lock, new_macro_control(submit_lock, ex), new_autopilot_control(submit_lock, ex)});
}

}  // namespace vorn::control
