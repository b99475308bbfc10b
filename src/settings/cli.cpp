/*
 * Turns the program's arguments and environment into a filled Cli, or into a CliExit holding the
 * text, stream and exit code to end with; nothing is printed here. One option table drives
 * parsing, help and error messages, and an option's index in it identifies the option throughout.
 * Arguments are read left to right and the first error or help request ends the run. Environment
 * values then fill options not given, and table defaults fill what is still open. All three
 * sources store through the same validating function, so a value is checked alike wherever it
 * comes from.
 */
#include "settings/cli.hpp"

#include "platform/http/url.hpp"
#include "platform/integer_text.hpp"
#include "platform/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace vorn::settings {

namespace {

using std::string;
using std::string_view;

constexpr string_view kProgram = "vorn-standalone-api";
constexpr string_view kAbout = "Standalone Gateway: chain RPC/light + HTTP /v1 API (no LLM)";
constexpr string_view kKeygenAbout = "Cryptographic key generation (exits; does not start HTTP server)";
constexpr string_view kEthAbout = "New ETH / Frontier keypair (OS CSPRNG via getrandom)";
constexpr string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";
constexpr string_view kHelpFlagHelp = "Print help";

constexpr string_view kMemoryChainIdHelp =
    "Memory 分桶用链 ID（默认从内嵌/当前 chain spec 的 `id` 推断，见启动日志）。";
constexpr string_view kMemoryOwnerKeyHelp =
    "Memory 持久化必选会话键（Rpc/Light）；有 EVM 地址时与地址组合为命名空间，避免多机共用同一目录时串文件。";
constexpr string_view kSettingsPathHelp = "Defaults to `~/.config/vorn/vorn-standalone-api-settings.json`";

using T = OptionValueType;

// Each row gives the long name, field, value name, environment variable, default, type, help text,
// secret mark and, where set, the URL mark. An empty variable name means the environment is not
// asked; an empty default leaves the field as Cli starts it. The field text selects the target in
// store_value, so a new row needs a matching branch there.
constexpr std::array<OptionSpec, 22> kOptions{{
    {"bind", "bind", "BIND", "VORN_BIND", "127.0.0.1:8790", T::Text, "", false},
    {"allow-non-local-bind", "allow_non_local_bind", "ALLOW_NON_LOCAL_BIND", "VORN_ALLOW_NON_LOCAL_BIND", "",
     T::Boolean, "", false},
    {"agent-id", "agent_id", "AGENT_ID", "VORN_AGENT_ID", "1", T::Text, "", false},
    {"tick-interval-ms", "tick_interval_ms", "TICK_INTERVAL_MS", "VORN_TICK_INTERVAL_MS", "1200", T::U64, "", false},
    {"chain-backend", "chain_backend", "CHAIN_BACKEND", "VORN_CHAIN_BACKEND", "", T::ChainBackend, "", false},
    {"runtime-mode", "runtime_mode", "RUNTIME_MODE", "VORN_RUNTIME_MODE", "", T::RuntimeMode, "", false},
    {"chain-spec-path", "chain_spec_path", "CHAIN_SPEC_PATH", "VORN_CHAIN_SPEC_PATH", "", T::Path, "", false},
    {"chain-spec-url", "chain_spec_url", "CHAIN_SPEC_URL", "VORN_CHAIN_SPEC_URL", "", T::Text, "", false, true},
    {"bootnodes", "bootnodes", "BOOTNODES", "VORN_LIGHT_BOOTNODE", "", T::TextList, "", false},
    {"faucet-base-url", "faucet_base_url", "FAUCET_BASE_URL", "VORN_FAUCET_BASE_URL", "", T::Text, "", false, true},
    {"faucet-api-key", "faucet_api_key", "FAUCET_API_KEY", "VORN_FAUCET_API_KEY", "", T::Text, "", true},
    {"ws-url", "ws_url", "WS_URL", "SUBSTRATE_WS_URL", "ws://127.0.0.1:9944", T::Text, "", false, true},
    {"signer-uri", "signer_uri", "SIGNER_URI", "VORN_SIGNER_URI", "", T::Text, "", true},
    {"eth-private-key", "eth_private_key", "ETH_PRIVATE_KEY", "VORN_ETH_PRIVKEY", "", T::Text, "", true},
    {"context-radius", "context_radius", "CONTEXT_RADIUS", "", "2", T::U32, "", false},
    {"spawn-x", "spawn_x", "SPAWN_X", "", "128", T::U32, "", false},
    {"spawn-y", "spawn_y", "SPAWN_Y", "", "128", T::U32, "", false},
    {"spawn-radius", "spawn_radius", "SPAWN_RADIUS", "", "2", T::U32, "", false},
    {"memory-window", "memory_window", "MEMORY_WINDOW", "VORN_MEMORY_WINDOW", "8", T::U64, "", false},
    {"memory-chain-id", "memory_chain_id", "MEMORY_CHAIN_ID", "VORN_MEMORY_CHAIN_ID", "", T::Text,
     kMemoryChainIdHelp, false},
    {"memory-owner-key", "memory_owner_key", "MEMORY_OWNER_KEY", "VORN_MEMORY_OWNER_KEY", "", T::Text,
     kMemoryOwnerKeyHelp, true},
    {"settings-path", "settings_path", "SETTINGS_PATH", "VORN_STANDALONE_SETTINGS_PATH", "", T::Path,
     kSettingsPathHelp, false},
}};

// The position in these arrays is the numeric value of the enumerator: accepted_text and log_name
// index with it, and the parsers cast the index back. Reordering one array without its partner and
// the enum would swap meanings.
constexpr std::array<string_view, 3> kBackendTexts{"light", "rpc", "memory"};
constexpr std::array<string_view, 3> kBackendLogNames{"Light", "Rpc", "Memory"};
constexpr std::array<string_view, 3> kRuntimeTexts{"auto", "native", "frontier"};
constexpr std::array<string_view, 3> kRuntimeLogNames{"Auto", "Native", "Frontier"};
constexpr std::array<string_view, 2> kBoolTexts{"true", "false"};

// Refers to the same table the parser uses, so a caller of cli_command sees the options that are
// really accepted.
const CommandSpec kCommand{kProgram, kAbout, kKeygenAbout, kEthAbout, kOptions};

// ---- text helpers ----------------------------------------------------------

using utf8::decode;

bool is_utf8(string_view s) { return utf8::is_valid(s); }

// Invalid bytes become U+FFFD, so messages stay printable.
string lossy(string_view s) {
  string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (decode(s, i)) {
      out.append(s.substr(start, i - start));
    } else {
      // These are the three UTF-8 bytes of U+FFFD. A failed decode leaves `i` in place, so
      // stepping one byte on is what keeps the loop moving and lets it pick up the next valid
      // character.
      out += "\xEF\xBF\xBD";
      i = start + 1;
    }
  }
  return out;
}

