/*
 * Answers read-only questions about the world: the current epoch, recent messages, one cell, and
 * the area around a point. Each handler parses its input first, then awaits the backend, and turns
 * a failed read into an error answer through the same mapping. Recent messages have two sources,
 * the backend's general list or the bound agent's snapshot, chosen by whether the query names an
 * agent.
 */
#include "gateway/guards.hpp"
#include "gateway/requests.hpp"
#include "gateway/routes.hpp"
#include "model/snapshot.hpp"
#include "model/world.hpp"

namespace vorn::gateway {

namespace {

// Used when the query has neither a limit nor an agent filter.
constexpr std::uint64_t kDefaultMessageLimit = 20;

// Gives the writer one fixed signature, so both message answers below can pass it by name and
// share one output format.
void write_messages(std::string& out, const std::vector<model::WorldMessage>& messages) {
  model::write_world_messages(out, messages);
}

}  // namespace

Answer handle_epoch(StateRef s, const http::Request&, const http::PathParams&) {
  auto epoch = co_await s->backend->epoch();
  if (!epoch) co_return api_error_response(api_error_from_read(std::move(epoch.error())));
  json::Value v = json::object();
  v.set("epoch", *epoch);
  co_return value_response(v);
}

// The limit is applied only on the unfiltered path. With an agent_id the answer is the message
// list of that agent's snapshot as it stands.
Answer handle_recent_messages(StateRef s, const http::Request& req, const http::PathParams&) {
  auto query = extract_messages_query(req);
  if (!query) co_return std::move(query.error());

  if (!query->agent_id) {
    const std::uint64_t limit = query->limit.value_or(kDefaultMessageLimit);
    auto messages = co_await s->backend->recent_messages(static_cast<std::size_t>(limit));
    if (!messages) co_return api_error_response(api_error_from_read(std::move(messages.error())));
    co_return record_response(write_messages, *messages);
  }

  // The reference stays valid across the awaits because `query` lives in the coroutine frame.
  const std::string& wanted = *query->agent_id;
  const std::string bound = co_await read_bound_agent_id(*s);
  if (bound == kUnboundAgentId) {
    co_return api_error_response(api_error(409, ErrorCode::AgentUnbound,
                                           "agent_id filter requires a bound gateway agent; register or set VORN_AGENT_ID"));
  }
  // The filter can only confirm the bound agent, not select another one; a different id gets a 400
  // before any snapshot is read.
  if (wanted != bound) {
    co_return api_error_response(api_error(
        400, ErrorCode::InvalidPayload,
        "query agent_id `" + wanted + "` does not match bound gateway agent `" + bound + "`"));
  }
  auto snapshot = co_await s->backend->agent_snapshot(wanted);
  if (!snapshot) co_return api_error_response(api_error_from_read(std::move(snapshot.error())));
  co_return record_response(write_messages, snapshot->recent_messages);
}

// x is parsed before y, so when both are malformed the answer speaks of x.
Answer handle_cell(StateRef s, const http::Request&, const http::PathParams& params) {
  auto x = http::path_param_i32(params, "x");
  if (!x) co_return std::move(x.error());
  auto y = http::path_param_i32(params, "y");
  if (!y) co_return std::move(y.error());
  auto cell = co_await s->backend->cell(*x, *y);
  if (!cell) co_return api_error_response(api_error_from_read(std::move(cell.error())));
  co_return record_response(model::write_cell_info, *cell);
}

Answer handle_world_watch(StateRef s, const http::Request& req, const http::PathParams&) {
  auto query = extract_watch_query(req);
  if (!query) co_return std::move(query.error());
  // Checked before the backend is asked, so an oversized area costs no read. The limit itself is
  // allowed. The message spells the number out and has to be changed together with
  // kMaxWatchRadius.
  if (query->radius > kMaxWatchRadius) {
    co_return api_error_response(api_error(400, ErrorCode::InvalidPayload, "radius must be at most 64"));
  }
  auto watch = co_await s->backend->watch(query->x, query->y, query->radius);
  if (!watch) co_return api_error_response(api_error_from_read(std::move(watch.error())));
  co_return record_response(model::write_world_watch, *watch);
}

}  // namespace vorn::gateway
