/*
 * Generates and lists Ethereum keys, forwards EVM JSON-RPC calls to the backend and proxies faucet
 * claims. The four handlers share loopback_admin_refusal, which admits only a loopback peer that
 * sends the local-agent header; the two that take a body read it first, so a malformed body is
 * answered before that refusal. File reads and the faucet exchange run on the blocking pool, so
 * they do not hold up the coroutine's thread. Answers that carry private keys go out through
 * key_answer.
 */
#include "gateway/routes_keys.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "gateway/guards.hpp"
#include "gateway/requests.hpp"
#include "keys/eth_key_store.hpp"
#include "keys/eth_keygen.hpp"
#include "platform/async/blocking.hpp"
#include "platform/http_client/http_client.hpp"
#include "platform/json/reader.hpp"
#include "settings/text.hpp"

namespace vorn::gateway {

namespace {

// Bounds the whole faucet exchange, and so the time one claim can occupy a thread of the blocking
// pool.
constexpr std::chrono::seconds kOutgoingTimeout{120};

constexpr std::string_view kFaucetUnconfigured =
    "faucet proxy not configured; set VORN_FAUCET_BASE_URL / VORN_FAUCET_API_KEY or build with "
    "`embed-mainnet-defaults`";
constexpr std::string_view kFaucetKeyUnconfigured =
    "faucet API key not configured; set VORN_FAUCET_API_KEY or build with `embed-mainnet-defaults`";

// Both loopback routes check the peer first, then the header.
std::optional<http::Response> loopback_admin_refusal(const http::Request& req) {
  // An empty optional means the request may go on; otherwise the caller returns the response as it
  // is.
  if (auto peer = require_loopback_peer(req.peer); !peer) return api_error_response(std::move(peer.error()));
  if (auto admin = require_local_capability(req.headers); !admin) return api_error_response(std::move(admin.error()));
  return std::nullopt;
}

// Private keys must not stay in a browser or proxy cache.
http::Response key_answer(const json::Value& value) {
  http::Response res = value_response(value);
  res.headers.add("Cache-Control", "no-store");
  return res;
}

// extract_json takes a plain function pointer over a Reader, so the member call needs this
// wrapper. It accepts any JSON value, so arrays pass as well as objects.
json::Result<json::Value> read_any_value(json::Reader& r) { return r.parse_value(); }

// Unset, empty and all-blank settings come out alike, as none, so the caller has one test for "not
// configured". The trimmed view points into `text`, hence the copy: "  abc " gives a separate
// "abc".
std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = settings::trim_unicode(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// A value that a header line can carry as it is: no control characters,
// so a configured key can never add header lines of its own.
bool is_header_value(std::string_view v) {
  // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative, fall
  // below 0x20 and be refused. Tab is let through; CR, LF and DEL are not.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// Faucet failures share one error code; clients tell them apart by status and text.
ApiError faucet_error(std::uint16_t status, std::string text) {
  return api_error(status, ErrorCode::ChainReadFailed, text);
}

// "/claim" ends the base URL's path: a query or fragment of the base (a key
// some faucets take there) stays after it.
std::string claim_url(std::string_view base_url) {
  // With no "?" or "#" the search gives npos, and min turns that into the full length, so the tail
  // is empty.
  const std::size_t tail = std::min(base_url.find_first_of("?#"), base_url.size());
  std::string_view path = base_url.substr(0, tail);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "host/api//?k=1" splits at 10 into "host/api//" and "?k=1", loses both slashes and becomes
  // "host/api/claim?k=1". Plain "host" becomes "host/claim".
  return std::string(path) + "/claim" + std::string(base_url.substr(tail));
}

// The faucet exchange after the configuration checks. Blocking.
std::expected<json::Value, ApiError> claim_from_faucet(const std::string& base_url, const std::string& api_key,
                                                       std::string_view address) {
  // Checked before a request is built; the message names the header but never shows the key.
  if (!is_header_value(api_key)) {
    return std::unexpected(faucet_error(502, "faucet request failed: invalid X-Faucet-Api-Key header value"));
  }
  json::Value body = json::Value(json::Object{{std::string(faucet_address_key), settings::trim_unicode(address)}});
  http_client::Request request;
  request.method = "POST";
  request.url = claim_url(base_url);
  request.headers = {{"Content-Type", "application/json"}, {"X-Faucet-Api-Key", api_key}};
  request.body = json::to_compact(body);
  request.total_timeout = kOutgoingTimeout;
  auto response = http_client::send(request);
  if (!response) {
    // Failing to build the request is the gateway's own fault, 500; failing to send it or to read
    // the reply is 502. A new stage needs its own return here, because the code below reads
    // `response` as a success.
    switch (response.error().stage) {
      case http_client::Stage::Build:
        return std::unexpected(faucet_error(500, "faucet http client: " + response.error().message));
      case http_client::Stage::Send:
        return std::unexpected(faucet_error(502, "faucet request failed: " + response.error().message));
      case http_client::Stage::Body:
        return std::unexpected(faucet_error(502, "faucet response is not JSON: " + response.error().message));
    }
  }
  // The body is parsed before the status is looked at, so a 429 with an HTML page is answered as
  // 502 "not JSON" and its status is lost.
  auto parsed = json::parse(response->body);
  if (!parsed) return std::unexpected(faucet_error(502, "faucet response is not JSON: " + parsed.error().message()));
  const int status = response->status;
  if (status >= 200 && status <= 299) return std::move(*parsed);
  const json::Value* error = parsed->find("error");
  // A string under "error" is used alone; anything else falls back to the whole reply.
  // {"error":"slow down"} gives "slow down", while {"error":5} gives that object as text.
  std::string message = error != nullptr && error->is_string() ? error->as_string() : json::to_compact(*parsed);
  // The range also keeps the cast to 16 bits lossless.
  if (status >= 400 && status <= 599) return std::unexpected(faucet_error(static_cast<std::uint16_t>(status), message));
  // Only error statuses are passed on as they came; anything else (a redirect
  // left unfollowed, a code outside HTTP's classes) is the faucet failing us.
  return std::unexpected(faucet_error(
      502, "faucet answered HTTP " + std::to_string(status) + " " +
               std::string(http_client::reason_phrase(status)) + ": " + message));
}

}  // namespace

// The new key is shown only after it has been stored: if storing fails, the caller gets a 500 and
// the generated key is dropped with the frame, so no key is handed out that the store lacks.
Answer handle_eth_keygen(StateRef s, const http::Request& req, const http::PathParams&) {
  if (auto refused = loopback_admin_refusal(req)) co_return std::move(*refused);
  auto material = keys::generate_eth_key_material();
  if (!material) {
    co_return api_error_response(
        api_error(500, ErrorCode::ChainReadFailed, "key generation failed: " + material.error().chain()));
  }
  // The store's place is derived from the settings path, as in handle_eth_keys; both must use the
  // same derivation to reach the same file.
  const std::filesystem::path path = keys::eth_key_store_path(s->settings.path());
  // Named first: the copies handed to the coroutine are then gone before it is awaited.
  auto store = keys::store_generated_key(*s->key_store_lock, *s->blocking_pool, path, *material);
  auto stored = co_await std::move(store);
  if (!stored) {
    std::string why;
    // The first two kinds tell the user that the old file was left alone. The unparsable case
    // gives fixed wording and leaves out the error's own text.
    switch (stored.error().kind) {
      case keys::StoreKeyError::Kind::Unreadable:
        why = "the existing key store cannot be read and was left unchanged: " + stored.error().text;
        break;
      case keys::StoreKeyError::Kind::Unparsable:
        why = "the existing key store is not a valid key store file and was left unchanged";
        break;
      case keys::StoreKeyError::Kind::Persist: why = stored.error().text; break;
    }
    co_return api_error_response(
        api_error(500, ErrorCode::SettingsSaveFailed, "persist generated eth key failed: " + why));
  }
  json::Value answer = keys::key_material_to_value(*material);
  // The time comes from the store's result rather than from a second clock reading here.
  answer.set("generated_at_unix_ms", static_cast<unsigned long long>(stored->generated_at_unix_ms));
  answer.set("stored_path", path.string());
  co_return key_answer(answer);
}

Answer handle_eth_keys(StateRef s, const http::Request& req, const http::PathParams&) {
  if (auto refused = loopback_admin_refusal(req)) co_return std::move(*refused);
  const std::filesystem::path path = keys::eth_key_store_path(s->settings.path());
  // The job owns a copy of the path, so it needs nothing from this frame while it runs on the
  // pool.
  auto load = [path] { return keys::load_eth_keys(path); };
  auto loading = async::run_blocking(*s->blocking_pool, std::move(load));
  auto loaded = co_await std::move(loading);
  if (!loaded) {
    co_return api_error_response(
        api_error(500, ErrorCode::ChainReadFailed, "read generated eth keys failed: " + loaded.error().message()));
  }
  json::Value answer = json::Value(json::Object{
      {"count", static_cast<unsigned long long>(loaded->size())},
      {"keys", keys::stored_keys_to_value(*loaded)},
      {"schema_version", keys::kEthKeyStoreSchemaVersion},
      {"stored_path", path.string()},
  });
  co_return key_answer(answer);
}

// The parsed body goes to the backend as it is, with no check of method or shape here. Backend
// failures are mapped by api_error_from_chain, not by the read mapping.
Answer handle_evm_jsonrpc(StateRef s, const http::Request& req, const http::PathParams&) {
  auto body = extract_json<json::Value>(req, &read_any_value);
  if (!body) co_return std::move(body.error());
  if (auto refused = loopback_admin_refusal(req)) co_return std::move(*refused);
  auto answer = co_await s->backend->evm_json_rpc(*body);
  if (!answer) co_return api_error_response(api_error_from_chain(std::move(answer.error())));
  co_return value_response(*answer);
}

Answer handle_faucet_claim(StateRef s, const http::Request& req, const http::PathParams&) {
  auto body = extract_json<FaucetClaimBody>(req, &read_faucet_claim_body);
  if (!body) co_return std::move(body.error());
  if (auto refused = loopback_admin_refusal(req)) co_return std::move(*refused);
  // The base URL is tested before the key, so a gateway lacking both reports the message that
  // names both variables. Either gap is a 503, and no request leaves the machine.
  auto base_url = trimmed_non_empty(s->faucet_base_url);
  if (!base_url) co_return api_error_response(faucet_error(503, std::string(kFaucetUnconfigured)));
  auto api_key = trimmed_non_empty(s->faucet_api_key);
  if (!api_key) co_return api_error_response(faucet_error(503, std::string(kFaucetKeyUnconfigured)));
  // The strings are moved into the closure, which then owns what the pool thread reads.
  auto claim = [base = std::move(*base_url), key = std::move(*api_key), address = std::move(body->address)] {
    return claim_from_faucet(base, key, address);
  };
  auto claiming = async::run_blocking(*s->blocking_pool, std::move(claim));
  auto answer = co_await std::move(claiming);
  if (!answer) co_return api_error_response(std::move(answer.error()));
  co_return value_response(*answer);
}

void register_key_routes(http::Router& router, StateRef state) {
  using Fn = Answer (*)(StateRef, const http::Request&, const http::PathParams&);
  // These paths have no parameters, so the handlers leave PathParams unnamed but keep it to fit
  // the common signature. The stored closure copies `state`, since it outlives this call.
  auto bind = [&state](Fn fn) -> http::RouteHandler {
    return [state, fn](const http::Request& req, const http::PathParams& params) { return fn(state, req, params); };
  };
  router.post("/v1/crypto/eth-keygen", bind(handle_eth_keygen));
  router.get("/v1/crypto/eth-keys", bind(handle_eth_keys));
  router.post("/v1/chain/evm/jsonrpc", bind(handle_evm_jsonrpc));
  router.post("/v1/faucet/claim", bind(handle_faucet_claim));
}

}  // namespace vorn::gateway
