#pragma once
// The effective start-up configuration: the parsed command line, the process
// environment and the saved settings merged setting by setting.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings/cli.hpp"
#include "settings/mainnet_defaults.hpp"
#include "settings/saved_settings.hpp"

namespace vorn::settings {

struct ResolvedSettings {
  std::string bind;
  bool allow_non_local_bind = kDefaultAllowNonLocalBind;
  // None with a chain backend unless given explicitly: start-up then asks
  // the chain for the signer's active agent.
  std::optional<std::string> agent_id;
  bool agent_id_explicit = false;
  std::uint64_t tick_interval_ms = 0;
  ChainBackendKind chain_backend = kDefaultChainBackend;
  RuntimeMode runtime_mode = kDefaultRuntimeMode;
  std::optional<std::filesystem::path> chain_spec_path;
  std::optional<std::string> chain_spec_url;
  // The embedded main-network document (static data), present only when the
  // light client is to start from it.
  std::optional<std::string_view> builtin_chain_spec;
  std::vector<std::string> bootnodes;
  std::optional<std::string> faucet_base_url;
  std::optional<std::string> faucet_api_key;
  std::string ws_url;
  std::optional<std::string> signer_uri;
  std::optional<std::string> eth_private_key;
  std::uint32_t context_radius = 0;
  std::uint32_t spawn_x = 0;
  std::uint32_t spawn_y = 0;
  std::uint32_t spawn_radius = 0;
  std::uint64_t memory_window = 0;
  std::optional<std::string> memory_chain_id;
  std::optional<std::string> memory_owner_key;

  bool operator==(const ResolvedSettings&) const = default;
};

// What resolution looks at besides the two records: the raw process
// arguments (program path first), whether a variable is set, and the
// main-network defaults of this build.
struct ResolveContext {
  std::span<const std::string> args;
  EnvLookup env;
  MainnetDefaults mainnet;
};

// Cannot fail: a saved value that is wrong for its use is passed on and fails
// where it is used.
ResolvedSettings resolve_settings(const Cli& cli, const SavedSettings& saved, const ResolveContext& context);

// A connection setting whose saved value resolution takes over the value of
// an option given on the command line: only the option's variable outranks a
// saved value there, which surprises whoever typed the option.
struct OutweighedOption {
  std::string_view setting;   // "ws_url"
  std::string_view option;    // "--ws-url"
  std::string_view variable;  // "SUBSTRATE_WS_URL": set, the command line would win
  // The two values as texts; none for a secret, which is named only.
  std::optional<std::string> saved_value;
  std::optional<std::string> cli_value;

  bool operator==(const OutweighedOption&) const = default;
};

// The options of `chain_backend`, `runtime_mode`, `ws_url`, `bootnodes` and
// `signer_uri` that were given, whose variable is not set and whose value
// the saved record replaces with another one, in that order.
std::vector<OutweighedOption> outweighed_options(const Cli& cli, const SavedSettings& saved,
                                                 const ResolveContext& context);

// One WARN per entry, naming the settings file the saved value came from.
void warn_outweighed_options(const std::vector<OutweighedOption>& outweighed,
                             const std::filesystem::path& settings_file);

// True when an argument is exactly `name` ("--bind") or begins with `name`
// followed by "="; an argument that is not valid UTF-8 never matches.
bool cli_flag_present(std::span<const std::string> args, std::string_view name);

// None stays none; otherwise the trimmed text, none when it is blank.
std::optional<std::string> trim_non_empty(const std::optional<std::string>& text);

}  // namespace vorn::settings
