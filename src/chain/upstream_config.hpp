#pragma once
// The connection settings gathered from the resolved configuration, and the
// downloader that fetches a chain specification by URL.

#include "chain/chain_spec.hpp"
#include "settings/resolve.hpp"

namespace vorn::chain {

UpstreamConfig upstream_config_from_settings(const settings::ResolvedSettings& resolved);

// One GET per call over the outgoing HTTP client. Blocking.
SpecDownloader http_spec_downloader();

}  // namespace vorn::chain
