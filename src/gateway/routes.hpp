#pragma once
// The route handlers, one file per route family. Each takes the shared
// gateway state (read-only; its handles lead to the shared parts), the
// request and its path parameters, runs its extractors, then its guards,
// then its own body, and answers one response.

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gateway/gateway_state.hpp"
#include "model/core_state.hpp"
#include "platform/http/router.hpp"
#include "platform/json/json.hpp"

namespace vorn::gateway {

using StateRef = std::shared_ptr<const GatewayState>;
using Answer = boost::asio::awaitable<http::Response>;

// Service information and the mode switch.
Answer handle_health(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_identity(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_runtime_info(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_get_mode(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_mode_switch(StateRef s, const http::Request& req, const http::PathParams& params);

// The runtime information object: one copy of the run mode state, the bound
// agent id read at the same request, and the configured tick interval.
json::Value runtime_info_value(const model::CoreState& core, std::string_view bound_agent_id,
                               std::uint64_t tick_interval_ms);

// The bound agent's views.
Answer handle_get_agent(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_snapshot(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_agent_state(StateRef s, const http::Request& req, const http::PathParams& params);

// The world.
Answer handle_epoch(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_recent_messages(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_cell(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_world_watch(StateRef s, const http::Request& req, const http::PathParams& params);

// The largest watch radius served; the work grows with its square.
inline constexpr std::uint32_t kMaxWatchRadius = 64;

Answer handle_validate_action(StateRef s, const http::Request& req, const http::PathParams& params);

// The turn memory of the gateway's own namespace.
Answer handle_memory_turns(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_memory_recent(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_delete_memory(StateRef s, const http::Request& req, const http::PathParams& params);

// The embedded knowledge documents.
Answer handle_knowledge_rules(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_knowledge_capabilities(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_knowledge_wiki_index(StateRef s, const http::Request& req, const http::PathParams& params);
Answer handle_knowledge_wiki_doc(StateRef s, const http::Request& req, const http::PathParams& params);

}  // namespace vorn::gateway
