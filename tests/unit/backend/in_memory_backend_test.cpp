/*
 * Drives the in-memory game backend through its coroutine calls and checks the answers it gives
 * without a node. Each test builds its own World, whose backend works on the shared world that the
 * constructor has filled with one agent, and runs each call to its end before the next starts. The
 * order of calls matters within a test, since transaction hashes and registration ids depend on
 * what ran before.
 */
#include <gtest/gtest.h>

#include "backend/in_memory_backend.hpp"
#include "model/defaults.hpp"
#include "support/run_async.hpp"

using namespace vorn;
using vorn::testing::run_async;

namespace {

// The members are built in this order and destroyed in reverse: the shared world needs the
// executor of io, and the backend needs the shared world.
struct World {
  boost::asio::io_context io;
  std::shared_ptr<backend::SharedWorld> world = backend::new_in_memory_world(io.get_executor());
  backend::InMemoryGameBackend backend{world};

  // Puts the agent straight into the map, so register_agent is not involved and the count of
  // agents starts at one.
  explicit World(std::string agent = "1") {
    world->world.agents.insert_or_assign(agent, model::default_agent_snapshot(agent));
  }
  template <class T>
  T run(boost::asio::awaitable<T> t) {
    return run_async(io, std::move(t));
  }
};

}  // namespace

TEST(InMemoryBackend, AgentsAreFoundByExactText) {
  World w;
  auto a = w.run(w.backend.get_agent("1"));
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, model::default_agent_snapshot("1"));
  EXPECT_EQ(*w.run(w.backend.agent_snapshot("1")), *a);
  // "01" and " 1" would both find agent "1" if the id were parsed or trimmed.
  auto missing = w.run(w.backend.get_agent("01"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "agent not found: 01");
  EXPECT_TRUE(*w.run(w.backend.agent_exists("1")));
  EXPECT_FALSE(*w.run(w.backend.agent_exists(" 1")));
}

TEST(InMemoryBackend, SubmissionsCountAndChangeNothing) {
  World w;
  // Neither the agent "99" nor the action exists here, and the submission is still accepted.
  model::ActionRequest req{"99", "not-an-action", json::Value(), std::nullopt};
  auto first = w.run(w.backend.submit_action(req));
  auto second = w.run(w.backend.submit_action(req));
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->accepted);
  EXPECT_EQ(first->tx_hash, "mem-1");
  EXPECT_EQ(second->tx_hash, "mem-2");
  EXPECT_FALSE(first->code);
  EXPECT_FALSE(first->reason);
  EXPECT_EQ(*w.run(w.backend.get_agent("1")), model::default_agent_snapshot("1"));
}

TEST(InMemoryBackend, RegistrationIdsCountAgentsBefore) {
  World one;  // agent "1" present: the first registration replaces it
  EXPECT_EQ(*one.run(one.backend.register_agent()), "1");
  EXPECT_EQ(*one.run(one.backend.register_agent()), "1");
  // The id is the number of agents already there. With only "7" present that is 1; adding "1"
  // makes two agents, so "2" follows, then "3". In the world above, "1" replaces itself and the
  // count stays at 1.
  World seven("7");
  EXPECT_EQ(*seven.run(seven.backend.register_agent()), "1");
  EXPECT_EQ(*seven.run(seven.backend.register_agent()), "2");
  EXPECT_EQ(*seven.run(seven.backend.register_agent()), "3");
}

TEST(InMemoryBackend, CellsWatchEpochMessages) {
  World w;
  auto c = w.run(w.backend.cell(-5, 3));
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, backend::placeholder_cell(-5, 3));
  EXPECT_EQ(c->terrain, "Unknown");

  // Cells come row by row, y outside and x inside, both rising: radius 1 gives 3 * 3 = 9 cells.
  auto grid = w.run(w.backend.watch(0, 0, 1));
  ASSERT_TRUE(grid);
  std::vector<std::pair<int, int>> order;
  for (const auto& cell : grid->cells) order.emplace_back(cell.x, cell.y);
  EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {0, 0}, {1, 0},
                                                     {-1, 1}, {0, 1}, {1, 1}}));
  EXPECT_EQ(w.run(w.backend.watch(4, 4, 0))->cells.size(), 1u);
  // Points beyond the signed 32-bit range are left out instead of wrapping.
  auto edge = w.run(w.backend.watch(INT32_MAX, INT32_MIN, 1));
  ASSERT_TRUE(edge);
  // Of the nine points, those with x = INT32_MAX + 1 or y = INT32_MIN - 1 drop out, which leaves 2
  // * 2 = 4. The radius is still reported as asked.
  EXPECT_EQ(edge->cells.size(), 4u);
  EXPECT_EQ(edge->radius, 1u);
  for (const auto& cell : edge->cells) {
    EXPECT_GE(cell.x, INT32_MAX - 1);
    EXPECT_LE(cell.y, INT32_MIN + 1);
  }

  EXPECT_EQ(*w.run(w.backend.epoch()), 0u);
  EXPECT_TRUE(w.run(w.backend.recent_messages(10))->empty());
  EXPECT_EQ(*w.run(w.backend.gas_balance()), ~static_cast<json::u128>(0));
  EXPECT_FALSE(*w.run(w.backend.active_agent_of_signer()));
  EXPECT_FALSE(w.backend.evm_address());
}

TEST(InMemoryBackend, EvmJsonRpcIsAlwaysRefused) {
  World w;
  // A permitted method gets as far as the "unavailable" answer, while another spelling of it stops
  // at the list of methods, so names are compared with their case. An array is refused even with a
  // single request in it.
  struct Case {
    const char* body;
    const char* display;
  } cases[] = {
      {R"({"method":"eth_chainId"})", "EVM JSON-RPC unavailable: in-memory chain backend has no EVM JSON-RPC"},
      {R"({"method":"eth_ChainId"})", "EVM JSON-RPC method not allowed: eth_ChainId"},
      {R"([{"method":"eth_chainId"}])", "chain read failed: JSON-RPC body must be a single JSON object"},
      {R"({"method":1})", "chain read failed: missing JSON-RPC `method` field"},
  };
  for (const auto& c : cases) {
    auto body = json::parse(c.body);
    ASSERT_TRUE(body);
    auto got = w.run(w.backend.evm_json_rpc(*body));
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().display(), c.display);
  }
}
