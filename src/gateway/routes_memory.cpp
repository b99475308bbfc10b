/*
 * Pages through, summarises and clears the turns held in memory for the bound agent. Each handler
 * first passes the path id to require_bound_agent, yet the list itself is found by the state's
 * memory_namespace and not by that id. The two readers copy the turns they need inside the
 * with_turns callback and build the JSON after it. Deletion clears the list first and only then
 * removes the file on the blocking pool.
 */
#include <algorithm>
#include <vector>

#include "gateway/guards.hpp"
#include "gateway/requests.hpp"
#include "gateway/routes.hpp"
#include "memory/memory_store.hpp"
#include "memory/turn_record.hpp"
#include "platform/async/blocking.hpp"

namespace vorn::gateway {

namespace {

constexpr std::uint64_t kDefaultTurnsLimit = 50;
constexpr std::uint64_t kMaxTurns = 500;
constexpr std::uint64_t kDefaultRecentLimit = 16;
constexpr std::uint64_t kMaxRecent = 64;

}  // namespace

Answer handle_memory_turns(StateRef s, const http::Request& req, const http::PathParams& params) {
  const std::string id(params.get("id"));
  auto query = extract_turns_query(req);
  if (!query) co_return std::move(query.error());
  if (auto bound = co_await require_bound_agent(*s, id); !bound) co_return api_error_response(std::move(bound.error()));

  const std::uint64_t cursor = query->cursor.value_or(0);
  const std::uint64_t limit = query->limit.value_or(kDefaultTurnsLimit);
  // Values are built after the lock is released; the page shares the lines.
  std::vector<memory::StoredTurn> page;
  const std::uint64_t total = s->memory_store->with_turns(s->memory_namespace, [&](const memory::MemoryStore::Turns* turns) {
    // A null list gives a total of 0 and leaves the page empty, so the client gets a normal answer
    // and not an error.
    if (turns == nullptr) return std::uint64_t{0};
    const std::uint64_t n = turns->size();
    // Clamping the cursor to the size keeps both iterators inside the list and keeps start + count
    // from overflowing. With 120 turns, cursor 100 and limit 50, start is 100, end is min(150,
    // 120) = 120 and the page holds 20 turns.
    const std::uint64_t start = std::min(cursor, n);
    const std::uint64_t count = std::min(std::max<std::uint64_t>(limit, 1), kMaxTurns);
    const std::uint64_t end = std::min(start + count, n);
    page.assign(turns->begin() + static_cast<std::ptrdiff_t>(start), turns->begin() + static_cast<std::ptrdiff_t>(end));
    return n;
  });

  json::Value v = json::object();
  v.set("agent_id", id);
  v.set("cursor", cursor);
  // Cursor and limit are echoed as asked, before clamping: a limit of 9000 comes back as 9000
  // though the page holds at most 500 turns. The length of `turns` tells how far to advance.
  v.set("limit", limit);
  v.set("total", total);
  json::Array values;
  values.reserve(page.size());
  for (const memory::StoredTurn& turn : page) values.push_back(turn.value());
  v.set("turns", json::Value(std::move(values)));
  co_return value_response(v);
}

Answer handle_memory_recent(StateRef s, const http::Request& req, const http::PathParams& params) {
  const std::string id(params.get("id"));
  auto query = extract_recent_query(req);
  if (!query) co_return std::move(query.error());
  if (auto bound = co_await require_bound_agent(*s, id); !bound) co_return api_error_response(std::move(bound.error()));

  const std::uint64_t count = std::min(std::max<std::uint64_t>(query->limit.value_or(kDefaultRecentLimit), 1), kMaxRecent);
  std::vector<memory::StoredTurn> newest;
  s->memory_store->with_turns(s->memory_namespace, [&](const memory::MemoryStore::Turns* turns) {
    if (turns == nullptr) return;
    const std::uint64_t n = turns->size();
    // The comparison comes first because the unsigned difference would wrap on a short list. With
    // 100 turns and a count of 16, start is 84; with 10 turns it is 0 and all of them are
    // returned, in stored order.
    const std::uint64_t start = n > count ? n - count : 0;
    newest.assign(turns->begin() + static_cast<std::ptrdiff_t>(start), turns->end());
  });
  json::Array summaries;
  summaries.reserve(newest.size());
  for (const memory::StoredTurn& turn : newest) summaries.push_back(turn.summary());
  json::Value v = json::object();
  v.set("count", static_cast<std::uint64_t>(summaries.size()));
  v.set("turns", json::Value(std::move(summaries)));
  co_return value_response(v);
}

Answer handle_delete_memory(StateRef s, const http::Request&, const http::PathParams& params) {
  const std::string id(params.get("id"));
  if (auto bound = co_await require_bound_agent(*s, id); !bound) co_return api_error_response(std::move(bound.error()));

  std::optional<std::filesystem::path> file = s->memory_store->clear_turns_in_memory(s->memory_namespace);
  if (file) {
    // The outcome does not change the answer: a missing or stuck file leaves
    // the list cleared all the same.
    auto remove = [path = std::move(*file)] { memory::MemoryStore::remove_memory_file(path); };
    auto removal = async::run_blocking(*s->blocking_pool, std::move(remove));
    try {
      // Awaiting the job holds the answer back until the removal has finished or thrown.
      co_await std::move(removal);
    } catch (const std::exception&) {
    }
  }
  json::Value v = json::object();
  v.set("agent_id", id);
  v.set("ok", true);
  co_return value_response(v);
}

}  // namespace vorn::gateway
