/*
 * Settles each start-up setting by choosing between the parsed command line and the saved record.
 * The environment and raw arguments are asked only whether a variable or option is present; the
 * value then taken is the parsed one, so the parser must have merged the variables into it.
 * outweighed_options repeats the precedence of five settings to find options that lost, and
 * warn_outweighed_options logs its entries, so a changed rule must be changed in both places.
 */
#include "settings/resolve.hpp"

#include <algorithm>

#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "settings/text.hpp"
#include "platform/http/url.hpp"

namespace vorn::settings {

namespace {

// A saved backend or runtime text: trimmed, ASCII letters lowered, then an
// exact match. The command line accepts only the exact lower-case texts.
std::string fold_saved_text(std::string_view text) {
  std::string out(trim_unicode(text));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An engaged saved value wins even when it is zero or an empty text; only an absent one gives way
// to the parsed value.
template <class T>
T saved_or(const std::optional<T>& saved, const T& parsed) {
  return saved ? *saved : parsed;
}

std::vector<std::string> without_blank_entries(std::vector<std::string> list) {
  std::erase_if(list, [](const std::string& entry) { return is_blank(entry); });
  return list;
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& entry : list) {
    // The comma depends on the text so far, not on the position, so the first entry must not be
    // empty; callers drop blank entries beforehand.
    if (!out.empty()) out += ',';
    out += entry;
  }
  return out;
}

}  // namespace

bool cli_flag_present(std::span<const std::string> args, std::string_view name) {
  for (const std::string& arg : args) {
    if (!utf8::is_valid(arg)) continue;
    if (!arg.starts_with(name)) continue;
    // The character after the name tells an option from a longer one: for "--bind", "--bind=x"
    // matches and "--bind-all" does not.
    if (arg.size() == name.size() || arg[name.size()] == '=') return true;
  }
  return false;
}

std::optional<std::string> trim_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The order of the steps matters in two places: the backend is settled before the agent id, which
// depends on it, and the light-client defaults come last, because they fill in only what the steps
// before left empty.
ResolvedSettings resolve_settings(const Cli& cli, const SavedSettings& saved, const ResolveContext& context) {
  const ServeArgs& p = cli.serve;
  auto set = [&](std::string_view var) { return context.env && context.env(var).has_value(); };
  auto given = [&](std::string_view flag) { return cli_flag_present(context.args, flag); };
  auto set_or_given = [&](std::string_view var, std::string_view flag) { return set(var) || given(flag); };

  ResolvedSettings r;

  // Without an argument scan only the variable outranks the saved value.
  r.allow_non_local_bind = set("VORN_ALLOW_NON_LOCAL_BIND")
                               ? p.allow_non_local_bind.value_or(kDefaultAllowNonLocalBind)
                               : saved.allow_non_local_bind.value_or(
                                     p.allow_non_local_bind.value_or(kDefaultAllowNonLocalBind));

  r.bind = set_or_given("VORN_BIND", "--bind") ? p.bind : saved_or(saved.bind, p.bind);

  const ChainBackendKind parsed_backend = p.chain_backend.value_or(kDefaultChainBackend);
  r.chain_backend = parsed_backend;
  // An option given without the variable does not hold back the saved backend. A saved text that
  // names no backend leaves the parsed one in place.
  if (!set("VORN_CHAIN_BACKEND") && saved.chain_backend) {
    if (auto kind = chain_backend_kind_from_text(fold_saved_text(*saved.chain_backend))) r.chain_backend = *kind;
  }

  // An explicit id wins whatever the backend. Otherwise the saved or parsed id is used only with
  // the memory backend; with another one even a saved id is left out and agent_id stays none.
  if (set_or_given("VORN_AGENT_ID", "--agent-id")) {
    r.agent_id = p.agent_id;
    r.agent_id_explicit = true;
  } else if (r.chain_backend == ChainBackendKind::Memory) {
    r.agent_id = saved_or(saved.agent_id, p.agent_id);
  }

  r.tick_interval_ms = set_or_given("VORN_TICK_INTERVAL_MS", "--tick-interval-ms")
                           ? p.tick_interval_ms
                           : saved_or(saved.tick_interval_ms, p.tick_interval_ms);

  r.runtime_mode = p.runtime_mode.value_or(kDefaultRuntimeMode);
  if (!set("VORN_RUNTIME_MODE") && saved.runtime_mode) {
    if (auto mode = runtime_mode_from_text(fold_saved_text(*saved.runtime_mode))) r.runtime_mode = *mode;
  }

  auto non_empty_path = [](const std::optional<std::filesystem::path>& path) {
    return path && !path->empty() ? path : std::nullopt;
  };
  // A set variable settles this alone: if the parsed path is empty, the result is none and the
  // saved path is not tried. Without the variable a parsed path still beats the saved one, unlike
  // ws_url.
  if (set("VORN_CHAIN_SPEC_PATH")) {
    r.chain_spec_path = non_empty_path(p.chain_spec_path);
  } else if (auto parsed = non_empty_path(p.chain_spec_path)) {
    r.chain_spec_path = parsed;
  } else if (saved.chain_spec_path && !saved.chain_spec_path->empty()) {
    r.chain_spec_path = std::filesystem::path(*saved.chain_spec_path);
  }

  r.chain_spec_url = trim_non_empty(p.chain_spec_url);
  // With the variable set and the parsed URL blank, the result is none, not the saved URL.
  if (!r.chain_spec_url && !set("VORN_CHAIN_SPEC_URL")) r.chain_spec_url = trim_non_empty(saved.chain_spec_url);

  // Blanks are dropped after the choice, so a saved list that is empty or all blank still replaces
  // the parsed one and ends up empty.
  r.bootnodes =
      without_blank_entries(set("VORN_LIGHT_BOOTNODE") ? p.bootnodes : saved_or(saved.bootnodes, p.bootnodes));

  r.faucet_base_url = trim_non_empty(p.faucet_base_url);
  if (!r.faucet_base_url) r.faucet_base_url = context.mainnet.faucet_base_url;
  r.faucet_api_key = trim_non_empty(p.faucet_api_key);

  r.ws_url = set("SUBSTRATE_WS_URL") ? p.ws_url : saved_or(saved.ws_url, p.ws_url);
  // These two have opposite orders when their variable is unset: a saved signer_uri beats the
  // parsed one, while a parsed eth_private_key beats the saved one.
  r.signer_uri = set("VORN_SIGNER_URI") ? p.signer_uri : (saved.signer_uri ? saved.signer_uri : p.signer_uri);
  r.eth_private_key = set("VORN_ETH_PRIVKEY") ? p.eth_private_key
                                              : (p.eth_private_key ? p.eth_private_key : saved.eth_private_key);

  // No variable exists for these, so a saved value always wins.
  r.context_radius = saved_or(saved.context_radius, p.context_radius);
  r.spawn_x = saved_or(saved.spawn_x, p.spawn_x);
  r.spawn_y = saved_or(saved.spawn_y, p.spawn_y);
  r.spawn_radius = saved_or(saved.spawn_radius, p.spawn_radius);

  r.memory_window = set_or_given("VORN_MEMORY_WINDOW", "--memory-window")
                        ? p.memory_window
                        : saved_or(saved.memory_window, p.memory_window);

  r.memory_chain_id = trim_non_empty(p.memory_chain_id);
  // Presence matters even when the parsed text is blank: an option given with a blank value keeps
  // the saved id from coming back, so the result is none. The owner key follows the same rule.
  if (!r.memory_chain_id && !set_or_given("VORN_MEMORY_CHAIN_ID", "--memory-chain-id")) {
    r.memory_chain_id = trim_non_empty(saved.memory_chain_id);
  }
  r.memory_owner_key = trim_non_empty(p.memory_owner_key);
  if (!r.memory_owner_key && !set_or_given("VORN_MEMORY_OWNER_KEY", "--memory-owner-key")) {
    r.memory_owner_key = trim_non_empty(saved.memory_owner_key);
  }

  // Tested on the merged values, so a blank URL or a list of blank bootnodes counts as not given.
  // The two defaults are independent of each other.
  if (r.chain_backend == ChainBackendKind::Light) {
    if (!r.chain_spec_path && !r.chain_spec_url) r.builtin_chain_spec = context.mainnet.chain_spec;
    if (r.bootnodes.empty() && context.mainnet.bootnode) r.bootnodes.push_back(*context.mainnet.bootnode);
  }
  return r;
}

std::vector<OutweighedOption> outweighed_options(const Cli& cli, const SavedSettings& saved,
                                                 const ResolveContext& context) {
  const ServeArgs& p = cli.serve;
  std::vector<OutweighedOption> out;
  // Given on the command line without its variable: the saved value decides.
  auto saved_decides = [&](std::string_view option, std::string_view variable) {
    const bool set = context.env && context.env(variable).has_value();
    return !set && cli_flag_present(context.args, option);
  };

  if (saved_decides("--chain-backend", "VORN_CHAIN_BACKEND") && saved.chain_backend) {
    // Kinds are compared, not texts, so a saved value that differs only in case or outer blanks is
    // not reported. One that names no backend is skipped, because resolution ignores it too.
    const auto kind = chain_backend_kind_from_text(fold_saved_text(*saved.chain_backend));
    if (kind && p.chain_backend && *kind != *p.chain_backend) {
      out.push_back({"chain_backend", "--chain-backend", "VORN_CHAIN_BACKEND", std::string(accepted_text(*kind)),
                     std::string(accepted_text(*p.chain_backend))});
    }
  }
  if (saved_decides("--runtime-mode", "VORN_RUNTIME_MODE") && saved.runtime_mode) {
    const auto mode = runtime_mode_from_text(fold_saved_text(*saved.runtime_mode));
    if (mode && p.runtime_mode && *mode != *p.runtime_mode) {
      out.push_back({"runtime_mode", "--runtime-mode", "VORN_RUNTIME_MODE", std::string(accepted_text(*mode)),
                     std::string(accepted_text(*p.runtime_mode))});
    }
  }
  if (saved_decides("--ws-url", "SUBSTRATE_WS_URL") && saved.ws_url && *saved.ws_url != p.ws_url) {
    out.push_back({"ws_url", "--ws-url", "SUBSTRATE_WS_URL", http::url_for_log(*saved.ws_url), http::url_for_log(p.ws_url)});
  }
  if (saved_decides("--bootnodes", "VORN_LIGHT_BOOTNODE") && saved.bootnodes) {
    // Blank entries are dropped from either list, so they change nothing.
    const std::vector<std::string> from_saved = without_blank_entries(*saved.bootnodes);
    const std::vector<std::string> from_cli = without_blank_entries(p.bootnodes);
    // Order counts: the same nodes in another order are reported.
    if (from_saved != from_cli) {
      out.push_back({"bootnodes", "--bootnodes", "VORN_LIGHT_BOOTNODE", joined(from_saved), joined(from_cli)});
    }
  }
  if (saved_decides("--signer-uri", "VORN_SIGNER_URI") && saved.signer_uri && saved.signer_uri != p.signer_uri) {
    // Both values stay out of the entry, so the secret does not reach the log;
    // warn_outweighed_options then takes its shorter form.
    out.push_back({"signer_uri", "--signer-uri", "VORN_SIGNER_URI", std::nullopt, std::nullopt});
  }
  return out;
}

void warn_outweighed_options(const std::vector<OutweighedOption>& outweighed,
                             const std::filesystem::path& settings_file) {
  for (const OutweighedOption& o : outweighed) {
    const std::string file = settings_file.string();
    if (o.saved_value && o.cli_value) {
      log::warn(log::kStartup, "saved setting outweighs the command-line option",
                {{"event", "standalone.settings.cli_outweighed"},
                 {"setting", o.setting},
                 {"saved", *o.saved_value},
                 {"settings_file", file},
                 {"ignored", *o.cli_value},
                 {"option", o.option},
                 {"env_wins", o.variable}});
    } else {
      log::warn(log::kStartup, "saved setting outweighs the command-line option",
                {{"event", "standalone.settings.cli_outweighed"},
                 {"setting", o.setting},
                 {"settings_file", file},
                 {"option", o.option},
                 {"env_wins", o.variable}});
    }
  }
}

}  // namespace vorn::settings
