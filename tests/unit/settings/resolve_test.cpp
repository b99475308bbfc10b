/*
 * Checks how command-line arguments, environment variables, saved settings and built-in defaults
 * combine into one resolved record. A case is an Input; with_parsed runs the real parser over it
 * and passes the result to resolve or outweighed, so parsing and resolution are tested together
 * and the process's own environment plays no part. The order of precedence differs between
 * settings, which is why the tables go setting by setting. Further tests tie the defaults to
 * README.md and the help text, and check which ignored options are reported and how the warning is
 * logged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "settings/cli.hpp"
#include "settings/resolve.hpp"
#include "support/captured_log.hpp"

using namespace vorn::settings;

namespace {

using Env = std::map<std::string, std::string>;

constexpr std::string_view kSpec = R"({"name":"VORN Mainnet","id":"vorn-mainnet","properties":{"isEthereum":true}})";
const std::string kBootnode = "/ip4/10.0.0.1/tcp/30333/p2p/12D3KooWTest";
const std::string kFaucet = "http://10.0.0.2:8080";

// Stands in for the defaults of the main network; the tests compare against these same constants,
// so a value that was not passed through unchanged shows up.
MainnetDefaults mainnet() { return MainnetDefaults{kSpec, kBootnode, kFaucet}; }

// Cases fill this by position, so the order of the fields matters: arguments, variables, saved
// record, then the main-network switch.
struct Input {
  std::vector<std::string> args;  // after the program path
  Env env;
  SavedSettings saved;
  bool with_mainnet = true;
};

// Parses the input's command line and hands it to `body` with the saved record and the context.
template <class Body>
auto with_parsed(const Input& in, Body body) {
  // The program path comes first, as in a real argument vector; cases leave it out.
  std::vector<std::string> args{"vorn-standalone-api"};
  args.insert(args.end(), in.args.begin(), in.args.end());
  const Env env = in.env;
  // An unset variable gives nullopt, one set to "" gives an empty string. The distinction must
  // survive, because an empty variable still counts as set and can keep a saved value from being
  // used.
  EnvLookup lookup = [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  auto cli = parse_command_line(args, lookup);
  EXPECT_TRUE(cli) << (cli ? "" : cli.error().text);
  // A parse failure has already been recorded as a test failure; an empty result of the type the
  // body returns lets the test go on without reading a missing Cli.
  if (!cli) return decltype(body(*cli, ResolveContext{})){};
  // The raw arguments go along with the parsed ones, so that resolution can tell an option that
  // was typed from one the parser filled with its default.
  return body(*cli, ResolveContext{args, lookup, in.with_mainnet ? mainnet() : MainnetDefaults{}});
}

ResolvedSettings resolve(const Input& in) {
  return with_parsed(in, [&](const Cli& cli, const ResolveContext& context) {
    return resolve_settings(cli, in.saved, context);
  });
}

std::vector<OutweighedOption> outweighed(const Input& in) {
  return with_parsed(in, [&](const Cli& cli, const ResolveContext& context) {
    return outweighed_options(cli, in.saved, context);
  });
}

// Fields that the callback does not touch keep their initial state, so a case shows just the saved
// values that matter to it.
SavedSettings saved(const std::function<void(SavedSettings&)>& set) {
  SavedSettings s;
  set(s);
  return s;
}

using Strings = std::vector<std::string>;

}  // namespace

// With nothing given or saved, the backend is the light client, which is why the built-in
// specification and its boot node appear here. The optional settings stay absent and are not
// turned into empty strings.
TEST(Resolve, DefaultsWithTheMainNetwork) {
  const ResolvedSettings r = resolve({});
  EXPECT_EQ(r.bind, "127.0.0.1:8790");
  EXPECT_FALSE(r.allow_non_local_bind);
  EXPECT_EQ(r.agent_id, std::nullopt);
  EXPECT_FALSE(r.agent_id_explicit);
  EXPECT_EQ(r.tick_interval_ms, 1200u);
  EXPECT_EQ(r.chain_backend, ChainBackendKind::Light);
  EXPECT_EQ(r.runtime_mode, RuntimeMode::Frontier);
  EXPECT_EQ(r.chain_spec_path, std::nullopt);
  EXPECT_EQ(r.chain_spec_url, std::nullopt);
  EXPECT_EQ(r.builtin_chain_spec, kSpec);
  EXPECT_EQ(r.bootnodes, Strings{kBootnode});
  EXPECT_EQ(r.faucet_base_url, kFaucet);
  EXPECT_EQ(r.faucet_api_key, std::nullopt);
  EXPECT_EQ(r.ws_url, "ws://127.0.0.1:9944");
  EXPECT_EQ(r.signer_uri, std::nullopt);
  EXPECT_EQ(r.eth_private_key, std::nullopt);
  EXPECT_EQ(r.memory_window, 8u);
  EXPECT_EQ(r.context_radius, 2u);
  EXPECT_EQ(r.spawn_x, 128u);
  EXPECT_EQ(r.spawn_y, 128u);
  EXPECT_EQ(r.spawn_radius, 2u);
  EXPECT_EQ(r.memory_chain_id, std::nullopt);
  EXPECT_EQ(r.memory_owner_key, std::nullopt);
}

// The defaults as README.md's configuration table names them: each option
// of a row with its default (none for an empty cell; a row of several
// options lists one default per option, separated by ", ").
std::vector<std::pair<std::string, std::optional<std::string>>> readme_defaults() {
  // A file that cannot be opened simply yields no rows; the caller's check on the number of rows
  // turns that into a failure.
  std::ifstream file(std::string(VORN_SOURCE_DIR) + "/README.md");
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  bool in_section = false;
  for (std::string line; std::getline(file, line);) {
    // Any second-level heading opens or closes the section. A "### " line does not match the
    // prefix, so subsections stay inside it.
    if (line.starts_with("## ")) in_section = line == "## Configuration";
    if (!in_section || !line.starts_with("| `--")) continue;
    std::vector<std::string> cells;
    // Starts after the row's leading bar and takes the text up to each following bar. "| `--a` |
    // text | `5` |" gives three cells, and whatever follows the last bar is dropped.
    for (std::size_t from = 1, bar; (bar = line.find('|', from)) != std::string::npos; from = bar + 1) {
      cells.push_back(line.substr(from, bar - from));
    }
    if (cells.size() < 3) continue;
    // Splits a cell at its commas after removing the backticks: "`--a`, `--b`" gives "--a" and
    // "--b". Blank items are left out, so an empty cell gives an empty list, which stands for "no
    // default".
    auto pieces = [](std::string cell) {
      std::erase(cell, '`');
      std::vector<std::string> items;
      // When no comma is left, the end of the cell serves as one; the next start is then size + 1,
      // which ends the loop.
      for (std::size_t from = 0; from <= cell.size();) {
        const std::size_t comma = std::min(cell.find(',', from), cell.size());
        std::string item = cell.substr(from, comma - from);
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        if (!item.empty()) items.push_back(item);
        from = comma + 1;
      }
      return items;
    };
    const std::vector<std::string> flags = pieces(cells[0]), defaults = pieces(cells[2]);
    // Defaults are paired with options by position, so a row must name either none or exactly one
    // for each option; otherwise a value could be matched to the wrong option.
    EXPECT_TRUE(defaults.empty() || defaults.size() == flags.size()) << line;
    for (std::size_t i = 0; i < flags.size(); ++i) {
      out.emplace_back(flags[i], i < defaults.size() ? std::optional(defaults[i]) : std::nullopt);
    }
  }
  return out;
}

// The help names the defaults that README.md documents, and a start with
// nothing given resolves to them, also for the options the parser itself
// leaves absent.
TEST(Resolve, TheHelpAndAStartHaveTheDefaultsTheReadmeNames) {
  const auto documented = readme_defaults();
  // Without a lower bound, a renamed heading or a reformatted table would leave the loops below
  // with nothing to check and the test would pass.
  ASSERT_GE(documented.size(), 20u) << "the configuration table of README.md was not found";
  const std::vector<std::string> args{"vorn-standalone-api", "--help"};
  // A request for help comes back through the error side of the parse result, with the help as its
  // text. The lookup finds no variable, so the environment of the machine running the test cannot
  // affect it.
  auto help = parse_command_line(args, [](std::string_view) { return std::optional<std::string>(); });
  ASSERT_FALSE(help);
  const std::string& text = help.error().text;
  // The entry of one option: its flag line and the line below it.
  auto entry = [&](const std::string& flag) {
    // The indent before the flag and the " <" after it keep the search from stopping at a mention
    // in another option's description or at a longer flag with the same beginning.
    const std::size_t at = text.find("      " + flag + " <");
    if (at == std::string::npos) return std::string();
    const std::size_t second = text.find('\n', text.find('\n', at) + 1);
    return text.substr(at, second - at);
  };
  for (const auto& [flag, value] : documented) {
    const std::string shown = entry(flag);
    ASSERT_FALSE(shown.empty()) << flag << " is in README.md but not in the help";
    if (value) {
      // The help states a default in one of two ways: the parser's own "[default: …]" note, or a
      // "Defaults to" sentence for an option the parser leaves absent.
      const bool named = shown.find("[default: " + *value + "]") != std::string::npos ||
                         shown.find("Defaults to `" + *value + "`") != std::string::npos;
      EXPECT_TRUE(named) << flag << " should default to " << *value << ":\n" << shown;
    } else {
      EXPECT_EQ(shown.find("[default:"), std::string::npos) << flag << ":\n" << shown;
    }
  }

  const ResolvedSettings r = resolve({});
  // Resolved values written as the README writes them. Both enum settings go through
  // accepted_text, so the comparison uses the words a user would type.
  const std::map<std::string, std::string> resolved = {
      {"--bind", r.bind},
      {"--allow-non-local-bind", r.allow_non_local_bind ? "true" : "false"},
      {"--tick-interval-ms", std::to_string(r.tick_interval_ms)},
      {"--chain-backend", std::string(accepted_text(r.chain_backend))},
      {"--runtime-mode", std::string(accepted_text(r.runtime_mode))},
      {"--ws-url", r.ws_url},
      {"--context-radius", std::to_string(r.context_radius)},
      {"--spawn-x", std::to_string(r.spawn_x)},
      {"--spawn-y", std::to_string(r.spawn_y)},
      {"--spawn-radius", std::to_string(r.spawn_radius)},
      {"--memory-window", std::to_string(r.memory_window)},
  };
  std::size_t compared = 0;
  for (const auto& [flag, value] : documented) {
    const auto it = resolved.find(flag);
    // Options without an entry in the map, such as those with no plain default, were already
    // checked against the help above.
    if (it == resolved.end()) continue;
    ++compared;
    EXPECT_EQ(std::optional(it->second), value) << flag;
  }
  // Counting the matches catches the opposite gap: an option in the map with no README row would
  // otherwise be passed over in silence.
  EXPECT_EQ(compared, resolved.size()) << "an option with a resolved default is missing from README.md";
}

// The last field turns the main-network defaults off. The backend is still the light client, yet
// it now has no specification, boot node or faucet to fall back on.
TEST(Resolve, WithoutTheMainNetworkDefaults) {
  const ResolvedSettings r = resolve(Input{{}, {}, {}, false});
  EXPECT_EQ(r.builtin_chain_spec, std::nullopt);
  EXPECT_TRUE(r.bootnodes.empty());
  EXPECT_EQ(r.faucet_base_url, std::nullopt);
}

// One row per precedence rule: the inputs and the field they decide.
TEST(Resolve, PrecedenceTable) {
  auto bind = [](auto&& in) { return resolve(in).bind; };
  auto allow = [](auto&& in) { return resolve(in).allow_non_local_bind; };
  const SavedSettings saved_bind = saved([](auto& s) { s.bind = "127.0.0.9:1"; });

  // For the bind address a typed option, in either spelling, beats the saved value, and so does a
  // variable. The saved value beats only the default.
  EXPECT_EQ(bind(Input{{"--bind", "127.0.0.2:2"}, {}, saved_bind}), "127.0.0.2:2");
  EXPECT_EQ(bind(Input{{"--bind=127.0.0.3:3"}, {}, saved_bind}), "127.0.0.3:3");
  EXPECT_EQ(bind(Input{{}, {}, saved_bind}), "127.0.0.9:1");
  EXPECT_EQ(bind(Input{{}, {{"VORN_BIND", "127.0.0.4:4"}}, saved_bind}), "127.0.0.4:4");
  // A variable set to nothing still wins: the result is an empty address, not the saved one and
  // not the default.
  EXPECT_EQ(bind(Input{{}, {{"VORN_BIND", ""}}, saved_bind}), "");

  const SavedSettings saved_deny = saved([](auto& s) { s.allow_non_local_bind = false; });
  // Here the saved value beats the option, the reverse of the bind address: a saved refusal stands
  // against "true" on the command line, and it takes the variable to override it.
  EXPECT_FALSE(allow(Input{{"--allow-non-local-bind", "true"}, {}, saved_deny}));
  EXPECT_TRUE(allow(Input{{}, {{"VORN_ALLOW_NON_LOCAL_BIND", "true"}}, saved_deny}));
  EXPECT_TRUE(allow(Input{{"--allow-non-local-bind=true"}, {}, {}}));
  EXPECT_TRUE(allow(Input{{}, {}, saved([](auto& s) { s.allow_non_local_bind = true; })}));

  auto backend = [](auto&& in) { return resolve(in).chain_backend; };
  // Saved names are trimmed and matched without regard to case, and a recognised one beats the
  // option.
  EXPECT_EQ(backend(Input{{"--chain-backend", "rpc"}, {}, saved([](auto& s) { s.chain_backend = " MeMoRy\t"; })}),
            ChainBackendKind::Memory);
  // "ws" names no backend, so the saved text is treated as absent and the option decides. A blank
  // text does the same, and with no option either the default is used.
  EXPECT_EQ(backend(Input{{"--chain-backend", "rpc"}, {}, saved([](auto& s) { s.chain_backend = "ws"; })}),
            ChainBackendKind::Rpc);
  EXPECT_EQ(backend(Input{{}, {}, saved([](auto& s) { s.chain_backend = "  "; })}), ChainBackendKind::Light);
  EXPECT_EQ(backend(Input{{}, {{"VORN_CHAIN_BACKEND", "rpc"}}, saved([](auto& s) { s.chain_backend = "memory"; })}),
            ChainBackendKind::Rpc);
  EXPECT_EQ(backend(Input{{}, {}, saved([](auto& s) { s.chain_backend = " RPC "; })}), ChainBackendKind::Rpc);

  auto runtime = [](auto&& in) { return resolve(in).runtime_mode; };
  EXPECT_EQ(runtime(Input{{"--runtime-mode", "auto"}, {}, saved([](auto& s) { s.runtime_mode = "NATIVE"; })}),
            RuntimeMode::Native);
  EXPECT_EQ(runtime(Input{{}, {}, saved([](auto& s) { s.runtime_mode = " Frontier "; })}), RuntimeMode::Frontier);
  // The same rule as for the backend: "evm" names no mode, so the option's "auto" stands.
  EXPECT_EQ(runtime(Input{{"--runtime-mode", "auto"}, {}, saved([](auto& s) { s.runtime_mode = "evm"; })}),
            RuntimeMode::Auto);
  EXPECT_EQ(runtime(Input{{}, {{"VORN_RUNTIME_MODE", "auto"}}, saved([](auto& s) { s.runtime_mode = "native"; })}),
            RuntimeMode::Auto);

  auto tick = [](auto&& in) { return resolve(in).tick_interval_ms; };
  const SavedSettings saved_tick = saved([](auto& s) { s.tick_interval_ms = 500; });
  EXPECT_EQ(tick(Input{{}, {}, saved_tick}), 500u);
  EXPECT_EQ(tick(Input{{"--tick-interval-ms", "300"}, {}, saved_tick}), 300u);
  // A leading plus sign is accepted. 1200 is also the default, so this shows that a variable
  // counts because it is set, not because its value differs from the default; otherwise the saved
  // 500 would win.
  EXPECT_EQ(tick(Input{{}, {{"VORN_TICK_INTERVAL_MS", "+1200"}}, saved_tick}), 1200u);

  auto window = [](auto&& in) { return resolve(in).memory_window; };
  const SavedSettings saved_window = saved([](auto& s) { s.memory_window = 64; });
  EXPECT_EQ(window(Input{{}, {}, saved_window}), 64u);
  EXPECT_EQ(window(Input{{"--memory-window=3"}, {}, saved_window}), 3u);
  // As with the tick interval, a variable equal to the default of 8 still beats the saved 64.
  EXPECT_EQ(window(Input{{}, {{"VORN_MEMORY_WINDOW", "8"}}, saved_window}), 8u);

  // No variable exists for the position values: the saved value always wins.
  const ResolvedSettings pos = resolve(Input{{"--spawn-x", "9", "--context-radius", "4"},
                                             {},
                                             saved([](auto& s) {
                                               s.spawn_x = 5;
                                               // Zero is a real saved value and must not be taken
                                               // for "not saved", which would bring back the
                                               // default of 2.
                                               s.spawn_radius = 0;
                                             })});
  EXPECT_EQ(pos.spawn_x, 5u);
  EXPECT_EQ(pos.spawn_radius, 0u);
  // Nothing is saved for this one, so the option's 4 holds; spawn_y has neither and keeps its
  // default.
  EXPECT_EQ(pos.context_radius, 4u);
  EXPECT_EQ(pos.spawn_y, 128u);

  const SavedSettings saved_ws = saved([](auto& s) {
    s.ws_url = "ws://saved";
    s.signer_uri = "//Saved";
    s.eth_private_key = "0xsaved";
  });
  const ResolvedSettings args_only =
      resolve(Input{{"--ws-url", "ws://arg", "--signer-uri", "//Arg", "--eth-private-key", "0xarg"}, {}, saved_ws});
  EXPECT_EQ(args_only.ws_url, "ws://saved");
  EXPECT_EQ(args_only.signer_uri, "//Saved");
  // The three connection texts do not share one order: the saved URL and signer beat their
  // options, but the private key's option beats the saved key.
  EXPECT_EQ(args_only.eth_private_key, "0xarg");
  const ResolvedSettings vars = resolve(
      Input{{}, {{"SUBSTRATE_WS_URL", "ws://env"}, {"VORN_SIGNER_URI", ""}, {"VORN_ETH_PRIVKEY", "0xenv"}}, saved_ws});
  EXPECT_EQ(vars.ws_url, "ws://env");
  // An empty variable hides the saved signer and yields an empty text, not an absent one.
  EXPECT_EQ(vars.signer_uri, "");
  EXPECT_EQ(vars.eth_private_key, "0xenv");
  const ResolvedSettings saved_only = resolve(Input{{}, {}, saved_ws});
  EXPECT_EQ(saved_only.ws_url, "ws://saved");
  EXPECT_EQ(saved_only.signer_uri, "//Saved");
  EXPECT_EQ(saved_only.eth_private_key, "0xsaved");
}

// Only the in-memory backend takes the saved id or the default "1"; with the others an id must
// come from the option or the variable. The saved id is passed on untrimmed.
TEST(Resolve, AgentIdDependsOnTheBackend) {
  struct Case {
    const char* name;
    Input in;
    std::optional<std::string> agent_id;
    // True when the id came from the option or the variable, false when it was saved or defaulted,
    // even if an id is present.
    bool is_explicit;
  } cases[] = {
      {"memory, saved id", {{"--chain-backend", "memory"}, {}, saved([](auto& s) { s.agent_id = " 7 "; })}, " 7 ",
       false},
      {"memory, no saved id", {{"--chain-backend", "memory"}, {}, {}}, "1", false},
      {"memory, argument beats saved",
       {{"--chain-backend", "memory", "--agent-id", "9"}, {}, saved([](auto& s) { s.agent_id = "7"; })}, "9", true},
      {"memory from the saved backend", {{}, {}, saved([](auto& s) {
                                            // The backend has to be resolved before the id: no
                                            // option is given here, and the saved "Memory" is what
                                            // makes the saved id count.
                                            s.chain_backend = "Memory";
                                            s.agent_id = "4";
                                          })},
       "4", false},
      {"rpc ignores the saved id", {{"--chain-backend", "rpc"}, {}, saved([](auto& s) { s.agent_id = "7"; })},
       std::nullopt, false},
      {"light ignores the default", {{}, {}, {}}, std::nullopt, false},
      {"rpc with the variable", {{"--chain-backend", "rpc"}, {{"VORN_AGENT_ID", "5"}}, {}}, "5", true},
      {"light with the argument", {{"--agent-id=12"}, {}, {}}, "12", true},
  };
  for (const auto& c : cases) {
    const ResolvedSettings r = resolve(c.in);
    EXPECT_EQ(r.agent_id, c.agent_id) << c.name;
    EXPECT_EQ(r.agent_id_explicit, c.is_explicit) << c.name;
  }
}

// A path or URL replaces the built-in specification, which otherwise belongs to the light client
// alone. Boot nodes come from the variable, then the saved list, then the option. If that leaves
// none, the light client gets the default node, even beside a custom specification, while rpc gets
// an empty list.
TEST(Resolve, ChainSpecificationAndBootNodes) {
  struct Case {
    const char* name;
    Input in;
    // An empty saved path counts as none, but " spec.json" keeps its space, since a space may be
    // part of a file name. URLs are trimmed instead.
    std::optional<std::string> path;
    std::optional<std::string> url;
    bool builtin;
    // Blank entries are dropped, while the others keep their surrounding spaces: "", "  ", "
    // /ip4/1 ", "/ip4/2" becomes " /ip4/1 ", "/ip4/2".
    Strings bootnodes;
  } cases[] = {
      {"saved empty path", {{}, {}, saved([](auto& s) { s.chain_spec_path = ""; })}, std::nullopt, std::nullopt, true,
       {kBootnode}},
      {"saved path kept as written", {{}, {}, saved([](auto& s) { s.chain_spec_path = " spec.json"; })}, " spec.json",
       std::nullopt, false, {kBootnode}},
      {"argument path beats saved",
       {{"--chain-spec-path", "a.json"}, {}, saved([](auto& s) { s.chain_spec_path = "b.json"; })}, "a.json",
       std::nullopt, false, {kBootnode}},
      {"saved blank url", {{}, {}, saved([](auto& s) { s.chain_spec_url = "   "; })}, std::nullopt, std::nullopt, true,
       {kBootnode}},
      {"saved url trimmed", {{}, {}, saved([](auto& s) { s.chain_spec_url = "  http://spec  "; })}, std::nullopt,
       "http://spec", false, {kBootnode}},
      {"blank argument url falls back to saved",
       {{"--chain-spec-url", " "}, {}, saved([](auto& s) { s.chain_spec_url = "http://s"; })}, std::nullopt,
       "http://s", false, {kBootnode}},
      {"url variable set blank: no fallback",
       {{}, {{"VORN_CHAIN_SPEC_URL", " "}}, saved([](auto& s) { s.chain_spec_url = "http://s"; })}, std::nullopt,
       std::nullopt, true, {kBootnode}},
      {"saved boot nodes lose blank entries",
       {{}, {}, saved([](auto& s) { s.bootnodes = Strings{"", "  ", " /ip4/1 ", "/ip4/2"}; })}, std::nullopt,
       std::nullopt, true, {" /ip4/1 ", "/ip4/2"}},
      {"saved empty list with the light client", {{}, {}, saved([](auto& s) { s.bootnodes = Strings{}; })},
       std::nullopt, std::nullopt, true, {kBootnode}},
      {"saved empty list with rpc",
       {{"--chain-backend", "rpc"}, {}, saved([](auto& s) { s.bootnodes = Strings{}; })}, std::nullopt, std::nullopt,
       false, {}},
      {"saved list beats the argument",
       {{"--bootnodes", "/arg"}, {}, saved([](auto& s) { s.bootnodes = Strings{"/saved"}; })}, std::nullopt,
       std::nullopt, true, {"/saved"}},
      {"variable beats the saved list",
       {{}, {{"VORN_LIGHT_BOOTNODE", "/a,,/b"}}, saved([](auto& s) { s.bootnodes = Strings{"/saved"}; })},
       std::nullopt, std::nullopt, true, {"/a", "/b"}},
      {"argument list without a saved one", {{"--bootnodes", "/x,/y", "--bootnodes=/z"}, {}, {}}, std::nullopt,
       std::nullopt, true, {"/x", "/y", "/z"}},
      {"path with no boot nodes still gets the default", {{"--chain-spec-path", "p.json"}, {}, {}}, "p.json",
       std::nullopt, false, {kBootnode}},
      {"rpc has no built-in specification", {{"--chain-backend", "rpc"}, {}, {}}, std::nullopt, std::nullopt, false,
       {}},
  };
  for (const auto& c : cases) {
    const ResolvedSettings r = resolve(c.in);
    // Converted to a path first, so that both sides have the same optional type and an absent path
    // stays distinct from an empty one.
    EXPECT_EQ(r.chain_spec_path, c.path ? std::optional<std::filesystem::path>(*c.path) : std::nullopt) << c.name;
    EXPECT_EQ(r.chain_spec_url, c.url) << c.name;
    EXPECT_EQ(r.builtin_chain_spec.has_value(), c.builtin) << c.name;
    EXPECT_EQ(r.bootnodes, c.bootnodes) << c.name;
  }
}

TEST(Resolve, TrimmedTexts) {
  const SavedSettings ids = saved([](auto& s) {
    s.memory_chain_id = "  saved-chain ";
    s.memory_owner_key = "\tsaved-owner\xE3\x80\x80";
  });
  const ResolvedSettings from_saved = resolve(Input{{}, {}, ids});
  EXPECT_EQ(from_saved.memory_chain_id, "saved-chain");
  EXPECT_EQ(from_saved.memory_owner_key, "saved-owner");

  // A blank option still counts as given: it clears the setting, and the saved text does not come
  // back. A blank variable does the same, so a user can switch off a saved id for one run.
  const ResolvedSettings blank_args =
      resolve(Input{{"--memory-chain-id", "   ", "--memory-owner-key= "}, {}, ids});
  EXPECT_EQ(blank_args.memory_chain_id, std::nullopt);
  EXPECT_EQ(blank_args.memory_owner_key, std::nullopt);

  const ResolvedSettings blank_vars =
      resolve(Input{{}, {{"VORN_MEMORY_CHAIN_ID", ""}, {"VORN_MEMORY_OWNER_KEY", " "}}, ids});
  EXPECT_EQ(blank_vars.memory_chain_id, std::nullopt);
  EXPECT_EQ(blank_vars.memory_owner_key, std::nullopt);

  const ResolvedSettings args = resolve(Input{{"--memory-chain-id", " c ", "--memory-owner-key", " k "}, {}, ids});
  EXPECT_EQ(args.memory_chain_id, "c");
  EXPECT_EQ(args.memory_owner_key, "k");

  const ResolvedSettings faucet =
      resolve(Input{{"--faucet-base-url", " http://f ", "--faucet-api-key", "  key  "}, {}, {}});
  EXPECT_EQ(faucet.faucet_base_url, "http://f");
  EXPECT_EQ(faucet.faucet_api_key, "key");
  const ResolvedSettings blank_faucet = resolve(Input{{}, {{"VORN_FAUCET_BASE_URL", " "}, {"VORN_FAUCET_API_KEY", ""}}, {}});
  // The faucet address has a default from the main network, so a blank variable leads back to
  // that; the API key has none and ends up absent.
  EXPECT_EQ(blank_faucet.faucet_base_url, kFaucet);
  EXPECT_EQ(blank_faucet.faucet_api_key, std::nullopt);
}

// Comparing whole records means a change in which one of these saved fields began to affect any
// compared part of the result would fail here.
TEST(Resolve, SettingsThatResolutionNeverReads) {
  SavedSettings stored_only;
  stored_only.default_mode = "client";
  stored_only.memory_dir = "/elsewhere";
  stored_only.min_gas_wei = 5;
  stored_only.personality = "p";
  stored_only.qq_app_secret = "s";
  EXPECT_TRUE(resolve(Input{{}, {}, stored_only}) == resolve(Input{}));
}

// An argument matches if it is the flag itself or the flag followed by "=", whatever comes after,
// even nothing. Longer names, other case and a single dash do not match. An argument with an
// invalid UTF-8 byte is skipped, and the scan goes on to the ones after it.
TEST(CliFlagPresent, Table) {
  struct Case {
    Strings args;
    bool present;
  } cases[] = {
      {{"prog", "--bind"}, true},
      {{"prog", "--bind=1.2.3.4:5"}, true},
      {{"prog", "--bind="}, true},
      {{"--bind", "x"}, true},  // the program path is scanned too
      {{"prog", "--bindx"}, false},
      {{"prog", "--bind-address=1"}, false},
      {{"prog", "--BIND"}, false},
      {{"prog", "-bind"}, false},
      {{"prog", "x--bind"}, false},
      {{"prog", "--bind=\xFF"}, false},
      {{"prog", "--bind\xFF", "--bind"}, true},
      {{"prog"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli_flag_present(c.args, "--bind"), c.present) << ::testing::PrintToString(c.args);
  }
}

// White space here means the Unicode kind, not just ASCII, and nothing left after trimming gives
// nullopt. Inner spaces stay. An invalid byte is kept as content, and does not stop the space
// behind it from being trimmed.
TEST(TrimNonEmpty, Table) {
  using O = std::optional<std::string>;
  struct Case {
    O in;
    O out;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
      {"\xC2\xA0\xE2\x80\x83\xE3\x80\x80", std::nullopt},  // no-break, em and ideographic spaces
      {" a b ", "a b"},
      {"\xE2\x80\xA8x\xC2\x85", "x"},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // a zero-width space is no white space
      {"x\xFF ", "x\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_non_empty(c.in), c.out) << ::testing::PrintToString(c.in);
  }
}

// The five connection settings whose saved value outweighs the command line:
// each is reported when the option was given, its variable is not set and
// the saved value differs; a secret is reported by name only.
TEST(OutweighedOptions, Table) {
  struct Case {
    const char* name;
    Input in;
    std::vector<OutweighedOption> expected;
  };
  // Some values are deliberately untidy: " Memory " must be reported in its accepted spelling, and
  // the blank boot node must not show up in the report.
  const SavedSettings all_saved = saved([](auto& s) {
    s.chain_backend = " Memory ";
    s.runtime_mode = "native";
    s.ws_url = "ws://saved:9944";
    s.bootnodes = Strings{"/ip4/10.0.0.9/tcp/1/p2p/12D3KooWSaved", " "};
    s.signer_uri = "//SavedSecret";
  });
  const Strings all_args = {"--chain-backend", "rpc",      "--runtime-mode", "frontier",
                            "--ws-url",        "ws://arg", "--bootnodes",    "/ip4/10.0.0.8/tcp/2/p2p/12D3KooWArg",
                            "--signer-uri",    "//ArgSecret"};
  // The fields are the setting, its option, the variable that would override the saved value, the
  // saved value in force and the option's ignored value.
  const OutweighedOption backend{"chain_backend", "--chain-backend", "VORN_CHAIN_BACKEND", "memory", "rpc"};
  const OutweighedOption runtime{"runtime_mode", "--runtime-mode", "VORN_RUNTIME_MODE", "native", "frontier"};
  const OutweighedOption ws{"ws_url", "--ws-url", "SUBSTRATE_WS_URL", "ws://saved:9944", "ws://arg"};
  const OutweighedOption boot{"bootnodes", "--bootnodes", "VORN_LIGHT_BOOTNODE",
                              "/ip4/10.0.0.9/tcp/1/p2p/12D3KooWSaved", "/ip4/10.0.0.8/tcp/2/p2p/12D3KooWArg"};
  // Both values are absent because the URI may hold a secret. The comparison still uses the real
  // texts: with the same URI saved and given, nothing is reported.
  const OutweighedOption signer{"signer_uri", "--signer-uri", "VORN_SIGNER_URI", std::nullopt, std::nullopt};

  const std::vector<Case> cases = {
      {"all five given", {all_args, {}, all_saved}, {backend, runtime, ws, boot, signer}},
      {"with equals signs",
       {{"--runtime-mode=auto", "--ws-url=ws://arg"}, {}, all_saved},
       {{"runtime_mode", "--runtime-mode", "VORN_RUNTIME_MODE", "native", "auto"}, ws}},
      {"a set variable lets the option win",
       {all_args,
        {{"VORN_CHAIN_BACKEND", "rpc"},
         {"VORN_RUNTIME_MODE", ""},
         {"SUBSTRATE_WS_URL", "ws://env"},
         {"VORN_LIGHT_BOOTNODE", ""},
         {"VORN_SIGNER_URI", "//EnvSecret"}},
        all_saved},
       {}},
      {"a variable alone is no option given", {{}, {{"SUBSTRATE_WS_URL", "ws://env"}}, all_saved}, {}},
      {"nothing given", {{}, {}, all_saved}, {}},
      {"nothing saved", {all_args, {}, {}}, {}},
      {"the same values",
       {{"--chain-backend", "memory", "--runtime-mode", "native", "--ws-url", "ws://saved:9944", "--bootnodes",
         "/ip4/10.0.0.9/tcp/1/p2p/12D3KooWSaved", "--signer-uri", "//SavedSecret"},
        {},
        all_saved},
       {}},
      {"a saved text that names no value is ignored",
       {{"--chain-backend", "rpc", "--runtime-mode", "frontier"},
        {},
        saved([](auto& s) {
          // Neither text names a value, so resolution ignores both and the options take effect; a
          // warning would be wrong.
          s.chain_backend = "websocket";
          s.runtime_mode = "";
        })},
       {}},
      {"an empty saved list outweighs the given boot node",
       {{"--bootnodes", "/ip4/10.0.0.8/tcp/2/p2p/12D3KooWArg"}, {}, saved([](auto& s) { s.bootnodes = Strings{}; })},
       {{"bootnodes", "--bootnodes", "VORN_LIGHT_BOOTNODE", "", "/ip4/10.0.0.8/tcp/2/p2p/12D3KooWArg"}}},
  };
  // Compares whole lists, so the order of the reports is checked as well as their content.
  for (const Case& c : cases) EXPECT_EQ(outweighed(c.in), c.expected) << c.name;
}

TEST(OutweighedOptions, WarningNamesTheSourcesAndTheVariableButNoSecret) {
  // Must exist before the warning is issued, since the checks below read what it captured.
  vorn::testing::CapturedLog log;
  const Input in{{"--ws-url", "ws://arg", "--signer-uri", "//ArgSecret"},
                 {},
                 saved([](auto& s) {
                   s.ws_url = "ws://saved:9944";
                   s.signer_uri = "//SavedSecret";
                 })};
  warn_outweighed_options(outweighed(in), "/home/u/.config/vorn/my settings.json");
  // Both signer texts contain "Secret", so one search of the whole log covers the saved and the
  // ignored value.
  EXPECT_EQ(log.text().find("Secret"), std::string::npos) << log.text();
  const auto lines = log.lines_with("event=standalone.settings.cli_outweighed");
  ASSERT_EQ(lines.size(), 2u) << log.text();
  // The settings path contains a space, so the log line has to put it in quotes to keep the
  // key=value fields separable.
  EXPECT_NE(lines[0].find(" WARN vorn_standalone_api: saved setting outweighs the command-line option "
                          "event=standalone.settings.cli_outweighed setting=ws_url saved=ws://saved:9944 "
                          "settings_file=\"/home/u/.config/vorn/my settings.json\" ignored=ws://arg option=--ws-url "
                          "env_wins=SUBSTRATE_WS_URL"),
            std::string::npos)
      << lines[0];
  // Matching up to the end of the line, from the level onwards, shows that the saved= and ignored=
  // fields are left out altogether for a secret, not printed empty.
  EXPECT_TRUE(lines[1].ends_with(" WARN vorn_standalone_api: saved setting outweighs the command-line option "
                                 "event=standalone.settings.cli_outweighed setting=signer_uri "
                                 "settings_file=\"/home/u/.config/vorn/my settings.json\" option=--signer-uri "
                                 "env_wins=VORN_SIGNER_URI"))
      << lines[1];
}
