#pragma once
// What the submit route, macros and the autopilot share: the one submit lock,
// so that at most one action submission is in progress at a time.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "platform/async/async_mutex.hpp"

namespace vorn::control {

struct ControlState {
  explicit ControlState(const boost::asio::any_io_executor& ex)
      : submit_lock(std::make_shared<async::AsyncMutex>(ex)) {}
  std::shared_ptr<async::AsyncMutex> submit_lock;
};

inline std::shared_ptr<ControlState> new_control_state(const boost::asio::any_io_executor& ex) {
  return std::make_shared<ControlState>(ex);
}

}  // namespace vorn::control
