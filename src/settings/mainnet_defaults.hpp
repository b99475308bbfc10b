#pragma once
// The main network's defaults that a build may carry as data: its chain
// specification, one boot node and the faucet's base URL. A faucet API key
// is never part of the program; only the option or its variable gives one.

#include <optional>
#include <string>
#include <string_view>

namespace vorn::settings {

struct MainnetDefaults {
  // Static data: the view stays valid for the life of the program.
  std::optional<std::string_view> chain_spec;
  std::optional<std::string> bootnode;
  std::optional<std::string> faucet_base_url;
};

// What this build carries: all none unless it was configured with
// VORN_EMBED_MAINNET_DEFAULTS.
const MainnetDefaults& embedded_mainnet_defaults();

}  // namespace vorn::settings