// Bad bytes are replaced one by one just as in lossy, so a text and its lossy form give the same
// code points and the same width.
std::u32string code_points(string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (auto cp = decode(s, i)) {
      out += *cp;
    } else {
      out += U'\uFFFD';
      i = start + 1;
    }
  }
  return out;
}

// Characters that take two terminal columns, mainly CJK, Hangul, full-width forms and emoji. Some
// of the help texts are Chinese, so counting bytes or characters would misjudge the room they
// need.
bool is_wide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
         (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x20000 && c <= 0x3FFFD);
}

// Columns rather than bytes: one Chinese character followed by "a" is four bytes but three
// columns.
std::size_t display_width(string_view s) {
  std::size_t w = 0;
  for (char32_t c : code_points(s)) w += is_wide(c) ? 2 : 1;
  return w;
}

// Jaro similarity, used to suggest a defined name for a mistyped one.
double jaro(string_view lhs, string_view rhs) {
  const std::u32string a = code_points(lhs);
  const std::u32string b = code_points(rhs);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Equal characters match only when their positions differ by at most `range`, half the longer
  // length less one. For "ligth" and "light" this is 5 / 2 - 1 = 1. The test for zero keeps the
  // unsigned value from wrapping for one-character texts.
  std::size_t range = std::max(a.size(), b.size()) / 2;
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> a_hit(a.size()), b_hit(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The lower bound is compared before subtracting, since i - range would wrap near the start of
    // the text.
    const std::size_t lo = i > range ? i - range : 0;
    const std::size_t hi = std::min(b.size(), i + range + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // A character of `b` is used up by its first match, so a repeated letter in `a` cannot count
      // twice against a single one in `b`.
      if (!b_hit[j] && a[i] == b[j]) {
        a_hit[i] = b_hit[j] = true;
        ++matches;
        break;
      }
    }
  }
  // With no match the formula below would divide by zero.
  if (matches == 0) return 0.0;
  // Walks the matched characters of both texts in order and counts the places where they differ.
  // Both sides hold the same number of hits, so the inner search for the next hit in `b` ends
  // within the text.
  std::size_t transpositions = 0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_hit[i]) continue;
    while (!b_hit[k]) ++k;
    if (a[i] != b[k]) ++transpositions;
    ++k;
  }
  // A swapped pair shows up as two differing places. "ligth" against "light" matches all 5
  // characters with 2 places off, so 1 transposition, and scores (1 + 1 + 4/5) / 3, about 0.93.
  transpositions /= 2;
  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          static_cast<double>(matches - transpositions) / m) /
         3.0;
}

// Candidates more similar than 0.7, least similar first (ties keep their order).
std::vector<string> similar(string_view typed, std::span<const string_view> candidates) {
  std::vector<std::pair<double, string>> scored;
  for (string_view c : candidates) {
    const double score = jaro(typed, c);
    if (score > 0.7) scored.emplace_back(score, string(c));
  }
  // Callers that suggest a single name take the last element, the best match, so this ascending
  // order matters to them.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<string> out;
  for (auto& [score, name] : scored) out.push_back(std::move(name));
  return out;
}

