/*
 * Holds the expected help output as raw string literals, one for the root command, one for keygen
 * and one for keygen eth. Each text starts right after the opening parenthesis and ends with a
 * single newline, so spaces, blank lines and that last newline all count in a comparison. A
 * command's description stands both in its parent's list and at the top of its own help, so a
 * change of wording touches two constants.
 */
#pragma once
// The help texts of the command line, byte for byte, for the parser's unit
// tests and the tests that run the program.

#include <string>

namespace vorn::cli_help {

// Here a description or default sits on its own line under the option, indented by ten spaces,
// unlike the one-line form of the other two texts. The API key, signer URI, private key and owner
// key entries have no equals sign after the variable name, while the other variables do. Two
// memory entries hold multi-byte characters, so the file must stay UTF-8.
inline const std::string kRootHelp = R"(Standalone Gateway: chain RPC/light + HTTP /v1 API (no LLM)

Usage: vorn-standalone-api [OPTIONS] [COMMAND]

Commands:
  keygen  Cryptographic key generation (exits; does not start HTTP server)
  help    Print this message or the help of the given subcommand(s)

Options:
      --bind <BIND>
          [env: VORN_BIND=] [default: 127.0.0.1:8790]
      --allow-non-local-bind <ALLOW_NON_LOCAL_BIND>
          [env: VORN_ALLOW_NON_LOCAL_BIND=] [default: false] [possible values: true, false]
      --agent-id <AGENT_ID>
          [env: VORN_AGENT_ID=] [default: 1]
      --tick-interval-ms <TICK_INTERVAL_MS>
          [env: VORN_TICK_INTERVAL_MS=] [default: 1200]
      --chain-backend <CHAIN_BACKEND>
          [env: VORN_CHAIN_BACKEND=] [default: light] [possible values: light, rpc, memory]
      --runtime-mode <RUNTIME_MODE>
          [env: VORN_RUNTIME_MODE=] [default: frontier] [possible values: auto, native, frontier]
      --chain-spec-path <CHAIN_SPEC_PATH>
          [env: VORN_CHAIN_SPEC_PATH=]
      --chain-spec-url <CHAIN_SPEC_URL>
          [env: VORN_CHAIN_SPEC_URL=]
      --bootnodes <BOOTNODES>
          [env: VORN_LIGHT_BOOTNODE=]
      --faucet-base-url <FAUCET_BASE_URL>
          [env: VORN_FAUCET_BASE_URL=]
      --faucet-api-key <FAUCET_API_KEY>
          [env: VORN_FAUCET_API_KEY]
      --ws-url <WS_URL>
          [env: SUBSTRATE_WS_URL=] [default: ws://127.0.0.1:9944]
      --signer-uri <SIGNER_URI>
          [env: VORN_SIGNER_URI]
      --eth-private-key <ETH_PRIVATE_KEY>
          [env: VORN_ETH_PRIVKEY]
      --context-radius <CONTEXT_RADIUS>
          [default: 2]
      --spawn-x <SPAWN_X>
          [default: 128]
      --spawn-y <SPAWN_Y>
          [default: 128]
      --spawn-radius <SPAWN_RADIUS>
          [default: 2]
      --memory-window <MEMORY_WINDOW>
          [env: VORN_MEMORY_WINDOW=] [default: 8]
      --memory-chain-id <MEMORY_CHAIN_ID>
          Memory 分桶用链 ID（默认从内嵌/当前 chain spec 的 `id` 推断，见启动日志）。 [env: VORN_MEMORY_CHAIN_ID=]
      --memory-owner-key <MEMORY_OWNER_KEY>
          Memory 持久化必选会话键（Rpc/Light）；有 EVM 地址时与地址组合为命名空间，避免多机共用同一目录时串文件。 [env: VORN_MEMORY_OWNER_KEY]
      --settings-path <SETTINGS_PATH>
          Defaults to `~/.config/vorn/vorn-standalone-api-settings.json` [env: VORN_STANDALONE_SETTINGS_PATH=]
  -h, --help
          Print help
)";

// The names in the command list are padded to the longest one, so a longer subcommand would shift
// every description.
inline const std::string kKeygenHelp = R"(Cryptographic key generation (exits; does not start HTTP server)

Usage: vorn-standalone-api keygen <COMMAND>

Commands:
  eth   New ETH / Frontier keypair (OS CSPRNG via getrandom)
  help  Print this message or the help of the given subcommand(s)

Options:
  -h, --help  Print help
)";

// This command has no subcommands, so the usage line ends at its name and there is no command
// list.
inline const std::string kEthHelp = R"(New ETH / Frontier keypair (OS CSPRNG via getrandom)

Usage: vorn-standalone-api keygen eth

Options:
  -h, --help  Print help
)";

}  // namespace vorn::cli_help
