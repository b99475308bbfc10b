#pragma once
// Where the chain specification comes from, how configured boot nodes
// replace its own, and which runtime flavour the configuration selects.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/runtime_kind.hpp"
#include "platform/error.hpp"
#include "settings/cli.hpp"

namespace vorn::chain {

struct UpstreamConfig {
  std::vector<std::string> bootnodes;
  std::string ws_url;
  std::optional<std::string> chain_spec_text;
  std::optional<std::filesystem::path> chain_spec_path;
  std::optional<std::string> chain_spec_url;
  std::optional<std::string> signer_uri;
  std::optional<std::string> eth_private_key;
  settings::ChainBackendKind chain_backend = settings::ChainBackendKind::Light;
  settings::RuntimeMode runtime_mode = settings::RuntimeMode::Frontier;
};

// One HTTP GET of a specification. The HTTP client fills this in; a failure
// to send or receive is `Transport`, an answer of status 400 to 599 is
// `Status`, a failure while reading the body is `Body`, each with the
// client's own error.
struct SpecDownloadFailure {
  enum class Kind : std::uint8_t { Transport, Status, Body };
  Kind kind;
  Error error;
};
using SpecDownloader = std::function<std::expected<std::string, SpecDownloadFailure>(const std::string& url)>;

// The specification text: the configured text unless blank, else the file,
// else the download, else none.
std::expected<std::optional<std::string>, Error> load_chain_spec(const UpstreamConfig& config,
                                                                  const SpecDownloader& download);

bool is_frontier_runtime(settings::RuntimeMode mode, const std::optional<std::string>& spec);
inline RuntimeKind runtime_kind(bool frontier) { return frontier ? RuntimeKind::Frontier : RuntimeKind::Native; }

// The text with its top-level "bootNodes" set to `bootnodes`, written back as
// compact JSON; none when the text is not a JSON object.
std::optional<std::string> set_spec_boot_nodes(std::string_view spec, const std::vector<std::string>& bootnodes);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vorn::chain
