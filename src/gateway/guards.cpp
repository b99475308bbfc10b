#include "gateway/guards.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/log.hpp"

namespace vorn::gateway {

namespace {

constexpr std::string_view kLoopbackOnly = "this endpoint is only available from loopback (127.0.0.1 / ::1)";
constexpr std::string_view kAdminRequired = "missing required header `x-vorn-local-agent: 1`";
constexpr std::string_view kUnbound =
    "no bound agent_id yet; complete POST /v1/register or set VORN_AGENT_ID before using /v1/agents/:id/*";

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A port after the host: one to five digits, at most 65535.
bool is_port(std::string_view s) {
  if (s.empty() || s.size() > 5 || !all_digits(s)) return false;
  unsigned value = 0;
  for (char c : s) value = value * 10 + static_cast<unsigned>(c - '0');
  return value <= 65535;
}

// Four dotted decimal octets, the first 127.
bool is_loopback_ipv4(std::string_view s) {
  int parts = 0;
  while (true) {
    const auto dot = s.find('.');
    const std::string_view octet = s.substr(0, dot);
    if (octet.empty() || octet.size() > 3 || !all_digits(octet)) return false;
    unsigned value = 0;
    for (char c : octet) value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255 || (parts == 0 && value != 127)) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts == 4;
}

}  // namespace

GuardResult require_loopback_peer(const boost::asio::ip::tcp::endpoint& peer) {
  const auto address = peer.address();
  if (address.is_v4()) {
    if ((address.to_v4().to_uint() >> 24) == 127) return {};
  } else if (address.is_v6()) {
    // Compared by bytes alone, so a scope id does not matter.
    if (address.to_v6().to_bytes() == boost::asio::ip::address_v6::loopback().to_bytes()) return {};
  }
  return std::unexpected(ApiError(403, ErrorCode::Unauthorized, std::string(kLoopbackOnly)));
}

GuardResult require_local_capability(const http::HeaderMap& headers) {
  const auto value = headers.get("x-vorn-local-agent");
  if (value && *value == "1") return {};
  log::warn(log::kGateway, "missing local capability header",
            {{"event", "gateway.auth.denied"},
             {"actor", "local_http"},
             {"target", "admin_api"},
             {"result_code", "ADMIN_REQUIRED"}});
  return std::unexpected(ApiError(401, ErrorCode::AdminRequired, std::string(kAdminRequired)));
}

// Readers hold the lock only for the copy of the id, and every holder holds it
// only to copy or replace the text, never across a wait. So a reader does not
// queue for a busy lock: a queued waiter is handed the lock through the
// scheduler, and under load the readers that arrive during that hand-over
// queue in turn, passing the lock on one scheduler round at a time for as long
// as the load lasts. A busy lock is tried again once the work already ready
// has run; a registration queued for it still gets it at the next release.
boost::asio::awaitable<std::string> read_bound_agent_id(const GatewayState& state) {
  BoundAgent& bound = *state.bound_agent_id;
  for (;;) {
    if (auto guard = bound.lock.try_lock()) co_return bound.agent_id;
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
}

boost::asio::awaitable<GuardResult> require_bound_agent(const GatewayState& state, std::string_view path_id) {
  const std::string bound_id = co_await read_bound_agent_id(state);
  if (bound_id == kUnboundAgentId) {
    co_return std::unexpected(ApiError(409, ErrorCode::AgentUnbound, std::string(kUnbound)));
  }
  if (bound_id != path_id) {
    std::string message = "this gateway instance is bound to one agent (`";
    message += bound_id;
    message += "`); path id `";
    message += path_id;
    message += "` does not match";
    co_return std::unexpected(ApiError(400, ErrorCode::InvalidPayload, std::move(message)));
  }
  co_return GuardResult{};
}

bool is_loopback_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos || host.substr(0, close + 1) != "[::1]") return false;
    const std::string_view rest = host.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)));
  }
  const auto colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  if (colon != std::string_view::npos && !is_port(host.substr(colon + 1))) return false;
  return http::iequals(name, "localhost") || is_loopback_ipv4(name);
}

ApiError api_error(std::uint16_t status, ErrorCode code, std::string_view text) {
  return ApiError(status, code, std::string(text));
}

ApiError api_error_from_read(chain::ChainError error) {
  if (error.kind == chain::ChainError::Kind::AgentNotFound) {
    return ApiError(404, ErrorCode::AgentNotFound, error.display());
  }
  std::string message = "chain read failed: ";
  if (error.kind != chain::ChainError::Kind::ReadFailed) message += error.display();
  else message += error.text;
  return ApiError(502, ErrorCode::ChainReadFailed, std::move(message));
}

ApiError api_error_from_chain(chain::ChainError error) {
  using Kind = chain::ChainError::Kind;
  switch (error.kind) {
    case Kind::AgentNotFound:
      return ApiError(404, ErrorCode::AgentNotFound, error.display());
    case Kind::ReadFailed:
      return ApiError(502, ErrorCode::ChainReadFailed, std::move(error.text));
    case Kind::SubmitFailed:
      return ApiError(502, ErrorCode::ChainSubmitFailed, std::move(error.text));
    case Kind::EvmRpcUnavailable:
      return ApiError(503, ErrorCode::ChainReadFailed, std::move(error.text));
    case Kind::EvmMethodNotAllowed:
      return ApiError(400, ErrorCode::InvalidPayload, "json-rpc method not allowed: " + error.text);
  }
  return ApiError(502, ErrorCode::ChainReadFailed, std::move(error.text));
}

ApiError api_error_from_submit(chain::ChainError error) {
  std::string message = "chain submit failed: ";
  if (error.kind == chain::ChainError::Kind::SubmitFailed) message += error.text;
  else message += error.display();
  return ApiError(502, ErrorCode::ChainSubmitFailed, std::move(message));
}

}  // namespace vorn::gateway