bool has_whitespace(string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// A value that holds whitespace is shown quoted, so its edges stay visible.
string quoted_if_spaced(string_view s) {
  if (!has_whitespace(s)) return string(s);
  string out = "\"";
  for (char c : s) {
    // Quotes and backslashes are escaped so the closing quote stays recognizable, and line breaks
    // so the value stays on one line.
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

string join(std::span<const string_view> items, string_view sep) {
  string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// An empty span means the type has no fixed set of texts; callers test for that before they print
// a list of choices.
std::span<const string_view> possible_values(OptionValueType type) {
  switch (type) {
    case T::Boolean: return kBoolTexts;
    case T::ChainBackend: return kBackendTexts;
    case T::RuntimeMode: return kRuntimeTexts;
    default: return {};
  }
}

string flag_with_value(const OptionSpec& o) { return fmt::format("--{} <{}>", o.long_name, o.value_name); }

// ---- help output -------------------------------------------------------------

constexpr std::size_t kTermWidth = 100;
constexpr std::size_t kTab = 2;
// Ten columns, deeper than the flags, for help text placed on its own line.
constexpr string_view kNextLineIndent = "          ";

// One line of the options or arguments list. The width is kept beside the text because it decides
// the layout of the whole list.
struct HelpArg {
  string flag;       // "--bind <BIND>", "--help" or "[COMMAND]..."
  bool short_h = false;
  bool positional = false;
  string about;      // help text and bracketed details
  std::size_t about_width = 0;
};

// Lays the list out in two columns, or with each text below its flag. A single text that is too
// wide switches the whole list, so the entries stay uniform.
string render_args(const std::vector<HelpArg>& args) {
  std::size_t longest = 2;
  for (const auto& a : args) longest = std::max(longest, display_width(a.flag));
  bool next_line = false;
  for (const auto& a : args) {
    // Columns used before the text starts: the widest flag, a margin and a gap of two each, and
    // four for "-h, " unless positional. In the root help the widest flag takes 45, so 53 are
    // taken and 47 remain; the 62 columns of the settings path text alone exceed that and move all
    // texts to the next line.
    const std::size_t taken = longest + kTab * 2 + (a.positional ? 0 : 4);
    // The first test also protects the subtraction in the last one, which is unsigned. Lists whose
    // flags take at most 40 of the 100 columns stay in two columns even if a text is long.
    if (kTermWidth >= taken && static_cast<double>(taken) / static_cast<double>(kTermWidth) > 0.40 &&
        a.about_width > kTermWidth - taken) {
      next_line = true;
    }
  }
  string out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (i > 0) out += '\n';
    out += "  ";
    // Flags without a short form get four blanks in its place, so the long names line up under
    // "--help".
    if (!a.positional) out += a.short_h ? "-h, " : "    ";
    out += a.flag;
    if (next_line) {
      out += '\n';
      out += kNextLineIndent;
    } else {
      // Padding is computed in columns, so texts start at the same place: with "--help" as the
      // widest flag, exactly two blanks follow it.
      out.append(longest + kTab - display_width(a.flag), ' ');
    }
    out += a.about;
  }
  return out;
}

// Two columns in all cases. With "keygen" as the longest name, "help" is followed by 6 + 2 - 4 = 4
// blanks.
string render_commands(std::span<const std::pair<string_view, string_view>> commands) {
  std::size_t longest = 2;
  for (const auto& [name, about] : commands) longest = std::max(longest, display_width(name));
  string out;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i > 0) out += '\n';
    out += "  ";
    out += commands[i].first;
    out.append(longest + kTab - display_width(commands[i].first), ' ');
    out += commands[i].second;
  }
  return out;
}

HelpArg help_flag() { return HelpArg{"--help", true, false, string(kHelpFlagHelp), display_width(kHelpFlagHelp)}; }

// The default the help shows: the parser's own, or for the three options
// the parser leaves absent, the value the resolution falls back to.
string_view shown_default(const OptionSpec& o) {
  if (o.field == "chain_backend") return accepted_text(kDefaultChainBackend);
  if (o.field == "runtime_mode") return accepted_text(kDefaultRuntimeMode);
  if (o.field == "allow_non_local_bind") return kDefaultAllowNonLocalBind ? "true" : "false";
  return o.default_value;
}

// Builds the text after a flag: its help, then bracketed details in the order environment,
// default, possible values. The environment is read at this moment, so the root help shows what is
// currently set.
HelpArg option_help(const OptionSpec& o, const EnvLookup& env) {
  std::vector<string> details;
  if (!o.env.empty()) {
    // A secret option shows only the name of its variable; its value is not even looked up.
    if (o.secret) {
      details.push_back(fmt::format("[env: {}]", o.env));
    } else {
      // An unset variable and a missing lookup function both show as nothing after the equals
      // sign, just like a variable set to empty text.
      const std::optional<string> value = env ? env(o.env) : std::nullopt;
      const string shown = lossy(value.value_or(""));
      details.push_back(fmt::format("[env: {}={}]", o.env, o.url ? http::url_for_log(shown) : shown));
    }
  }
  if (const string_view shown = shown_default(o); !shown.empty()) {
    details.push_back(fmt::format("[default: {}]", quoted_if_spaced(shown)));
  }
  if (auto pv = possible_values(o.type); !pv.empty()) details.push_back(fmt::format("[possible values: {}]", join(pv, ", ")));
  string spec;
  for (std::size_t i = 0; i < details.size(); ++i) {
    if (i > 0) spec += ' ';
    spec += details[i];
  }
  string about(o.help);
  if (!spec.empty()) {
    if (!about.empty()) about += ' ';
    about += spec;
  }
  // The width leaves out the blank that joins help and details, so it can be one column less than
  // the text really takes; it serves only the layout choice in render_args.
  return HelpArg{flag_with_value(o), false, false, about, display_width(o.help) + display_width(spec)};
}

string finish_help(string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Whatever the sections ended with, the help ends in exactly one line break.
  text += '\n';
  return text;
}

// The place in the command tree whose usage and help are meant. It also serves as the current
// position while the words after `help` are followed.
enum class Level { Root, Keygen, Eth, HelpCommand, KeygenHelpCommand };

string usage_line(Level level, const string& bin) {
  switch (level) {
    case Level::Root: return fmt::format("Usage: {} [OPTIONS] [COMMAND]", bin);
    case Level::Keygen: return fmt::format("Usage: {} keygen <COMMAND>", bin);
    case Level::Eth: return fmt::format("Usage: {} keygen eth", bin);
    case Level::HelpCommand: return fmt::format("Usage: {} help [COMMAND]...", bin);
    case Level::KeygenHelpCommand: return fmt::format("Usage: {} keygen help [COMMAND]...", bin);
  }
  return {};
}

// Only the root help depends on `env`, because its options are the ones with environment
// variables.
string render_help(Level level, const string& bin, const EnvLookup& env) {
  string out;
  const string usage = usage_line(level, bin);
  switch (level) {
    case Level::Root: {
      const std::array<std::pair<string_view, string_view>, 2> commands{
          {{"keygen", kKeygenAbout}, {"help", kHelpCommandAbout}}};
      std::vector<HelpArg> args;
      for (const auto& o : kOptions) args.push_back(option_help(o, env));
      args.push_back(help_flag());
      out = fmt::format("{}\n\n{}\n\nCommands:\n{}\n\nOptions:\n{}", kAbout, usage, render_commands(commands),
                        render_args(args));
      break;
    }
    case Level::Keygen: {
      const std::array<std::pair<string_view, string_view>, 2> commands{
          {{"eth", kEthAbout}, {"help", kHelpCommandAbout}}};
      out = fmt::format("{}\n\n{}\n\nCommands:\n{}\n\nOptions:\n{}", kKeygenAbout, usage, render_commands(commands),
                        render_args({help_flag()}));
      break;
    }
    case Level::Eth:
      out = fmt::format("{}\n\n{}\n\nOptions:\n{}", kEthAbout, usage, render_args({help_flag()}));
      break;
    case Level::HelpCommand:
    case Level::KeygenHelpCommand: {
      const string_view arg_help = "Print help for the subcommand(s)";
      HelpArg arg{"[COMMAND]...", false, true, string(arg_help), display_width(arg_help)};
      out = fmt::format("{}\n\n{}\n\nArguments:\n{}", kHelpCommandAbout, usage, render_args({arg}));
      break;
    }
  }
  return finish_help(std::move(out));
}

// ---- errors ------------------------------------------------------------------

CliExit error_exit(const string& body, const string& suggestion, const string& usage) {
  // The suggestion is appended directly to the body, so a non-empty one must bring its own leading
  // blank line. Usage errors go to standard error with exit code 2.
  return CliExit{fmt::format("error: {}{}\n\n{}\n\nFor more information, try '--help'.\n", body, suggestion, usage),
                 OutputStream::Stderr, 2};
}

// No names gives empty text, so callers can pass the result of similar() on unchecked. Several
// names appear least similar first.
string tip_block(string_view kind, const std::vector<string>& names) {
  if (names.empty()) return {};
  string out = "\n\n  tip: ";
  if (names.size() == 1) {
    out += fmt::format("a similar {} exists: ", kind);
  } else {
    out += fmt::format("some similar {}s exist: ", kind);
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

// Names the option but not the argument that stood in place of its value, which may be part of a
// secret.
CliExit missing_value(const OptionSpec& o, const string& usage) {
  string body = fmt::format("a value is required for '{}' but none was supplied", flag_with_value(o));
  if (auto pv = possible_values(o.type); !pv.empty()) body += fmt::format("\n  [possible values: {}]", join(pv, ", "));
  return error_exit(body, "", usage);
}

CliExit invalid_choice(const OptionSpec& o, string_view value, const string& usage) {
  // An empty text is no choice at all, so `--chain-backend=` is reported as a missing value rather
  // than as an invalid ''.
  if (value.empty()) return missing_value(o, usage);
  const auto pv = possible_values(o.type);
  string body = fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", value, flag_with_value(o),
                            join(pv, ", "));
  std::vector<string> close = similar(value, pv);
  string suggestion;
  // Only the closest choice is offered: for the backend "ligth" the tip names 'light'.
  if (!close.empty()) suggestion = fmt::format("\n\n  tip: a similar value exists: '{}'", close.back());
  return error_exit(body, suggestion, usage);
}

// The rejected value is repeated in the message. Number and choice options may do this because no
// row of those types is marked secret; keep that so when adding rows.
CliExit invalid_number(const OptionSpec& o, string_view value, string_view reason, const string& usage) {
  return error_exit(fmt::format("invalid value '{}' for '{}': {}", value, flag_with_value(o), reason), "", usage);
}

// Gives neither the option nor its value, so a secret with broken bytes does not reach the output.
CliExit invalid_utf8(const string& usage) {
  return error_exit("invalid UTF-8 was detected in one or more arguments", "", usage);
}

CliExit unexpected_argument(string_view arg, const string& suggestion, const string& usage) {
  return error_exit(fmt::format("unexpected argument '{}' found", lossy(arg)), suggestion, usage);
}

CliExit unrecognized_subcommand(string_view word, std::span<const string_view> subcommands, const string& usage) {
  // The typed word is made printable before it is compared, so broken bytes count as ordinary
  // mismatches.
  return error_exit(fmt::format("unrecognized subcommand '{}'", lossy(word)),
                    tip_block("subcommand", similar(lossy(word), subcommands)), usage);
}

// ---- values ------------------------------------------------------------------

void split_list(string_view raw, std::vector<string>& out) {
  // Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty item.
  // Items are appended, so earlier ones in `out` remain.
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = raw.find(',', start);
    if (comma == string_view::npos) {
      out.emplace_back(raw.substr(start));
      return;
    }
    out.emplace_back(raw.substr(start, comma - start));
    start = comma + 1;
  }
}

// Validates one value of option `index` and stores it in `serve`.
std::optional<CliExit> store_value(ServeArgs& serve, std::size_t index, const string& raw, const string& usage) {
  const OptionSpec& o = kOptions[index];
  // Paths are handled before the UTF-8 check, because a file name on a POSIX system may hold any
  // bytes except zero and the slash.
  if (o.type == T::Path) {
    if (raw.empty()) return missing_value(o, usage);
    std::filesystem::path p(raw);
    if (o.field == "chain_spec_path") {
      serve.chain_spec_path = std::move(p);
    } else {
      serve.settings_path = std::move(p);
    }
    return std::nullopt;
  }
  // From here on the text is valid UTF-8, which lets the messages below repeat it without lossy().
  if (!is_utf8(raw)) return invalid_utf8(usage);
  switch (o.type) {
    // Text is taken as it is, empty text included. The field name picks the member.
    case T::Text: {
      if (o.field == "bind") serve.bind = raw;
      else if (o.field == "agent_id") serve.agent_id = raw;
      else if (o.field == "chain_spec_url") serve.chain_spec_url = raw;
      else if (o.field == "faucet_base_url") serve.faucet_base_url = raw;
      else if (o.field == "faucet_api_key") serve.faucet_api_key = raw;
      else if (o.field == "ws_url") serve.ws_url = raw;
      else if (o.field == "signer_uri") serve.signer_uri = raw;
      else if (o.field == "eth_private_key") serve.eth_private_key = raw;
      else if (o.field == "memory_chain_id") serve.memory_chain_id = raw;
      else if (o.field == "memory_owner_key") serve.memory_owner_key = raw;
      return std::nullopt;
    }
    case T::TextList:
      // Adds to the list instead of replacing it, which is what makes repeating the option useful.
      split_list(raw, serve.bootnodes);
      return std::nullopt;
    case T::Boolean:
      // Only these two lower-case spellings count; "1", "yes" or "True" end in the list of
      // possible values.
      if (raw == "true" || raw == "false") {
        serve.allow_non_local_bind = raw == "true";
        return std::nullopt;
      }
      return invalid_choice(o, raw, usage);
    case T::ChainBackend:
      if (auto kind = chain_backend_kind_from_text(raw)) {
        serve.chain_backend = kind;
        return std::nullopt;
      }
      return invalid_choice(o, raw, usage);
    case T::RuntimeMode:
      if (auto mode = runtime_mode_from_text(raw)) {
        serve.runtime_mode = mode;
        return std::nullopt;
      }
      return invalid_choice(o, raw, usage);
    case T::U64: {
      // On failure the parser's error text becomes the reason in the message. The tick interval
      // has its own target below; the other row of this type is the memory window.
      auto v = integer_text::parse_unsigned(raw);
      if (!v) return invalid_number(o, raw, v.error(), usage);
      (o.field == "tick_interval_ms" ? serve.tick_interval_ms : serve.memory_window) = *v;
      return std::nullopt;
    }
    case T::U32: {
      // Parsing as signed and checking the range afterwards lets a parsed -1 get the message "-1
      // is not in 0..=4294967295". Without the check, the cast below would wrap it to 4294967295.
      auto v = integer_text::parse_signed(raw);
      if (!v) return invalid_number(o, raw, v.error(), usage);
      if (*v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) {
        return invalid_number(o, raw, fmt::format("{} is not in 0..=4294967295", *v), usage);
      }
      const auto u = static_cast<std::uint32_t>(*v);
      if (o.field == "context_radius") serve.context_radius = u;
      else if (o.field == "spawn_x") serve.spawn_x = u;
      else if (o.field == "spawn_y") serve.spawn_y = u;
      else serve.spawn_radius = u;
      return std::nullopt;
    }
    // Paths have returned above; the case is here so that the switch names each type.
    case T::Path: break;
  }
  return std::nullopt;
}

// ---- parsing -----------------------------------------------------------------

constexpr std::array<string_view, 2> kRootSubcommands{"keygen", "help"};
constexpr std::array<string_view, 2> kKeygenSubcommands{"eth", "help"};
constexpr std::array<string_view, 1> kHelpOnly{"help"};

// Help that was asked for is a success: standard output and exit code 0.
CliExit help_exit(Level level, const string& bin, const EnvLookup& env) {
  return CliExit{render_help(level, bin, env), OutputStream::Stdout, 0};
}

// A lone "-" is an ordinary word. A true result also promises a second character, which callers
// rely on when they read a[1].
bool looks_like_flag(string_view a) { return a.size() > 1 && a.front() == '-'; }

// "-x" for the first character after the hyphen, however many follow.
string short_flag_text(string_view a) {
  std::size_t i = 1;
  // Decoding from index 1 moves `i` past one whole character, so "-xyz" gives "-x" and an accented
  // letter is not cut in half. If the bytes there are invalid, the whole rest is shown in
  // printable form.
  if (decode(a, i)) return string("-").append(a.substr(1, i - 1));
  return string("-").append(lossy(a.substr(1)));
}

// Names must match in full; a shortened "--agent" is unknown.
std::optional<std::size_t> find_option(string_view long_name) {
  for (std::size_t i = 0; i < kOptions.size(); ++i) {
    if (kOptions[i].long_name == long_name) return i;
  }
  return std::nullopt;
}

string long_suggestion(string_view typed, std::span<const string_view> longs) {
  std::vector<string> close = similar(lossy(typed), longs);
  if (close.empty()) return {};
  // Takes the last of the similar names, the closest one, and leaves the typed text out, since the
  // error line already shows it.
  return fmt::format("\n\n  tip: a similar argument exists: '--{}'", close.back());
}

// `help [COMMAND]...` under `level`: the help of the named command, on standard output.
CliExit help_subcommand(Level level, std::span<const string> rest, const string& bin, const EnvLookup& env) {
  // Each word moves one level down, so `help keygen eth` goes from the root to keygen to eth and
  // prints the eth help. Without words the help of the starting level is printed.
  Level current = level;
  for (const string& word : rest) {
    std::optional<Level> next;
    switch (current) {
      case Level::Root:
        if (word == "keygen") next = Level::Keygen;
        else if (word == "help") next = Level::HelpCommand;
        break;
      case Level::Keygen:
        if (word == "eth") next = Level::Eth;
        else if (word == "help") next = Level::KeygenHelpCommand;
        break;
      // The other levels have no subcommands, so one more word after them is refused.
      default: break;
    }
    // The usage shown is that of the level reached so far, where the unknown word would have had
    // to fit.
    if (!next) return error_exit(fmt::format("unrecognized subcommand '{}'", lossy(word)), "", usage_line(current, bin));
    current = *next;
  }
  return help_exit(current, bin, env);
}

// A stray word after "--": a subcommand name gets a hint, anything else is
// refused as the command would refuse it without the "--".
CliExit trailing_error(Level level, const string& arg, const string& bin) {
  const string usage = usage_line(level, bin);
  // Stays empty for eth, which has no subcommands; a word there is then reported as an unexpected
  // argument.
  std::span<const string_view> subs;
  if (level == Level::Root) subs = kRootSubcommands;
  if (level == Level::Keygen) subs = kKeygenSubcommands;
  if (std::find(subs.begin(), subs.end(), arg) != subs.end()) {
    return unexpected_argument(
        arg, fmt::format("\n\n  tip: subcommand '{}' exists; to use it, remove the '--' before it", arg), usage);
  }
  if (subs.empty()) return unexpected_argument(arg, "", usage);
  return unrecognized_subcommand(arg, subs, usage);
}

// A flag of a subcommand whose only flag is the help flag: that help, or the
// refusal of the flag.
CliExit help_only_flag(Level level, const string& a, const string& bin, const EnvLookup& env) {
  const string usage = usage_line(level, bin);
  if (a.starts_with("--")) {
    const string_view body = string_view(a).substr(2);
    // Without an equals sign find gives npos, and substr then takes the whole body as the name.
    const string_view name = body.substr(0, body.find('='));
    if (name != "help") return unexpected_argument("--" + string(name), long_suggestion(name, kHelpOnly), usage);
    // The name is shorter than the body only when an equals sign was present, so `--help=` is
    // refused too, with an empty value.
    if (name.size() < body.size()) {
      return error_exit(fmt::format("unexpected value '{}' for '--help' found; no more were expected",
                                    lossy(body.substr(name.size() + 1))),
                        "", usage);
    }
    return help_exit(level, bin, env);
  }
  // Only the first letter is examined, so "-hx" prints the help as well.
  if (a[1] == 'h') return help_exit(level, bin, env);
  return unexpected_argument(short_flag_text(a), "", usage);
}

// The arguments after `eth`: only the help flag is defined.
std::optional<CliExit> parse_eth(std::span<const string> rest, const string& bin, const EnvLookup& env) {
  const string usage = usage_line(Level::Eth, bin);
  bool trailing = false;
  // Apart from a single "--", the first argument settles the result, as each other branch returns.
  // Nothing left to object to means eth is accepted.
  for (const string& a : rest) {
    if (trailing) return trailing_error(Level::Eth, a, bin);
    if (a == "--") {
      trailing = true;
      continue;
    }
    if (looks_like_flag(a)) return help_only_flag(Level::Eth, a, bin, env);
    return unexpected_argument(a, "", usage);
  }
  return std::nullopt;
}

// The arguments after `keygen`: `eth` is required; without it the help of
// `keygen` goes to standard error.
std::expected<KeygenCommand, CliExit> parse_keygen(std::span<const string> rest, const string& bin,
                                                   const EnvLookup& env) {
  const string usage = usage_line(Level::Keygen, bin);
  bool trailing = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const string& a = rest[i];
    if (trailing) return std::unexpected(trailing_error(Level::Keygen, a, bin));
    // The remaining words belong to `help`, so `keygen help eth` prints the eth help and no key
    // command is returned. Help travels as the error value because it ends the program too.
    if (a == "help") return std::unexpected(help_subcommand(Level::Keygen, rest.subspan(i + 1), bin, env));
    if (a == "eth") {
      // All that follows `eth` is judged by eth's own rules, so this loop never sees it.
      if (auto exit = parse_eth(rest.subspan(i + 1), bin, env)) return std::unexpected(std::move(*exit));
      return KeygenCommand::Eth;
    }
    if (a == "--") {
      trailing = true;
      continue;
    }
    if (looks_like_flag(a)) return std::unexpected(help_only_flag(Level::Keygen, a, bin, env));
    return std::unexpected(unrecognized_subcommand(a, kKeygenSubcommands, usage));
  }
  // Reached for a bare `keygen` or `keygen --`. The same help text is a usage error here, with
  // exit code 2, unlike help that was requested.
  return std::unexpected(CliExit{render_help(Level::Keygen, bin, env), OutputStream::Stderr, 2});
}

