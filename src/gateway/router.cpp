/*
 * Builds the request handler for the whole API: a route table whose entries share one immutable
 * GatewayState, behind an optional check of the host named by the request. build_router moves the
 * state into a shared pointer, binds handlers to it and lets the other route families add theirs
 * to the same table. A request then passes GatewayHandler first and reaches the router only if no
 * host it names is refused.
 */
#include "gateway/router.hpp"

#include "gateway/admin_routes.hpp"
#include "gateway/guards.hpp"
#include "gateway/routes.hpp"
#include "gateway/routes_keys.hpp"
#include "platform/http/router.hpp"

namespace vorn::gateway {

namespace {

using RouteFn = Answer (*)(StateRef, const http::Request&, const http::PathParams&);

// The closure holds its own reference to the state and passes a further one to each call, so a
// handler suspended in a co_await keeps the state alive. The request and parameters go by
// reference and must outlive the returned awaitable.
http::RouteHandler bind_route(const StateRef& state, RouteFn fn) {
  return [state, fn](const http::Request& req, const http::PathParams& params) { return fn(state, req, params); };
}

Answer ready(http::Response res) { co_return res; }

// Not a coroutine itself: the text is copied into the response before this returns, so `host` may
// view a local of the caller.
Answer refuse_host(std::string_view host) {
  return ready(api_error_response(api_error(403, ErrorCode::Unauthorized, "host not allowed: " + std::string(host))));
}

// A web page can point a host name of its own at 127.0.0.1 and drive a
// browser into this API; such a request still names that host. While the
// listener is on loopback, only loopback host names are served.
class GatewayHandler final : public http::RequestHandler {
 public:
  GatewayHandler(http::Router router, bool check_host) : router_(std::move(router)), check_host_(check_host) {}

  Answer handle(const http::Request& request) override {
    if (check_host_) {
      // Repeated Host headers are each tested, so one loopback name does not cover for another.
      // "localhost:8080" passes; "myhost" gets 403 "host not allowed: myhost".
      for (const auto& [name, value] : request.headers.entries()) {
        if (http::iequals(name, "host") && !is_loopback_host(value)) return refuse_host(value);
      }
      // An absolute-form target names the host in place of the Host header.
      if (auto authority = request.authority(); authority && !is_loopback_host(*authority)) {
        return refuse_host(*authority);
      }
    }
    return router_.handle(request);
  }

 private:
  http::Router router_;
  bool check_host_;
};

}  // namespace

std::shared_ptr<http::RequestHandler> build_router(GatewayState state) {
  // Read before the next line moves `state` away.
  const bool check_host = state.loopback_listener;
  const StateRef s = std::make_shared<const GatewayState>(std::move(state));
  http::Router r;
  r.get("/health", bind_route(s, handle_health));
  r.get("/v1/meta/knowledge/rules", bind_route(s, handle_knowledge_rules));
  r.get("/v1/meta/knowledge/capabilities", bind_route(s, handle_knowledge_capabilities));
  r.get("/v1/meta/knowledge/wiki", bind_route(s, handle_knowledge_wiki_index));
  r.get("/v1/meta/knowledge/wiki/:doc_id", bind_route(s, handle_knowledge_wiki_doc));
  r.get("/v1/identity", bind_route(s, handle_identity));
  r.get("/v1/runtime/info", bind_route(s, handle_runtime_info));
  r.get("/v1/mode", bind_route(s, handle_get_mode));
  r.post("/v1/mode/switch", bind_route(s, handle_mode_switch));
  r.get("/v1/agents/:id", bind_route(s, handle_get_agent));
  r.get("/v1/agents/:id/state", bind_route(s, handle_agent_state));
  r.get("/v1/cells/:x/:y", bind_route(s, handle_cell));
  r.get("/v1/epoch", bind_route(s, handle_epoch));
  r.get("/v1/messages/recent", bind_route(s, handle_recent_messages));
  r.get("/v1/world/watch", bind_route(s, handle_world_watch));
  // The parameter name must match the one the handler asks for: handle_snapshot reads "agent_id",
  // the agent routes read "id".
  r.get("/v1/snapshots/:agent_id", bind_route(s, handle_snapshot));
  r.post("/v1/actions/validate", bind_route(s, handle_validate_action));
  r.get("/v1/agents/:id/memory/turns", bind_route(s, handle_memory_turns));
  r.get("/v1/agents/:id/memory/recent", bind_route(s, handle_memory_recent));
  r.del("/v1/agents/:id/memory", bind_route(s, handle_delete_memory));
  register_settings_page_routes(r, s);
  register_settings_routes(r, s);
  register_register_routes(r, s);
  register_submit_routes(r, s);
  register_control_routes(r, s);
  register_key_routes(r, s);
  return std::make_shared<GatewayHandler>(std::move(r), check_host);
}

}  // namespace vorn::gateway
