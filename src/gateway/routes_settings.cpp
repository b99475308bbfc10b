/*
 * Shows and saves the gateway settings while keeping secrets out of the answers. A read drops the
 * secret fields, masks the URLs and fills in the personality from its own file. A client that
 * posts back what it read therefore lacks those secrets, so a save first copies the stored ones
 * in, checks the limits and the bind address, and restores the masked URL parts. Only then is the
 * record handed to the settings store.
 */
#include <optional>
#include <string>
#include <utility>

#include "gateway/admin_routes.hpp"
#include "gateway/guards.hpp"
#include "keys/personality.hpp"
#include "platform/async/blocking.hpp"
#include "platform/http/extract.hpp"
#include "platform/http/url.hpp"
#include "platform/log.hpp"
#include "settings/socket_address.hpp"

namespace vorn::gateway {

namespace {

// Answers that carry settings are never kept by a browser or a proxy.
http::Response no_store(http::Response res) {
  res.headers.set("Cache-Control", "no-store");
  return res;
}

boost::asio::awaitable<std::optional<std::string>> read_personality_on_pool(const GatewayState& s,
                                                                            const std::filesystem::path& path,
                                                                            const std::string& agent_id) {
  // The job copies the path and the id, so it does not depend on the caller's references while it
  // runs on the pool.
  auto read = [path, agent_id] {
    return keys::read_personality(path, agent_id);
  };
  // With no pool the file is read right here, which blocks the calling thread for the length of
  // the read.
  if (!s.blocking_pool) co_return read();
  // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
  auto op = async::run_blocking(*s.blocking_pool, std::move(read));
  co_return co_await std::move(op);
}

}  // namespace

// An absent field means \"keep the stored one\", so leaving a secret out can never erase it.
// allow_non_local_bind is no secret but is kept likewise, so that omitting it does not withdraw
// the permission. Other fields get no such help: what the client omits stays absent in the record.
void merge_secret_settings(settings::SavedSettings& incoming, const settings::SavedSettings& current) {
  if (!incoming.signer_uri) incoming.signer_uri = current.signer_uri;
  if (!incoming.eth_private_key) incoming.eth_private_key = current.eth_private_key;
  if (!incoming.qq_app_secret) incoming.qq_app_secret = current.qq_app_secret;
  if (!incoming.memory_owner_key) incoming.memory_owner_key = current.memory_owner_key;
  if (!incoming.allow_non_local_bind) incoming.allow_non_local_bind = current.allow_non_local_bind;
}

// Undoes the masking that handle_get_settings applies to the two URLs. It has to run before the
// save, or `***` would be stored in place of the key. The stored parts are restored only for the
// same scheme, host and port, so a key is not carried over to another server.
std::expected<void, ApiError> keep_hidden_url_parts(settings::SavedSettings& incoming,
                                                    const settings::SavedSettings& current) {
  const auto keep = [](const char* name, std::optional<std::string>& in,
                       const std::optional<std::string>& stored) -> std::expected<void, ApiError> {
    // An absent URL stays absent; the stored one is not copied in.
    if (!in) return {};
    auto restored = http::restore_hidden_parts(*in, stored.value_or(""));
    if (restored) {
      in = std::move(*restored);
      return {};
    }
    const std::string why = restored.error() == http::HiddenPartFault::OtherOrigin
                                ? "holds `***` for another scheme, host or port than the stored URL's"
                                : "holds `***` where the stored URL hides nothing";
    return std::unexpected(api_error(400, ErrorCode::InvalidPayload,
                                     std::string(name) + " " + why + "; type the URL in full with its key"));
  };
  // ws_url may already be rewritten when chain_spec_url is refused, so after an error the caller
  // must drop the record, as handle_post_settings does.
  if (auto kept = keep("ws_url", incoming.ws_url, current.ws_url); !kept) return kept;
  return keep("chain_spec_url", incoming.chain_spec_url, current.chain_spec_url);
}

// Checks two numeric limits as well as the bind address. Absent fields pass, and the first fault
// found is the one reported.
std::expected<void, ApiError> check_bind_policy(const settings::SavedSettings& incoming,
                                                const settings::SavedSettings& current) {
  // The bound is inclusive: 99 is refused and 100 passes.
  if (incoming.tick_interval_ms && *incoming.tick_interval_ms < 100) {
    return std::unexpected(api_error(400, ErrorCode::InvalidPayload, "tick_interval_ms must be >= 100"));
  }
  if (incoming.memory_window && (*incoming.memory_window == 0 || *incoming.memory_window > 2048)) {
    return std::unexpected(api_error(400, ErrorCode::InvalidPayload, "memory_window must be in 1..=2048"));
  }
  if (!incoming.bind) return {};
  auto address = settings::parse_socket_address(*incoming.bind);
  if (!address) {
    return std::unexpected(
        api_error(400, ErrorCode::InvalidPayload, "invalid bind `" + *incoming.bind + "`: " + address.error()));
  }
  const bool allowed = incoming.allow_non_local_bind.value_or(current.allow_non_local_bind.value_or(false));
  if (allowed || address->is_loopback()) return {};
  return std::unexpected(
      api_error(400, ErrorCode::InvalidPayload, "non-loopback bind requires allow_non_local_bind=true"));
}

Answer handle_get_settings(StateRef s, const http::Request&, const http::PathParams&) {
  settings::SavedSettings shown = co_await s->settings.read_settings_snapshot();
  // The saved id and personality are dropped because the answer gives live values instead: the
  // bound id as agent_id_live and the personality read from its file below. A field added to the
  // settings that holds a secret needs its own reset here.
  shown.agent_id.reset();
  shown.personality.reset();
  shown.signer_uri.reset();
  shown.eth_private_key.reset();
  shown.qq_app_secret.reset();
  shown.memory_owner_key.reset();
  // The node's key travels in these URLs, and this route has no guard.
  if (shown.ws_url) shown.ws_url = http::url_for_log(*shown.ws_url);
  if (shown.chain_spec_url) shown.chain_spec_url = http::url_for_log(*shown.chain_spec_url);

  const std::filesystem::path personality_path = keys::personality_file_path(s->settings.path());
  const std::string bound = co_await read_bound_agent_id(*s);
  // Looked up for the agent bound now, so the text shown follows the binding; if there is none the
  // field stays empty.
  shown.personality = co_await read_personality_on_pool(*s, personality_path, bound);

  json::Value answer = json::object();
  answer.set("agent_id_live", bound);
  answer.set("personality_path", personality_path.string());
  answer.set("settings", settings::settings_to_value(shown));
  answer.set("settings_path", s->settings.path().string());
  co_return no_store(value_response(answer));
}

Answer handle_post_settings(StateRef s, const http::Request& req, const http::PathParams&) {
  auto body = http::json_body(req);
  if (!body) co_return std::move(body.error());
  auto incoming = settings::read_saved_settings_body(*body);
  if (!incoming) {
    // JSON that parses but holds an unfit value is told apart from broken JSON, and the message
    // carries the path to the field.
    const auto fault = incoming.error().is_data() ? http::JsonBodyFault::Data : http::JsonBodyFault::Syntax;
    co_return http::json_body_rejection(fault, incoming.error().message_with_path());
  }
  if (auto admin = require_local_capability(req.headers); !admin) co_return api_error_response(std::move(admin.error()));

  const settings::SavedSettings current = co_await s->settings.read_settings_snapshot();
  // Neither field can be set through this route, and since merge_secret_settings does not copy
  // them back, both go to the store empty.
  incoming->personality.reset();
  incoming->agent_id.reset();
  merge_secret_settings(*incoming, current);
  if (auto checked = check_bind_policy(*incoming, current); !checked) {
    co_return api_error_response(std::move(checked.error()));
  }
  if (auto kept = keep_hidden_url_parts(*incoming, current); !kept) co_return api_error_response(std::move(kept.error()));

  // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
  auto save = s->settings.save_settings(*s->blocking_pool, std::move(*incoming));
  auto saved = co_await std::move(save);
  // The success entry is logged and the ok answer sent only after the store has reported its
  // result.
  if (!saved) {
    co_return api_error_response(
        api_error(500, ErrorCode::SettingsSaveFailed, "save settings failed: " + saved.error()));
  }
  log::info(log::kGateway, "settings saved",
            {{"event", "gateway.settings.saved"},
             {"actor", "local_http"},
             {"target", "settings_store"},
             {"result_code", "OK"}});
  co_return http::json_response(200, R"({"ok":true})");
}

void register_settings_routes(http::Router& router, StateRef state) {
  router.get("/v1/settings", [state](const http::Request& req, const http::PathParams& params) {
    return handle_get_settings(state, req, params);
  });
  router.post("/v1/settings", [state](const http::Request& req, const http::PathParams& params) {
    return handle_post_settings(state, req, params);
  });
}

}  // namespace vorn::gateway