string program_name(std::span<const string> args) {
  // The built-in name steps in when the argument list or its first entry is empty, and below when
  // the path ends in a slash.
  if (args.empty() || args.front().empty()) return string(kProgram);
  const string& argv0 = args.front();
  const std::size_t slash = argv0.find_last_of('/');
  string name = slash == string::npos ? argv0 : argv0.substr(slash + 1);
  return name.empty() ? string(kProgram) : lossy(name);
}

std::vector<string_view> root_longs() {
  std::vector<string_view> longs;
  for (const auto& o : kOptions) longs.push_back(o.long_name);
  // The help flag has no row in the table, so it is added here to be offered for a typo such as
  // "--hlep".
  longs.push_back("help");
  return longs;
}

}  // namespace

// ---- public ----------------------------------------------------------------------

std::string_view accepted_text(ChainBackendKind kind) { return kBackendTexts[static_cast<std::size_t>(kind)]; }
std::string_view accepted_text(RuntimeMode mode) { return kRuntimeTexts[static_cast<std::size_t>(mode)]; }
std::string_view log_name(ChainBackendKind kind) { return kBackendLogNames[static_cast<std::size_t>(kind)]; }
std::string_view log_name(RuntimeMode mode) { return kRuntimeLogNames[static_cast<std::size_t>(mode)]; }

