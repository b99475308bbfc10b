#pragma once
// The light client as the chain connection keeps it: one bridge at a time,
// started from the chain specification. Until the connection is serving, a
// bridge that ends is a failure of start-up; from then on the next request
// starts a new bridge, after a pause that doubles (1 s up to 30 s) while
// bridges keep ending soon after their start.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "chain/chain_backend.hpp"
#include "platform/rpc/light_client.hpp"

namespace vorn::chain {

struct LightClientRestart {
  std::chrono::milliseconds first_pause{1000};
  std::chrono::milliseconds max_pause{30'000};
  // A bridge that ran this long resets the pause.
  std::chrono::milliseconds healthy{60'000};
};

// Whether smoldot dials this boot node: it skips those that do not end in
// /p2p/<peer id>.
bool dialable_boot_node(std::string_view address);

class EmbeddedLightClient : public std::enable_shared_from_this<EmbeddedLightClient> {
 public:
  static Async<std::shared_ptr<EmbeddedLightClient>> start(std::string chain_spec, rpc::ChildCommand bridge,
                                                           rpc::LightClientOptions options = {},
                                                           LightClientRestart restart = {});

  // The channel into the first bridge; taken once.
  std::unique_ptr<rpc::Transport> take_transport();
  // Starts a new bridge when serving; for legacy_rpc_backend.
  Reconnect reconnect();
  // From now on an ended bridge is started again.
  void set_serving();
  // Ends the current bridge for good.
  void stop();

  // How the bridge ended before serving; none while it runs or once serving.
  std::optional<rpc::ChildExit> ended_before_serving() const;
  pid_t pid() const;
  const rpc::LightClientStarted& started() const;
  std::size_t restarts() const;

  // What reconnect() runs: the pause, then a new bridge.
  Async<std::unique_ptr<rpc::Transport>> reconnect_now();

 private:

  std::string spec_;
  rpc::ChildCommand bridge_;
  rpc::LightClientOptions options_;
  LightClientRestart policy_;
  mutable std::mutex mutex_;
  std::shared_ptr<rpc::LightClient> current_;
  std::unique_ptr<rpc::Transport> first_transport_;
  std::chrono::steady_clock::time_point current_since_;
  std::chrono::milliseconds pause_{0};
  std::size_t restarts_ = 0;
  bool serving_ = false;
  bool stopped_ = false;
};

}  // namespace vorn::chain
