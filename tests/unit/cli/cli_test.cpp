#include "settings/cli.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/cli_help.hpp"

namespace vorn::settings {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup lookup(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

std::expected<Cli, CliExit> parse(std::vector<std::string> args, Env env = {}) {
  args.insert(args.begin(), "/usr/local/bin/vorn-standalone-api");
  return parse_command_line(args, lookup(std::move(env)));
}

Cli parse_ok(std::vector<std::string> args, Env env = {}) {
  auto r = parse(std::move(args), std::move(env));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  return r ? *r : Cli{};
}

CliExit parse_exit(std::vector<std::string> args, Env env = {}) {
  auto r = parse(std::move(args), std::move(env));
  EXPECT_FALSE(r.has_value());
  return r ? CliExit{} : r.error();
}

const std::string kUsage = "Usage: vorn-standalone-api [OPTIONS] [COMMAND]";

std::string error_text(const std::string& body, const std::string& usage = kUsage) {
  return "error: " + body + "\n\n" + usage + "\n\nFor more information, try '--help'.\n";
}

using cli_help::kEthHelp;
using cli_help::kKeygenHelp;
using cli_help::kRootHelp;

struct ExitCase {
  std::vector<std::string> args;
  std::string text;
  OutputStream stream;
  int status;
};

class CliExitTable : public testing::TestWithParam<ExitCase> {};

TEST_P(CliExitTable, WritesExactTextAndStatus) {
  const ExitCase& c = GetParam();
  const CliExit exit = parse_exit(c.args);
  EXPECT_EQ(exit.text, c.text);
  EXPECT_EQ(exit.stream, c.stream);
  EXPECT_EQ(exit.status, c.status);
}

constexpr auto kOut = OutputStream::Stdout;
constexpr auto kErr = OutputStream::Stderr;

INSTANTIATE_TEST_SUITE_P(
    HelpRequests, CliExitTable,
    testing::Values(ExitCase{{"--help"}, kRootHelp, kOut, 0}, ExitCase{{"-h"}, kRootHelp, kOut, 0},
                    ExitCase{{"help"}, kRootHelp, kOut, 0},
                    ExitCase{{"--bind", "127.0.0.1:1", "--help"}, kRootHelp, kOut, 0},
                    ExitCase{{"help", "keygen"}, kKeygenHelp, kOut, 0},
                    ExitCase{{"keygen", "--help"}, kKeygenHelp, kOut, 0},
                    ExitCase{{"keygen", "help"}, kKeygenHelp, kOut, 0},
                    ExitCase{{"help", "keygen", "eth"}, kEthHelp, kOut, 0},
                    ExitCase{{"keygen", "eth", "-h"}, kEthHelp, kOut, 0},
                    // keygen needs eth: its help goes to standard error.
                    ExitCase{{"keygen"}, kKeygenHelp, kErr, 2}));

INSTANTIATE_TEST_SUITE_P(
    Errors, CliExitTable,
    testing::Values(
        ExitCase{{"--version"}, error_text("unexpected argument '--version' found"), kErr, 2},
        ExitCase{{"-V"}, error_text("unexpected argument '-V' found"), kErr, 2},
        ExitCase{{"--bnd", "x"},
                 error_text("unexpected argument '--bnd' found\n\n  tip: a similar argument exists: '--bind'"), kErr, 2},
        // The value of a mistyped flag is not echoed.
        ExitCase{{"--bnd=10.0.0.1:80"},
                 error_text("unexpected argument '--bnd' found\n\n  tip: a similar argument exists: '--bind'"), kErr, 2},
        ExitCase{{"--bind"}, error_text("a value is required for '--bind <BIND>' but none was supplied"), kErr, 2},
        ExitCase{{"--bind", "--agent-id", "3"},
                 error_text("a value is required for '--bind <BIND>' but none was supplied"), kErr, 2},
        ExitCase{{"--bind", "a", "--bind=b"},
                 error_text("the argument '--bind <BIND>' cannot be used multiple times"), kErr, 2},
        ExitCase{{"--chain-backend", "RPC"},
                 error_text("invalid value 'RPC' for '--chain-backend <CHAIN_BACKEND>'\n"
                            "  [possible values: light, rpc, memory]"),
                 kErr, 2},
        ExitCase{{"--chain-backend", " rpc"},
                 error_text("invalid value ' rpc' for '--chain-backend <CHAIN_BACKEND>'\n"
                            "  [possible values: light, rpc, memory]\n\n  tip: a similar value exists: 'rpc'"),
                 kErr, 2},
        ExitCase{{"--runtime-mode=Native"},
                 error_text("invalid value 'Native' for '--runtime-mode <RUNTIME_MODE>'\n"
                            "  [possible values: auto, native, frontier]\n\n  tip: a similar value exists: 'native'"),
                 kErr, 2},
        ExitCase{{"--runtime-mode", "evm"},
                 error_text("invalid value 'evm' for '--runtime-mode <RUNTIME_MODE>'\n"
                            "  [possible values: auto, native, frontier]"),
                 kErr, 2},
        ExitCase{{"--chain-backend="},
                 error_text("a value is required for '--chain-backend <CHAIN_BACKEND>' but none was supplied\n"
                            "  [possible values: light, rpc, memory]"),
                 kErr, 2},
        ExitCase{{"--allow-non-local-bind", "TRUE"},
                 error_text("invalid value 'TRUE' for '--allow-non-local-bind <ALLOW_NON_LOCAL_BIND>'\n"
                            "  [possible values: true, false]"),
                 kErr, 2},
        ExitCase{{"--allow-non-local-bind"},
                 error_text("a value is required for '--allow-non-local-bind <ALLOW_NON_LOCAL_BIND>' but none was "
                            "supplied\n  [possible values: true, false]"),
                 kErr, 2},
        ExitCase{{"--spawn-x=-1"},
                 error_text("invalid value '-1' for '--spawn-x <SPAWN_X>': -1 is not in 0..=4294967295"), kErr, 2},
        ExitCase{{"--spawn-y", "4294967296"},
                 error_text("invalid value '4294967296' for '--spawn-y <SPAWN_Y>': 4294967296 is not in 0..=4294967295"),
                 kErr, 2},
        ExitCase{{"--spawn-radius=-99999999999999999999"},
                 error_text("invalid value '-99999999999999999999' for '--spawn-radius <SPAWN_RADIUS>': number too "
                            "small to fit in target type"),
                 kErr, 2},
        ExitCase{{"--spawn-x", "-1"}, error_text("unexpected argument '-1' found"), kErr, 2},
        ExitCase{{"--tick-interval-ms=-5"},
                 error_text("invalid value '-5' for '--tick-interval-ms <TICK_INTERVAL_MS>': invalid digit found in "
                            "string"),
                 kErr, 2},
        ExitCase{{"--tick-interval-ms", "18446744073709551616"},
                 error_text("invalid value '18446744073709551616' for '--tick-interval-ms <TICK_INTERVAL_MS>': number "
                            "too large to fit in target type"),
                 kErr, 2},
        ExitCase{{"--memory-window", "1.5"},
                 error_text("invalid value '1.5' for '--memory-window <MEMORY_WINDOW>': invalid digit found in string"),
                 kErr, 2},
        ExitCase{{"--chain-spec-path="},
                 error_text("a value is required for '--chain-spec-path <CHAIN_SPEC_PATH>' but none was supplied"),
                 kErr, 2},
        ExitCase{{"--bind", "\xff\xfe"}, error_text("invalid UTF-8 was detected in one or more arguments"), kErr, 2},
        ExitCase{{"serve"}, error_text("unrecognized subcommand 'serve'"), kErr, 2},
        ExitCase{{"keygn"},
                 error_text("unrecognized subcommand 'keygn'\n\n  tip: a similar subcommand exists: 'keygen'"), kErr,
                 2},
        ExitCase{{"help", "nope"}, error_text("unrecognized subcommand 'nope'"), kErr, 2},
        ExitCase{{"--", "keygen"},
                 error_text("unexpected argument 'keygen' found\n\n"
                            "  tip: subcommand 'keygen' exists; to use it, remove the '--' before it"),
                 kErr, 2},
        ExitCase{{"keygen", "rsa"},
                 error_text("unrecognized subcommand 'rsa'", "Usage: vorn-standalone-api keygen <COMMAND>"), kErr, 2},
        ExitCase{{"keygen", "eth", "--bind", "127.0.0.1:1"},
                 error_text("unexpected argument '--bind' found", "Usage: vorn-standalone-api keygen eth"), kErr, 2},
        ExitCase{{"keygen", "eth", "extra"},
                 error_text("unexpected argument 'extra' found", "Usage: vorn-standalone-api keygen eth"), kErr, 2},
        ExitCase{{"keygen", "--help=1"},
                 error_text("unexpected value '1' for '--help' found; no more were expected",
                            "Usage: vorn-standalone-api keygen <COMMAND>"),
                 kErr, 2},
        ExitCase{{"keygen", "--hel"},
                 error_text("unexpected argument '--hel' found\n\n  tip: a similar argument exists: '--help'",
                            "Usage: vorn-standalone-api keygen <COMMAND>"),
                 kErr, 2},
        ExitCase{{"keygen", "-x"},
                 error_text("unexpected argument '-x' found", "Usage: vorn-standalone-api keygen <COMMAND>"), kErr, 2},
        ExitCase{{"keygen", "eth", "--help=yes"},
                 error_text("unexpected value 'yes' for '--help' found; no more were expected",
                            "Usage: vorn-standalone-api keygen eth"),
                 kErr, 2},
        ExitCase{{"keygen", "eth", "-q"},
                 error_text("unexpected argument '-q' found", "Usage: vorn-standalone-api keygen eth"), kErr, 2}));

TEST(Cli, NoArgumentsGiveTheDefaults) {
  const Cli cli = parse_ok({});
  ServeArgs expected;
  expected.bind = "127.0.0.1:8790";
  expected.agent_id = "1";
  expected.tick_interval_ms = 1200;
  expected.ws_url = "ws://127.0.0.1:9944";
  expected.context_radius = 2;
  expected.spawn_x = 128;
  expected.spawn_y = 128;
  expected.spawn_radius = 2;
  expected.memory_window = 8;
  EXPECT_EQ(cli.serve, expected);
  EXPECT_FALSE(cli.keygen.has_value());
}

TEST(Cli, EveryOptionTakesItsValue) {
  const Cli cli = parse_ok({"--bind", "[::1]:0", "--allow-non-local-bind=false", "--agent-id", "",
                            "--tick-interval-ms", "+5", "--chain-backend", "rpc", "--runtime-mode=frontier",
                            "--chain-spec-path", "spec.json", "--chain-spec-url", "http://x/spec",
                            "--bootnodes", "a", "--faucet-base-url", "http://f", "--faucet-api-key", "k",
                            "--ws-url=ws://h:1", "--signer-uri", "//Alice", "--eth-private-key", "0x01",
                            "--context-radius=-0", "--spawn-x", "4294967295", "--spawn-y=+7", "--spawn-radius", "3",
                            "--memory-window", "18446744073709551615", "--memory-chain-id", "c",
                            "--memory-owner-key", "o", "--settings-path", "s.json"});
  const ServeArgs& s = cli.serve;
  EXPECT_EQ(s.bind, "[::1]:0");
  EXPECT_EQ(s.allow_non_local_bind, false);
  EXPECT_EQ(s.agent_id, "");
  EXPECT_EQ(s.tick_interval_ms, 5u);
  EXPECT_EQ(s.chain_backend, ChainBackendKind::Rpc);
  EXPECT_EQ(s.runtime_mode, RuntimeMode::Frontier);
  EXPECT_EQ(s.chain_spec_path, std::filesystem::path("spec.json"));
  EXPECT_EQ(s.chain_spec_url, "http://x/spec");
  EXPECT_EQ(s.bootnodes, std::vector<std::string>{"a"});
  EXPECT_EQ(s.faucet_base_url, "http://f");
  EXPECT_EQ(s.faucet_api_key, "k");
  EXPECT_EQ(s.ws_url, "ws://h:1");
  EXPECT_EQ(s.signer_uri, "//Alice");
  EXPECT_EQ(s.eth_private_key, "0x01");
  EXPECT_EQ(s.context_radius, 0u);
  EXPECT_EQ(s.spawn_x, 4294967295u);
  EXPECT_EQ(s.spawn_y, 7u);
  EXPECT_EQ(s.spawn_radius, 3u);
  EXPECT_EQ(s.memory_window, 18446744073709551615u);
  EXPECT_EQ(s.memory_chain_id, "c");
  EXPECT_EQ(s.memory_owner_key, "o");
  EXPECT_EQ(s.settings_path, std::filesystem::path("s.json"));
}

TEST(Cli, LoneHyphenIsAValue) { EXPECT_EQ(parse_ok({"--agent-id", "-"}).serve.agent_id, "-"); }

TEST(Cli, BooleanIsAValueNotASwitch) {
  EXPECT_EQ(parse_ok({"--allow-non-local-bind", "true"}).serve.allow_non_local_bind, true);
  EXPECT_EQ(parse_ok({"--allow-non-local-bind=true"}).serve.allow_non_local_bind, true);
  EXPECT_EQ(parse_ok({"--allow-non-local-bind", "false"}).serve.allow_non_local_bind, false);
  EXPECT_EQ(parse_ok({}).serve.allow_non_local_bind, std::nullopt);
  for (const char* bad : {"1", "yes", "True"}) EXPECT_EQ(parse_exit({"--allow-non-local-bind", bad}).status, 2);
}

TEST(Cli, OptionValuesMayLookLikeSubcommands) {
  const Cli cli = parse_ok({"--agent-id", "keygen", "--bind", "help"});
  EXPECT_EQ(cli.serve.agent_id, "keygen");
  EXPECT_EQ(cli.serve.bind, "help");
  EXPECT_FALSE(cli.keygen.has_value());
}

TEST(Cli, BootnodesSplitAndAccumulate) {
  EXPECT_EQ(parse_ok({"--bootnodes", "a,,b", "--bootnodes=c"}).serve.bootnodes,
            (std::vector<std::string>{"a", "", "b", "c"}));
  EXPECT_EQ(parse_ok({"--bootnodes="}).serve.bootnodes, std::vector<std::string>{""});
  EXPECT_EQ(parse_ok({}, {{"VORN_LIGHT_BOOTNODE", "x, y"}}).serve.bootnodes,
            (std::vector<std::string>{"x", " y"}));
  // The command line replaces the variable; it is not merged.
  EXPECT_EQ(parse_ok({"--bootnodes", "cli"}, {{"VORN_LIGHT_BOOTNODE", "env"}}).serve.bootnodes,
            std::vector<std::string>{"cli"});
}

TEST(Cli, KeygenEthTakesServerOptionsBeforeIt) {
  const Cli cli = parse_ok({"--bind", "127.0.0.1:9", "keygen", "eth"});
  EXPECT_EQ(cli.keygen, KeygenCommand::Eth);
  EXPECT_EQ(cli.serve.bind, "127.0.0.1:9");
}

TEST(CliEnv, VariablesFillWhatTheCommandLineLeftOut) {
  const Cli cli = parse_ok({"--agent-id", "7"}, {{"VORN_BIND", "127.0.0.2:1"},
                                                 {"VORN_AGENT_ID", "99"},
                                                 {"VORN_TICK_INTERVAL_MS", "50"},
                                                 {"VORN_CHAIN_BACKEND", "memory"},
                                                 {"VORN_ALLOW_NON_LOCAL_BIND", "true"},
                                                 {"SUBSTRATE_WS_URL", "ws://n:2"},
                                                 {"VORN_ETH_PRIVKEY", "0xab"},
                                                 {"VORN_STANDALONE_SETTINGS_PATH", "/tmp/s.json"}});
  EXPECT_EQ(cli.serve.bind, "127.0.0.2:1");
  EXPECT_EQ(cli.serve.agent_id, "7");
  EXPECT_EQ(cli.serve.tick_interval_ms, 50u);
  EXPECT_EQ(cli.serve.chain_backend, ChainBackendKind::Memory);
  EXPECT_EQ(cli.serve.allow_non_local_bind, true);
  EXPECT_EQ(cli.serve.ws_url, "ws://n:2");
  EXPECT_EQ(cli.serve.eth_private_key, "0xab");
  EXPECT_EQ(cli.serve.settings_path, std::filesystem::path("/tmp/s.json"));
}

TEST(CliEnv, CommandLineValueMeansTheVariableIsNotRead) {
  EXPECT_EQ(parse_ok({"--tick-interval-ms", "5"}, {{"VORN_TICK_INTERVAL_MS", "abc"}}).serve.tick_interval_ms, 5u);
}

TEST(CliEnv, SpatialOptionsHaveNoVariable) {
  EXPECT_EQ(parse_ok({}, {{"VORN_SPAWN_X", "1"}, {"SPAWN_X", "1"}}).serve.spawn_x, 128u);
}

TEST(CliEnv, EmptyVariableIsAValue) {
  EXPECT_EQ(parse_ok({}, {{"VORN_BIND", ""}}).serve.bind, "");
  EXPECT_EQ(parse_exit({}, {{"VORN_CHAIN_SPEC_PATH", ""}}).text,
            error_text("a value is required for '--chain-spec-path <CHAIN_SPEC_PATH>' but none was supplied"));
  EXPECT_EQ(parse_exit({}, {{"VORN_TICK_INTERVAL_MS", ""}}).text,
            error_text("invalid value '' for '--tick-interval-ms <TICK_INTERVAL_MS>': cannot parse integer from "
                       "empty string"));
}

TEST(CliEnv, BadVariableFailsKeygenEthToo) {
  const Env env{{"VORN_TICK_INTERVAL_MS", "abc"}};
  const std::string expected = error_text(
      "invalid value 'abc' for '--tick-interval-ms <TICK_INTERVAL_MS>': invalid digit found in string");
  EXPECT_EQ(parse_exit({}, env).text, expected);
  const CliExit keygen = parse_exit({"keygen", "eth"}, env);
  EXPECT_EQ(keygen.text, expected);
  EXPECT_EQ(keygen.status, 2);
  // Help answers before any variable is read.
  EXPECT_EQ(parse_exit({"--help"}, env).status, 0);
}

TEST(CliEnv, InvalidUtf8VariableIsRefused) {
  EXPECT_EQ(parse_exit({}, {{"VORN_AGENT_ID", "\xc3\x28"}}).text,
            error_text("invalid UTF-8 was detected in one or more arguments"));
}

// Secret variables are named only; URL variables show their URL without its secrets.
TEST(CliHelp, ShowsSetVariablesButNeverSecretOnes) {
  const Env env{{"VORN_BIND", "127.0.0.9:1"},
                {"VORN_FAUCET_API_KEY", "faucet-secret-1"},
                {"VORN_SIGNER_URI", "//secret-uri-2"},
                {"VORN_ETH_PRIVKEY", "0xsecretkey3"},
                {"VORN_MEMORY_OWNER_KEY", "owner-secret-4"},
                {"SUBSTRATE_WS_URL", "wss://u:ws-pw-5@node.example.org/ws/v3/0123456789abcdef0123456789abcdef"},
                {"VORN_CHAIN_SPEC_URL", "http://spec.example.org/spec.json?apikey=spec-key-6"},
                {"VORN_FAUCET_BASE_URL", "http://faucet.example.org/api#token=faucet-token-7"}};
  const CliExit help = parse_exit({"--help"}, env);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.text.find("[env: VORN_BIND=127.0.0.9:1] [default: 127.0.0.1:8790]"), std::string::npos);
  for (const char* secret : {"faucet-secret-1", "secret-uri-2", "secretkey3", "owner-secret-4", "ws-pw-5",
                             "0123456789abcdef", "spec-key-6", "faucet-token-7"}) {
    EXPECT_EQ(help.text.find(secret), std::string::npos) << secret;
  }
  for (const char* shown : {"[env: VORN_FAUCET_API_KEY]", "[env: VORN_SIGNER_URI]", "[env: VORN_ETH_PRIVKEY]",
                            "[env: VORN_MEMORY_OWNER_KEY]", "[env: SUBSTRATE_WS_URL=wss://***@node.example.org/ws/v3/***]",
                            "[env: VORN_CHAIN_SPEC_URL=http://spec.example.org/spec.json?apikey=***]",
                            "[env: VORN_FAUCET_BASE_URL=http://faucet.example.org/api#***]"}) {
    EXPECT_NE(help.text.find(shown), std::string::npos) << shown;
  }
}

TEST(CliSecrets, ValueStartingWithHyphenIsNotEchoed) {
  for (const char* flag : {"--signer-uri", "--eth-private-key", "--faucet-api-key", "--memory-owner-key"}) {
    const CliExit exit = parse_exit({flag, "-Zsecret"});
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.text.find("-Z"), std::string::npos) << exit.text;
    EXPECT_NE(exit.text.find("a value is required for '" + std::string(flag)), std::string::npos) << exit.text;
  }
}

