/*
 * Checks a JSON-RPC body, posts it to the node over HTTP and returns the parsed reply, turning a
 * failure at each step into a ChainError. The checks on endpoint, shape and method come before any
 * traffic. A JSON-RPC error object inside a 2xx reply is returned as an ordinary value, so callers
 * must look into the reply themselves.
 */
#include "backend/evm_forward.hpp"

#include <chrono>

#include "backend/game_backend.hpp"
#include "platform/http_client/http_client.hpp"
#include "platform/json/reader.hpp"

namespace vorn::backend {

using chain::ChainError;

std::expected<json::Value, ChainError> forward_evm_json_rpc(const std::optional<std::string>& endpoint,
                                                            const json::Value& body) {
  if (!endpoint) {
    return std::unexpected(ChainError::evm_rpc_unavailable(
        "EVM JSON-RPC: set SUBSTRATE_WS_URL to ws:// or wss:// so HTTP can be derived for eth_* forwarding"));
  }
  // A JSON-RPC batch is an array and stops here, because the allowlist check below looks at a
  // single method.
  if (!body.is_object()) return std::unexpected(ChainError::read_failed("JSON-RPC body must be a single JSON object"));
  const json::Value* method = body.find("method");
  if (method == nullptr || !method->is_string()) {
    return std::unexpected(ChainError::read_failed("missing JSON-RPC `method` field"));
  }
  if (!is_allowed_eth_method(method->as_string())) {
    return std::unexpected(ChainError::evm_method_not_allowed(method->as_string()));
  }
  http_client::Request req;
  req.method = "POST";
  req.url = *endpoint;
  req.headers = {{"content-type", "application/json"}};
  req.body = json::to_compact(body);
  req.total_timeout = std::chrono::seconds(120);
  auto resp = http_client::send(req);
  if (!resp) {
    switch (resp.error().stage) {
      case http_client::Stage::Build: return std::unexpected(ChainError::read_failed(resp.error().message));
      case http_client::Stage::Send:
        return std::unexpected(ChainError::read_failed("evm json-rpc http: " + resp.error().message));
      case http_client::Stage::Body:
        return std::unexpected(ChainError::read_failed("evm json-rpc body: " + resp.error().message));
    }
  }
  // The text keeps its own name because both error messages below quote it.
  std::string text = http_client::utf8_lossy(resp->body);
  auto parsed = json::parse(text);
  if (!parsed) {
    return std::unexpected(
        ChainError::read_failed("evm json-rpc not json: " + parsed.error().message() + "; body: " + text));
  }
  // The status is judged after parsing, so a 502 with an HTML page is reported as not JSON, while
  // a 500 with a JSON body is reported as node HTTP 500.
  if (resp->status < 200 || resp->status > 299) {
    return std::unexpected(ChainError::read_failed("node HTTP " + std::to_string(resp->status) + " " +
                                                   std::string(http_client::reason_phrase(resp->status)) + ": " +
                                                   text));
  }
  return std::move(*parsed);
}

}  // namespace vorn::backend
