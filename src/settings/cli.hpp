#pragma once
// The command line of vorn-standalone-api: the server options with their
// environment-variable fallbacks and defaults, and the `keygen eth`
// subcommand. The parser is pure: it never prints, never reads the real
// environment and never ends the process; help and errors come back as an
// exit request that the program entry writes out.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::settings {

enum class ChainBackendKind { Light, Rpc, Memory };
enum class RuntimeMode { Auto, Native, Frontier };

// What applies when neither the option, its variable nor the saved settings
// give a value. The parser leaves these absent, since the resolution must see
// that none was given; only the help shows them as the options' defaults.
inline constexpr ChainBackendKind kDefaultChainBackend = ChainBackendKind::Light;
inline constexpr RuntimeMode kDefaultRuntimeMode = RuntimeMode::Frontier;
inline constexpr bool kDefaultAllowNonLocalBind = false;

// The text accepted on the command line and in the saved settings.
std::string_view accepted_text(ChainBackendKind kind);
std::string_view accepted_text(RuntimeMode mode);
// The variant name written in log fields ("Light", "Rpc", "Memory").
std::string_view log_name(ChainBackendKind kind);
std::string_view log_name(RuntimeMode mode);
// Exact, case-sensitive match of an accepted text.
std::optional<ChainBackendKind> chain_backend_kind_from_text(std::string_view text);
std::optional<RuntimeMode> runtime_mode_from_text(std::string_view text);

// The 22 server options, in declaration order.
struct ServeArgs {
  std::string bind;
  std::optional<bool> allow_non_local_bind;
  std::string agent_id;
  std::uint64_t tick_interval_ms = 0;
  std::optional<ChainBackendKind> chain_backend;
  std::optional<RuntimeMode> runtime_mode;
  std::optional<std::filesystem::path> chain_spec_path;
  std::optional<std::string> chain_spec_url;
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
  std::optional<std::filesystem::path> settings_path;

  bool operator==(const ServeArgs&) const = default;
};

// The nested choice of `keygen`; `eth` is its only value.
enum class KeygenCommand { Eth };

// The parsed command line. It records values only, not where they came from.
struct Cli {
  ServeArgs serve;
  std::optional<KeygenCommand> keygen;

  bool operator==(const Cli&) const = default;
};

enum class OptionValueType { Text, Path, Boolean, U64, U32, ChainBackend, RuntimeMode, TextList };

// One server option as the command declares it. Empty views mean "none".
struct OptionSpec {
  std::string_view long_name;   // without the leading "--"
  std::string_view field;
  std::string_view value_name;
  std::string_view env;
  std::string_view default_value;
  OptionValueType type;
  std::string_view help;
  // The help output names the variable of a secret option but never shows its value.
  bool secret = false;
  // A URL, which may carry a key: the help output shows its variable's value
  // as every other output does, without the key.
  bool url = false;
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::string_view keygen_about;
  std::string_view eth_about;
  std::span<const OptionSpec> options;
};

// The command definition: the root command, its options and subcommands.
const CommandSpec& cli_command();

enum class OutputStream { Stdout, Stderr };

// The parser's answer when the process is to end instead of going on:
// help (status 0, standard output) or an error (status 2, standard error).
struct CliExit {
  std::string text;
  OutputStream stream;
  int status;
};

// Reads one environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// An EnvLookup over the process environment.
EnvLookup process_env();

// Parses the process arguments (the first one the program's file name) with
// the environment read through `env`.
std::expected<Cli, CliExit> parse_command_line(std::span<const std::string> args, const EnvLookup& env);

}  // namespace vorn::settings