TEST(Cli, UsageNamesTheProgramByItsFileName) {
  const std::vector<std::string> args{"/opt/x/my-gateway", "--nope"};
  auto r = parse_command_line(args, lookup({}));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text.find("Usage: my-gateway [OPTIONS] [COMMAND]"), std::string::npos);
}

TEST(CliEnums, TextsAndLogNames) {
  EXPECT_EQ(chain_backend_kind_from_text("light"), ChainBackendKind::Light);
  EXPECT_EQ(chain_backend_kind_from_text("Light"), std::nullopt);
  EXPECT_EQ(log_name(ChainBackendKind::Light), "Light");
  EXPECT_EQ(log_name(ChainBackendKind::Rpc), "Rpc");
  EXPECT_EQ(log_name(ChainBackendKind::Memory), "Memory");
  EXPECT_EQ(accepted_text(ChainBackendKind::Memory), "memory");
  EXPECT_EQ(runtime_mode_from_text("auto"), RuntimeMode::Auto);
  EXPECT_EQ(runtime_mode_from_text(" native"), std::nullopt);
  EXPECT_EQ(accepted_text(RuntimeMode::Frontier), "frontier");
}

TEST(CliCommand, DeclaresTheOptionsInOrder) {
  const CommandSpec& cmd = cli_command();
  ASSERT_EQ(cmd.options.size(), 22u);
  EXPECT_EQ(cmd.options.front().long_name, "bind");
  EXPECT_EQ(cmd.options[8].env, "VORN_LIGHT_BOOTNODE");
  EXPECT_EQ(cmd.options.back().env, "VORN_STANDALONE_SETTINGS_PATH");
}

}  // namespace
}  // namespace vorn::settings
