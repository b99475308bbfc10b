/*
 * Copies resolved settings into the upstream configuration and supplies a downloader that turns
 * one blocking GET into either text or a typed failure of kind Body, Transport or Status.
 */
#include "chain/upstream_config.hpp"

#include <string>

#include "platform/http/url.hpp"
#include "platform/http_client/http_client.hpp"

namespace vorn::chain {

UpstreamConfig upstream_config_from_settings(const settings::ResolvedSettings& r) {
  UpstreamConfig c;
  c.bootnodes = r.bootnodes;
  c.ws_url = r.ws_url;
  if (r.builtin_chain_spec) c.chain_spec_text = std::string(*r.builtin_chain_spec);
  c.chain_spec_path = r.chain_spec_path;
  c.chain_spec_url = r.chain_spec_url;
  c.signer_uri = r.signer_uri;
  c.eth_private_key = r.eth_private_key;
  c.chain_backend = r.chain_backend;
  c.runtime_mode = r.runtime_mode;
  return c;
}

SpecDownloader http_spec_downloader() {
  return [](const std::string& url) -> std::expected<std::string, SpecDownloadFailure> {
    http_client::Request req;
    req.method = "GET";
    req.url = url;
    auto resp = http_client::send(req);
    if (!resp) {
      // Failing while reading the body is kept apart from failing at any other stage, which counts
      // as Transport.
      auto kind = resp.error().stage == http_client::Stage::Body ? SpecDownloadFailure::Kind::Body
                                                                   : SpecDownloadFailure::Kind::Transport;
      return std::unexpected(SpecDownloadFailure{kind, Error(resp.error().message)});
    }
    // Both ends are included: 404 becomes a Status failure, while 302 or 204 goes on and returns
    // its body as the specification text.
    if (resp->status >= 400 && resp->status <= 599) {
      std::string phrase(http_client::reason_phrase(resp->status));
      return std::unexpected(SpecDownloadFailure{
          SpecDownloadFailure::Kind::Status,
          Error("HTTP status " + std::to_string(resp->status) + " " + phrase + " for url (" + http::url_for_log(url) + ")")});
    }
    // The conversion has no error path here, so ill-formed UTF-8 does not fail the download.
    return http_client::utf8_lossy(resp->body);
  };
}

}  // namespace vorn::chain