// The reverse of accepted_text: exact, case-sensitive match, with the index becoming the
// enumerator.
std::optional<ChainBackendKind> chain_backend_kind_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kBackendTexts.size(); ++i) {
    if (kBackendTexts[i] == text) return static_cast<ChainBackendKind>(i);
  }
  return std::nullopt;
}

std::optional<RuntimeMode> runtime_mode_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kRuntimeTexts.size(); ++i) {
    if (kRuntimeTexts[i] == text) return static_cast<RuntimeMode>(i);
  }
  return std::nullopt;
}

const CommandSpec& cli_command() { return kCommand; }

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary
    // copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    // A variable set to empty text gives an empty string, not nullopt, and so counts as given. The
    // copy keeps the result independent of later changes to the environment.
    return std::string(value);
  };
}

std::expected<Cli, CliExit> parse_command_line(std::span<const std::string> args, const EnvLookup& env) {
  const string bin = program_name(args);
  const string usage = usage_line(Level::Root, bin);
  const std::vector<string_view> longs = root_longs();
  // The first argument is the program name. An empty list is allowed, and taking subspan(1) of it
  // would be out of range.
  const std::span<const string> rest = args.empty() ? args : args.subspan(1);

  Cli cli;
  // Marks options that already have a value, from the command line or later from the environment.
  // It detects repeats and keeps weaker sources from overwriting stronger ones.
  std::array<bool, kOptions.size()> given{};
  // The option waiting for its value, kNoOption when none. Not an optional:
  // g++ 12 takes its value for uninitialized (-Wmaybe-uninitialized).
  constexpr std::size_t kNoOption = kOptions.size();
  std::size_t pending = kNoOption;
  bool trailing = false;

  // One occurrence of an option with its value: refused when repeated
  // (except the list), validated at once.
  auto occurrence = [&](std::size_t index, const string& raw) -> std::optional<CliExit> {
    // `--bootnodes a --bootnodes b` collects both, while a second `--bind` is refused even when it
    // repeats the same value.
    if (given[index] && kOptions[index].type != T::TextList) {
      return error_exit(fmt::format("the argument '{}' cannot be used multiple times", flag_with_value(kOptions[index])),
                        "", usage);
    }
    given[index] = true;
    return store_value(cli.serve, index, raw, usage);
  };

  for (std::size_t i = 0; i < rest.size(); ++i) {
    const string& a = rest[i];
    if (trailing) return std::unexpected(trailing_error(Level::Root, a, bin));
    // Subcommand names count only when no option is waiting, so `--agent-id help` stores the text
    // "help" as the value.
    if (pending == kNoOption) {
      if (a == "help") return std::unexpected(help_subcommand(Level::Root, rest.subspan(i + 1), bin, env));
      if (a == "keygen") {
        auto keygen = parse_keygen(rest.subspan(i + 1), bin, env);
        if (!keygen) return std::unexpected(std::move(keygen.error()));
        cli.keygen = *keygen;
        // parse_keygen has judged all remaining arguments, so the loop ends. Environment and
        // defaults are still applied afterwards, so an invalid variable also stops a key command.
        break;
      }
    }
    // Never taken as a value. A waiting option stays waiting, and if no argument follows it is
    // reported after the loop as lacking its value.
    if (a == "--") {
      trailing = true;
      continue;
    }
    // A secret option waiting for its value never echoes what follows it.
    if (pending != kNoOption && kOptions[pending].secret && looks_like_flag(a)) {
      return std::unexpected(missing_value(kOptions[pending], usage));
    }
    if (a.starts_with("--")) {
      const string_view body = string_view(a).substr(2);
      const std::size_t eq = body.find('=');
      const string_view name = body.substr(0, eq);
      if (name == "help") {
        if (eq != string_view::npos) {
          return std::unexpected(error_exit(
              fmt::format("unexpected value '{}' for '--help' found; no more were expected", lossy(body.substr(eq + 1))),
              "", usage));
        }
        // The waiting option comes first: `--bind --help` reports the missing value instead of
        // printing the help.
        if (pending != kNoOption) return std::unexpected(missing_value(kOptions[pending], usage));
        return std::unexpected(help_exit(Level::Root, bin, env));
      }
      const auto index = find_option(name);
      // An unknown name is reported before a missing value: `--bind --foo` complains about --foo.
      // Only the name is shown, without any text after the equals sign.
      if (!index) {
        return std::unexpected(unexpected_argument("--" + string(name), long_suggestion(name, longs), usage));
      }
      if (pending != kNoOption) return std::unexpected(missing_value(kOptions[pending], usage));
      if (eq != string_view::npos) {
        // The joined form accepts what the separate form cannot: an empty value, or one that
        // starts with a hyphen, as in `--agent-id=-5`.
        if (auto exit = occurrence(*index, string(body.substr(eq + 1)))) return std::unexpected(std::move(*exit));
      } else {
        pending = *index;
      }
      continue;
    }
    if (looks_like_flag(a)) {
      if (a[1] == 'h') {
        if (pending != kNoOption) return std::unexpected(missing_value(kOptions[pending], usage));
        return std::unexpected(help_exit(Level::Root, bin, env));
      }
      // A separate argument starting with a hyphen is not taken as the value of a waiting option,
      // so `--spawn-x -1` ends here.
      return std::unexpected(unexpected_argument(short_flag_text(a), "", usage));
    }
    if (pending != kNoOption) {
      // Clears the waiting mark before the value is stored, so the next argument is read as a new
      // option or command.
      const std::size_t index = std::exchange(pending, kNoOption);
      if (auto exit = occurrence(index, a)) return std::unexpected(std::move(*exit));
      continue;
    }
    // A plain word that no option was waiting for can only be a subcommand, and the known ones
    // were handled above.
    return std::unexpected(unrecognized_subcommand(a, kRootSubcommands, usage));
  }
  if (pending != kNoOption) return std::unexpected(missing_value(kOptions[pending], usage));

  // The environment fills what the command line left out, then the defaults.
  for (std::size_t index = 0; index < kOptions.size(); ++index) {
    const OptionSpec& o = kOptions[index];
    // For the list this means replacement, not merging: bootnodes from the environment are ignored
    // once the command line names one.
    if (given[index] || o.env.empty() || !env) continue;
    if (std::optional<string> value = env(o.env)) {
      // Set even for an empty value, so VORN_AGENT_ID set to nothing gives an empty agent id and
      // not the default "1".
      given[index] = true;
      // Errors name the command-line flag, not the variable the value came from.
      if (auto exit = store_value(cli.serve, index, *value, usage)) return std::unexpected(std::move(*exit));
    }
  }
  for (std::size_t index = 0; index < kOptions.size(); ++index) {
    const OptionSpec& o = kOptions[index];
    // Defaults are stored as text through the same checks, so "1200" is parsed into the tick
    // interval. The result is ignored, so each default in the table must be valid for its type; a
    // bad one would silently leave the field unset. Options without a default text stay absent
    // here.
    if (given[index] || o.default_value.empty()) continue;
    (void)store_value(cli.serve, index, string(o.default_value), usage);
  }
  return cli;
}

}  // namespace vorn::settings
