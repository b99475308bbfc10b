// The command line as a user meets it: help, refusals and their exit statuses.
#include <gtest/gtest.h>

#include "harness.hpp"
#include "support/cli_help.hpp"

namespace vorn::e2e {
namespace {

using cli_help::kKeygenHelp;
using cli_help::kRootHelp;

std::string root_error(std::string_view body) {
  return "error: " + std::string(body) +
         "\n\nUsage: vorn-standalone-api [OPTIONS] [COMMAND]\n\nFor more information, try '--help'.\n";
}

struct HelpCase {
  const char* name;
  std::vector<std::string> args;
  std::string_view text;
};

void PrintTo(const HelpCase& c, std::ostream* os) { *os << c.name; }

class HelpTest : public ::testing::TestWithParam<HelpCase> {};

// Help goes to standard output with status 0 and reads no settings: a
// settings path that is a folder would otherwise log a warning.
TEST_P(HelpTest, GoesToStandardOutputWithStatusZero) {
  Sandbox sandbox;
  std::filesystem::create_directories(sandbox.settings_file());
  auto p = sandbox.run({.args = GetParam().args});
  ASSERT_TRUE(p);
  const ExitResult r = p->wait_exit();
  EXPECT_TRUE(r.exited && r.code == 0) << describe(r);
  EXPECT_EQ(p->out(), GetParam().text);
  EXPECT_EQ(p->err(), "");
}

INSTANTIATE_TEST_SUITE_P(E2e, HelpTest,
                         ::testing::Values(HelpCase{"LongFlag", {"--help"}, kRootHelp},
                                           HelpCase{"ShortFlag", {"-h"}, kRootHelp},
                                           HelpCase{"HelpCommand", {"help"}, kRootHelp},
                                           HelpCase{"HelpKeygen", {"help", "keygen"}, kKeygenHelp},
                                           HelpCase{"KeygenHelpFlag", {"keygen", "--help"}, kKeygenHelp}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  std::vector<std::string> args;
  EnvList env;
  std::string text;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Every refusal: the parser's text on standard error, status 2, nothing on
// standard output (no log line, no server).
TEST_P(RefusalTest, ExitsTwoWithTheParsersText) {
  Sandbox sandbox;
  auto p = sandbox.run({.args = GetParam().args, .env = GetParam().env});
  ASSERT_TRUE(p);
  const ExitResult r = p->wait_exit();
  EXPECT_TRUE(r.exited && r.code == 2) << describe(r);
  EXPECT_EQ(p->err(), GetParam().text);
  EXPECT_EQ(p->out(), "");
  EXPECT_EQ(list_tree(sandbox.root()), (std::vector<std::string>{"home/", "work/"}));
}

INSTANTIATE_TEST_SUITE_P(
    E2e, RefusalTest,
    ::testing::Values(
        RefusalCase{"Version", {"--version"}, {}, root_error("unexpected argument '--version' found")},
        RefusalCase{"ShortVersion", {"-V"}, {}, root_error("unexpected argument '-V' found")},
        RefusalCase{"UnknownOption", {"--bogus"}, {}, root_error("unexpected argument '--bogus' found")},
        RefusalCase{"MisspeltOption",
                    {"--bnd", "127.0.0.1:1"},
                    {},
                    root_error("unexpected argument '--bnd' found\n\n  tip: a similar argument exists: '--bind'")},
        RefusalCase{"ValueMissingAtTheEnd",
                    {"--bind"},
                    {},
                    root_error("a value is required for '--bind <BIND>' but none was supplied")},
        RefusalCase{"ValueMissingBeforeAnotherOption",
                    {"--agent-id", "--bind", "127.0.0.1:1"},
                    {},
                    root_error("a value is required for '--agent-id <AGENT_ID>' but none was supplied")},
        RefusalCase{"RepeatedOption",
                    {"--bind", "127.0.0.1:1", "--bind=127.0.0.1:2"},
                    {},
                    root_error("the argument '--bind <BIND>' cannot be used multiple times")},
        RefusalCase{"InvalidEnumValue",
                    {"--chain-backend", "RPC"},
                    {},
                    root_error("invalid value 'RPC' for '--chain-backend <CHAIN_BACKEND>'\n"
                               "  [possible values: light, rpc, memory]")},
        RefusalCase{"EmptyEnumValue",
                    {"--runtime-mode="},
                    {},
                    root_error("a value is required for '--runtime-mode <RUNTIME_MODE>' but none was supplied\n"
                               "  [possible values: auto, native, frontier]")},
        RefusalCase{"InvalidBoolean",
                    {"--allow-non-local-bind", "TRUE"},
                    {},
                    root_error("invalid value 'TRUE' for '--allow-non-local-bind <ALLOW_NON_LOCAL_BIND>'\n"
                               "  [possible values: true, false]")},
        RefusalCase{"NegativeJoined",
                    {"--spawn-x=-1"},
                    {},
                    root_error("invalid value '-1' for '--spawn-x <SPAWN_X>': -1 is not in 0..=4294967295")},
        RefusalCase{"NegativeAsNextArgument", {"--spawn-x", "-1"}, {}, root_error("unexpected argument '-1' found")},
        RefusalCase{"BadVariableFailsKeygenToo",
                    {"keygen", "eth"},
                    {{"VORN_TICK_INTERVAL_MS", "soon"}},
                    root_error("invalid value 'soon' for '--tick-interval-ms <TICK_INTERVAL_MS>': invalid digit "
                               "found in string")},
        RefusalCase{"KeygenAlone", {"keygen"}, {}, std::string(kKeygenHelp)},
        RefusalCase{"KeygenUnknownWord",
                    {"keygen", "btc"},
                    {},
                    "error: unrecognized subcommand 'btc'\n\nUsage: vorn-standalone-api keygen <COMMAND>\n\n"
                    "For more information, try '--help'.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Secret variables are named in the help but their values never shown; the
// others show what they are set to.
TEST(E2eHelp, ShowsVariableValuesButNotSecrets) {
  Sandbox sandbox;
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"VORN_FAUCET_API_KEY", "faucet-secret-4711"},
      {"VORN_SIGNER_URI", "//signer-secret-4712"},
      {"VORN_ETH_PRIVKEY", "0x4713aaaabbbbccccddddeeeeffff0000111122223333444455556666777788889"},
      {"VORN_MEMORY_OWNER_KEY", "owner-secret-4714"},
  };
  Launch launch{.args = {"--help"}, .env = {{"VORN_BIND", "127.0.0.9:4715"}}};
  for (const auto& [name, value] : secrets) launch.env.emplace_back(name, value);
  auto p = sandbox.run(launch);
  ASSERT_TRUE(p);
  const ExitResult r = p->wait_exit();
  EXPECT_TRUE(r.exited && r.code == 0) << describe(r);
  const std::string out = p->out();
  EXPECT_NE(out.find("[env: VORN_BIND=127.0.0.9:4715] [default: 127.0.0.1:8790]"), std::string::npos) << out;
  for (const auto& [name, value] : secrets) {
    EXPECT_EQ(out.find(value), std::string::npos) << name;
    EXPECT_NE(out.find("[env: " + name + "]"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace vorn::e2e
