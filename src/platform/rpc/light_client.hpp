#pragma once
// The embedded light client: smoldot under Node.js, run by the bridge script
// of light-client/ as a child process. The first line the bridge reads is the
// chain specification; from then on JSON-RPC goes one message per line over
// its standard input and output, and its log records come on standard error
// and are written to our log at the level they carry.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <spdlog/common.h>

#include "platform/error.hpp"
#include "platform/rpc/child_process.hpp"
#include "platform/rpc/transport.hpp"

namespace vorn::rpc {

inline constexpr std::string_view kLightClientTarget = "vorn_standalone_api::light_client";

// Node.js and the bridge at fixed places, never from the environment: the
// bridge next to the binary (light-client/bridge.mjs beside it) or in the
// source tree the binary was built from; Node.js at the path found when the
// build was configured, else /usr/bin/node or /usr/local/bin/node. The child
// gets a fixed environment, so no NODE_OPTIONS or the like reaches it.
std::expected<ChildCommand, Error> find_light_client_bridge();

struct LightClientOptions {
  // From the spawn to the bridge's word that the chain is added.
  std::chrono::milliseconds start_timeout{60'000};
  // The bridge ends within 2 s of its input closing, by its own bound on
  // smoldot's shutdown; the kill is for one that hangs, and must not race
  // that bound on a loaded machine.
  ChildOptions child{.grace = std::chrono::seconds(10)};
};

// What the bridge reports having handed to smoldot.
struct LightClientStarted {
  std::size_t chain_spec_bytes = 0;
  std::string chain_spec_sha256;  // lower-case hex
  std::optional<std::vector<std::string>> boot_nodes;  // the specification's "bootNodes"
};

namespace detail {
struct LightCore;
}

class LightClient {
 public:
  // Spawns the bridge, hands it `chain_spec` and waits until smoldot has
  // added the chain. Fails when the bridge cannot be run, refuses the
  // specification, ends, or does not answer in time.
  static boost::asio::awaitable<std::expected<std::shared_ptr<LightClient>, Error>> start(
      const ChildCommand& bridge, std::string_view chain_spec, LightClientOptions options = {});
  ~LightClient();  // ends the bridge

  pid_t pid() const;
  const LightClientStarted& started() const;

  // The JSON-RPC channel into the chain; there is one, taken once. It closes
  // when the bridge ends; closing it ends the bridge.
  std::unique_ptr<Transport> transport();

  // How the bridge ended; none while it runs.
  std::optional<ChildExit> ended() const;

  // Closes the bridge's input; it removes the chain and ends (killed after
  // the grace period otherwise). The end is then not reported as a failure.
  void stop();

 private:
  explicit LightClient(std::shared_ptr<detail::LightCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::LightCore> core_;
};

// smoldot's log level (1 error ... 5 trace) as an spdlog level number.
spdlog::level::level_enum spdlog_level_of_smoldot(long level);
// The highest smoldot level that our filter for the light-client target lets through.
int smoldot_max_log_level();

}  // namespace vorn::rpc
