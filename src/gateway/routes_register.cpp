/*
 * Registers an agent for the signer on chain and binds the gateway to it. A request has its body
 * collected, passes the admin guard and the body parser, then takes the route lock and asks the
 * chain for an active agent. An agent found there is bound and reported; otherwise the gas balance
 * is checked, the agent registered, its personality stored and the new id bound. State,
 * personality writer and lock sit in one shared route object, so all requests to a route wait on
 * the same lock.
 */
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/system_executor.hpp>

#include "gateway/admin_routes.hpp"
#include "gateway/guards.hpp"
#include "gateway/requests.hpp"
#include "keys/personality.hpp"
#include "platform/async/async_mutex.hpp"
#include "platform/http/extract.hpp"
#include "platform/log.hpp"

namespace vorn::gateway {

namespace {

using boost::asio::awaitable;

struct RegisterRoute {
  StateRef state;
  // Called after a successful registration with the file path, the new id and the text; an error
  // string from it turns into a 500.
  PersonalityWriter write_personality;
  // Held from the active-agent lookup to the binding: a second registration
  // then finds the first one's agent on chain instead of registering again.
  std::shared_ptr<async::AsyncMutex> register_lock;
};

void emit_register_event(spdlog::level::level_enum level, std::string_view message, std::string_view event,
                         std::string_view target, std::string_view result_code) {
  log::event(level, log::kGateway, message,
             {{"event", event}, {"actor", "local_http"}, {"target", target}, {"result_code", result_code}});
}

// Takes the binding's own lock, which is separate from register_lock. The id is a view that is
// read only after the wait for the lock, so the caller must keep the string alive until this
// finishes.
awaitable<void> bind_agent(const GatewayState& s, std::string_view agent_id) {
  auto bound = s.bound_agent_id;
  auto guard = co_await bound->lock.lock();
  bound->agent_id = std::string(agent_id);
}

// The route, the request and the body view are borrowed across every suspension. handle_register
// meets this by awaiting the flow while its own frame holds the route and the body.
awaitable<std::expected<json::Value, ApiError>> register_agent_flow(const RegisterRoute& route,
                                                                    const http::Request& req,
                                                                    std::string_view body) {
  const GatewayState& s = *route.state;
  if (auto admin = require_local_capability(req.headers); !admin) co_return std::unexpected(std::move(admin.error()));
  auto parsed = read_register_body(body);
  if (!parsed) co_return std::unexpected(std::move(parsed.error()));
  std::optional<std::string> display_name;
  if (*parsed) display_name = std::move((*parsed)->agent_name);

  // The guard lives to the end of the coroutine, so each return below releases it, and the slow
  // chain calls and the personality write all run one registration at a time.
  auto serial = co_await route.register_lock->lock();

  auto active = co_await s.backend->active_agent_of_signer();
  // A failed lookup ends the request, since going on without knowing could register a second agent
  // for the same signer.
  if (!active) co_return std::unexpected(api_error_from_read(std::move(active.error())));
  // The outer value is the read result and the inner one the optional id. On this path no
  // personality is written, so a display name in the request has no effect.
  if (*active) {
    const std::string existing = std::move(**active);
    co_await bind_agent(s, existing);
    emit_register_event(spdlog::level::info, "signer already has active agent on chain", "gateway.register.skipped",
                        existing, "ALREADY_REGISTERED");
    json::Value answer = json::object();
    answer.set("agent_id", existing);
    answer.set("already_registered", true);
    co_return answer;
  }

  const settings::SavedSettings saved = co_await s.settings.read_settings_snapshot();
  const json::u128 min_gas_wei = saved.min_gas_wei.value_or(kDefaultMinGasWei);
  // Read only to serve as the target in the log entries below; the decision to register does not
  // depend on it.
  const std::string bound_before = co_await read_bound_agent_id(s);

  std::optional<json::u128> balance;
  auto gas = co_await s.backend->gas_balance();
  if (gas) {
    balance = *gas;
  } else {
    log::warn(log::kGateway, "gas balance check failed, skip in local register flow",
              {{"event", "gateway.register.gas_check_skipped"},
               {"actor", "local_http"},
               {"target", bound_before},
               {"result_code", "CHAIN_READ_FAILED"},
               {"error", gas.error().display()}});
  }
  // Only a known balance can refuse the request. An empty one is logged and registration goes on,
  // with the answer later giving the balance as \"unknown\". The comparison is strict: with a
  // minimum of 100 wei, 99 is refused and 100 passes.
  if (!balance) {
    emit_register_event(spdlog::level::warn, "gas balance unavailable, continue register in local flow",
                        "gateway.register.gas_unknown", bound_before, "SIGNER_MISSING");
  } else if (*balance < min_gas_wei) {
    log::warn(log::kGateway, "insufficient gas for register",
              {{"event", "gateway.register.denied"},
               {"actor", "local_http"},
               {"target", bound_before},
               {"result_code", "INSUFFICIENT_GAS"},
               {"balance_wei", *balance},
               {"min_gas_wei", min_gas_wei}});
    co_return std::unexpected(api_error(400, ErrorCode::InsufficientGas,
                                        "insufficient gas: balance=" + json::format_u128(*balance) +
                                            " wei, required=" + json::format_u128(min_gas_wei) + " wei"));
  }

  auto registered = co_await s.backend->register_agent();
  if (!registered) co_return std::unexpected(api_error(502, ErrorCode::ChainSubmitFailed, registered.error().display()));
  const std::string new_id = std::move(*registered);

  std::string text = keys::personality_text(display_name ? std::optional<std::string_view>(*display_name)
                                                         : std::optional<std::string_view>());
  // Named first: g++ 12 mishandles temporaries with destructors inside a co_await.
  auto store = route.write_personality(keys::personality_file_path(s.settings.path()), new_id, std::move(text));
  auto stored = co_await std::move(store);
  // The agent is already registered at this point, so a failed write returns before bind_agent and
  // leaves the old binding in place. A later request can find the agent through the chain lookup
  // and bind it there.
  if (!stored) {
    co_return std::unexpected(
        api_error(500, ErrorCode::SettingsSaveFailed, "persist personality failed: " + stored.error()));
  }

  // Binding comes last, so readers of the bound id see the new agent only once its personality is
  // stored.
  co_await bind_agent(s, new_id);
  emit_register_event(spdlog::level::info, "agent registered", "gateway.register.ok", new_id, "OK");

  json::Value answer = json::object();
  answer.set("agent_id", new_id);
  answer.set("already_registered", false);
  // Wei amounts are sent as decimal text because many JSON readers hold numbers as doubles and
  // lose digits above 2^53, far below one ether (10^18 wei).
  answer.set("gas_balance_wei", balance ? json::format_u128(*balance) : std::string("unknown"));
  answer.set("min_gas_wei", json::format_u128(min_gas_wei));
  co_return answer;
}

awaitable<http::Response> handle_register(std::shared_ptr<const RegisterRoute> route, const http::Request& req) {
  // The body is collected (and an oversized one refused) before any guard.
  auto body = http::collect_body(req);
  if (!body) co_return std::move(body.error());
  auto answer = co_await register_agent_flow(*route, req, *body);
  if (!answer) co_return api_error_response(std::move(answer.error()));
  co_return value_response(*answer);
}

// A mutex that no io object owns: it only hands its waiters over to their
// own executors.
std::shared_ptr<async::AsyncMutex> new_route_lock() {
  return std::make_shared<async::AsyncMutex>(boost::asio::any_io_executor(boost::asio::system_executor()));
}

}  // namespace

PersonalityWriter default_personality_writer(StateRef state) {
  auto lock = new_route_lock();
  // One lock serves every call of the returned writer. The lambda is a coroutine and its captures
  // stay in the closure, so the writer must outlive any write it has started.
  return [state = std::move(state), lock](std::filesystem::path path, std::string agent_id,
                                          std::string text) -> awaitable<std::expected<void, std::string>> {
    auto store = keys::store_personality(*lock, *state->blocking_pool, std::move(path), std::move(agent_id),
                                         std::move(text));
    co_return co_await std::move(store);
  };
}

void register_register_routes(http::Router& router, StateRef state) {
  PersonalityWriter writer = default_personality_writer(state);
  register_register_routes(router, std::move(state), std::move(writer));
}

void register_register_routes(http::Router& router, StateRef state, PersonalityWriter write_personality) {
  // Built once at registration and shared by the handler's calls; a route object per request would
  // bring its own lock and let registrations overlap.
  auto route = std::make_shared<const RegisterRoute>(
      RegisterRoute{std::move(state), std::move(write_personality), new_route_lock()});
  router.post("/v1/register", [route](const http::Request& req, const http::PathParams&) {
    return handle_register(route, req);
  });
}

}  // namespace vorn::gateway
