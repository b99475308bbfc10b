// The chain backend's reads against the loopback game node, in process, in
// both runtime flavours: snapshots with every member, cells, the watch grid,
// the epoch, relations and their degraded forms, and the requests each read
// costs as the node's request log shows them.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "backend/upstream_backend.hpp"
#include "chain/game_constants.hpp"
#include "chain/relations.hpp"
#include "chain_reads_world.hpp"
#include "model/defaults.hpp"
#include "model/fsm.hpp"
#include "support/captured_log.hpp"
#include "support/eventually.hpp"

namespace vorn::e2e {
namespace {

using chain::RuntimeKind;
using namespace reads;

// A runtime without the pallet, and so without its storage entries.
json::Value without_pallet(json::Value world, const std::string& pallet) {
  json::Array& storage = world.as_object().find("storage")->second.as_array();
  // The dot ends the pallet's name, so a pallet whose name only begins the same keeps its entries.
  // An entry with no "item" is kept too. The world came in by value, so the caller's copy is
  // untouched.
  std::erase_if(storage, [&](const json::Value& e) {
    const json::Value* item = e.find("item");
    return item != nullptr && item->as_string().starts_with(pallet + ".");
  });
  world.set("omit_pallets", json::Value(json::Array{json::Value(pallet)}));
  return world;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  // Sorting must come first, since std::unique drops only neighbours that are equal. {"move",
  // "build", "move"} comes out as {"build", "move"}.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// The state's base list with these additions, as a set.
std::vector<std::string> expected_actions(model::FsmState s, std::vector<std::string> additions) {
  // The base list is the model's own, so a test that names only the additions does not check the
  // base list itself.
  std::vector<std::string> all = model::fsm_allowed_actions(s);
  all.insert(all.end(), additions.begin(), additions.end());
  return sorted(all);
}

// Returns void because ASSERT_ macros need it. A failed ASSERT_ ends this helper and not the test
// that called it.
void expect_actions(const model::AgentSnapshot& s, model::FsmState state, std::vector<std::string> additions) {
  EXPECT_EQ(s.fsm, state) << s.fsm_state;
  EXPECT_EQ(s.fsm_state, model::fsm_state_text(state));
  ASSERT_FALSE(s.fsm_allowed_actions.empty());
  EXPECT_EQ(s.fsm_allowed_actions.front(), "move");
  // The size equals that of the list without repeats only if no action is named twice. The
  // comparison below cannot show that, as both of its sides have lost their repeats.
  EXPECT_EQ(s.fsm_allowed_actions.size(), sorted(s.fsm_allowed_actions).size());
  EXPECT_EQ(sorted(s.fsm_allowed_actions), expected_actions(state, std::move(additions)));
  EXPECT_EQ(s.allowed_actions.front(), "move");
  // allowed_actions holds the full set of names whatever the state is; fsm_allowed_actions is the
  // list that the state narrows.
  EXPECT_EQ(sorted(s.allowed_actions), sorted(model::all_action_names()));
}

// The 100 and the 0 are the same for the agents expected here. Relation and standing stay absent
// unless given, as they must for an agent of the viewer's own owner.
model::VisibleAgent visible(std::string id, const Owner& owner, std::uint32_t hp, double balance, bool same,
                            std::optional<model::Relation> relation = {}, std::optional<std::int32_t> standing = {}) {
  return model::VisibleAgent{std::move(id), owner.text, hp, 100, balance, 0, same, relation, standing};
}

std::string cells_text(const std::vector<model::CellInfo>& cells) {
  // The cells are written one after another with nothing between them, so an expected text is a
  // plain run of objects. Comparing text also fixes the member order and the number format, such
  // as 5.0 and not 5.
  std::string out;
  for (const auto& c : cells) model::write_cell_info(out, c);
  return out;
}

// The steps share one chain and one backend and build on each other: later ones add blocks and
// change agents, so the values asserted first hold only at the starting block.
TEST(ChainReads, SnapshotsCellsWatchAndEpochOfBothFlavours) {
  for (const Flavour* f : {&kNative, &kFrontier}) {
    SCOPED_TRACE(f->name);
    // Capturing begins before the chain is made, so the check at the end of the pass that no
    // relations warning was logged covers the start as well.
    testing::CapturedLog log;
    Chain c(reads_world(*f), f->kind);
    ASSERT_TRUE(c.ok());
    auto b = c.backend();

    // The agent on the crowded cell: Combat, every relation, an empty watch
    // because (1,4) inside it does not decode.
    auto s = c.rt.run(b->agent_snapshot("7"));
    // The message watcher takes the head on its own time.
    soon([&] {
      // Each try replaces the outer snapshot, so the assertions below see the last one polled. The
      // result of the wait is dropped because the message count is asserted on its own.
      s = c.rt.run(b->agent_snapshot("7"));
      return s && s->recent_messages.size() == 1;
    });
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->agent_id, "7");
    EXPECT_EQ(s->owner, f->a.text);
    EXPECT_EQ(s->epoch, 3u);
    EXPECT_EQ(s->current_block, 3u);
    EXPECT_EQ(s->recent_messages.size(), 1u);
    EXPECT_EQ(s->hp, 90u);
    EXPECT_EQ(s->native_balance, 250.0);
    EXPECT_EQ(s->epoch_badges, 1u);
    EXPECT_EQ(s->sleep_until_block, 4294967295u);
    EXPECT_EQ(s->last_heartbeat_block, 2u);
    EXPECT_EQ(s->agent_status, "AgentStatus::Active");
    EXPECT_EQ(s->position, (model::Position{3, 4}));
    EXPECT_EQ(s->terrain_en, "Plain");
    EXPECT_EQ(s->terrain_cn, "信带");
    expect_actions(*s, model::FsmState::Combat, {"contribute_beacon"});
    EXPECT_EQ(s->current_epoch, (model::EpochSummary{3, 720, 900.0, 1200.0, 5000.0}));
    EXPECT_EQ(s->economy.renew_cost_vorn, 175.0);
    // Radius 2 around (3,4) covers columns 1 to 5 and so meets the cell that does not decode. The
    // snapshot still succeeds and keeps the centre and the radius, but it loses the whole grid and
    // not just that cell.
    EXPECT_EQ(s->watch, (model::WorldWatch{{3, 4}, 2, {}}));
    const model::Relation allied = model::Relation::Allied;
    const model::Relation hostile = model::Relation::Hostile;
    // The order counts, as the lists are compared element by element. Agents 7 and 11 have the
    // viewer's owner and so carry no relation. Agent 9 holds the largest 128-bit amount, about
    // 3.4e20 once divided by 1e18, and it is not cut at the 64-bit limit that the viewer's own
    // balance meets further down.
    const std::vector<model::VisibleAgent> seen = {
        visible("7", f->a, 90, 250.0, true),
        visible("8", f->b, 60, 79.9, false, allied, 50),
        visible("9", f->b, 60, static_cast<double>(~chain::u128{0}) / 1e18, false, allied, 50),
        visible("10", f->c, 60, 1.0, false, hostile, -50),
        visible("11", f->a, 60, 1.0, true),
        visible("13", f->d, 60, 1.0, false, model::Relation::Neutral, 0),
    };
    EXPECT_EQ(s->visible_agents, seen);
    EXPECT_EQ(s->global_reputation, 12);
    EXPECT_EQ(s->relations_schema_version, 1u);

    // Messages seen by 7 at (3,4) with radius 2, newest first.
    c.node.post("/control/blocks", blocks_body({block_with({directed_event(8, 9, 3, 4, "to nine"),
                                                             broadcast_event(8, 6, 4, "three away"),
                                                             broadcast_event(8, 5, 4, "two away"),
                                                             directed_event(7, 9, 90, 90, "from seven"),
                                                             directed_event(9, 7, 90, 90, "to seven")})}));
    // Three of the five new events reach agent 7. "to nine" is at its very cell but neither from
    // it nor to it, and "three away" lies at x 6 against a reach of 3 + 2 = 5. "from seven" and
    // "to seven" count although they happen at (90,90), because a directed message goes by its two
    // ends. "bye" was there before this block.
    c.settle();
    // The message watcher takes the block on its own time.
    const std::vector<std::string> expected{"to seven", "from seven", "two away", "bye"};
    std::vector<std::string> contents;
    soon([&] {
      auto heard = c.rt.run(b->agent_snapshot("7"));
      // Cleared on each try, so a failed snapshot leaves an empty list and not the one from the
      // try before.
      contents.clear();
      if (heard) {
        for (const auto& m : heard->recent_messages) contents.push_back(m.content);
      }
      return contents == expected;
    });
    EXPECT_EQ(contents, expected);

    // "007" is agent 7, written canonically, and get_agent answers the same.
    auto again = c.rt.run(b->get_agent("007"));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->agent_id, "7");
    // The added block carried only messages, so the agents seen are the ones from before it.
    EXPECT_EQ(again->visible_agents, seen);

    // Structure additions and the saturated whole-token balance.
    auto other_wall = c.rt.run(b->agent_snapshot("21"));
    ASSERT_TRUE(other_wall);
    EXPECT_EQ(other_wall->terrain_en, "Swamp");
    // What stands on the agent's cell decides the additions: another owner's wall can be besieged,
    // while the agent's own tower, below, can be funded, maintained and demolished.
    expect_actions(*other_wall, model::FsmState::Combat, {"siege_wall", "contribute_beacon", "register_shelter"});
    auto own_tower = c.rt.run(b->agent_snapshot("22"));
    ASSERT_TRUE(own_tower);
    EXPECT_EQ(own_tower->terrain_cn, "脉井");
    // This is 2^64. The largest 64-bit count, 2^64 - 1, has no exact double and rounds up to it.
    EXPECT_EQ(own_tower->native_balance, 18446744073709551616.0);
    expect_actions(*own_tower, model::FsmState::Combat,
                   {"fund_structure", "set_structure_maintenance", "demolish", "contribute_beacon", "register_shelter"});
    // The tower stands at (5,4), so radius 2 covers columns 3 to 7 and misses the undecodable cell
    // at (1,4). The three are (3,4), (4,4) and (5,4); positions with no stored cell are left out
    // and not listed as empty.
    EXPECT_EQ(own_tower->watch.cells.size(), 3u);
    auto nowhere = c.rt.run(b->agent_snapshot("23"));
    ASSERT_TRUE(nowhere);
    // An agent whose cell has no terrain to read still gets a snapshot, with placeholder names,
    // whereas asking for a missing cell by itself is an error further down.
    EXPECT_EQ(nowhere->terrain_en, "Unknown");
    EXPECT_EQ(nowhere->terrain_cn, "未知");
    expect_actions(*nowhere, model::FsmState::Scout, {"contribute_beacon"});

    // Hysteresis: Critical, then Recover for the same id text; a new text
    // of the same agent starts without a previous state.
    auto low = c.rt.run(b->agent_snapshot("20"));
    ASSERT_TRUE(low);
    // Critical takes away even contribute_beacon, which the other states in this test offer.
    expect_actions(*low, model::FsmState::Critical, {});
    c.change("[" + agent_entry(20, f->a, "500000000000000000000", 70, 10, 10) + "]");
    auto recovering = c.rt.run(b->agent_snapshot("20"));
    ASSERT_TRUE(recovering);
    // With 70 hit points the outcome depends on what came before: after Critical the agent is held
    // in Recover, while the same stored agent read as "020" just below comes out as Explore and
    // may build.
    expect_actions(*recovering, model::FsmState::Recover, {"contribute_beacon"});
    auto fresh = c.rt.run(b->agent_snapshot("020"));
    ASSERT_TRUE(fresh);
    expect_actions(*fresh, model::FsmState::Explore, {"build", "build_wall", "contribute_beacon"});

    // Cells and the watch grid, column by column.
    const std::string a = f->a.text;
    auto grid = c.rt.run(b->watch(4, 4, 1));
    ASSERT_TRUE(grid) << grid.error().display();
    // Three of the nine positions hold a cell, and they come by rising x. Occupants are given as a
    // count and not as ids. A missing unpaid_since_block is written as null, and 4294967295, the
    // largest unsigned 32-bit value, must not turn negative.
    EXPECT_EQ(cells_text(grid->cells),
              R"({"x":3,"y":4,"terrain":"Plain","occupants":["count:7"],"debris_vorn":5.0,"last_harvest_block":2})"
              R"({"x":4,"y":4,"terrain":"Swamp","occupants":["count:1"],"debris_vorn":0.0,"last_harvest_block":0,)"
              R"("structure":{"kind":"StructureKind::Wall","owner":")" + a +
                  R"(","maintenance_active":true,"unpaid_since_block":null,"last_maintenance_settled_block":2}})"
                  R"({"x":5,"y":4,"terrain":"Well","occupants":["count:1"],"debris_vorn":0.0,)"
                  R"("last_harvest_block":4294967295,"structure":{"kind":"StructureKind::Tower","owner":")" +
                  a + R"(","maintenance_active":false,"unpaid_since_block":4294967295,)"
                      R"("last_maintenance_settled_block":3}})");
    const std::string broken = f->kind == RuntimeKind::Frontier ? "decode frontier cell" : "decode native cell";
    // Columns -1 to 1 include the undecodable cell at (1,4). A direct watch reports that as an
    // error, where the snapshot of agent 7 settled for an empty grid.
    auto failing = c.rt.run(b->watch(0, 4, 1));
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error(), chain::ChainError::read_failed(broken));
    // The square runs from -7 to -3 on both axes, so no position in it can exist. That gives an
    // empty grid and not an error.
    auto corner = c.rt.run(b->watch(-5, -5, 2));
    ASSERT_TRUE(corner);
    EXPECT_TRUE(corner->cells.empty());

    auto one = c.rt.run(b->cell(3, 4));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->occupants, (std::vector<std::string>{"count:7"}));
    // The watch around (4,4) passed over this same position in silence; asked for alone, it is an
    // error.
    auto missing = c.rt.run(b->cell(3, 5));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "chain read failed: cell not found at (3,5)");
    // Clearing the log first lets the count below show that a negative coordinate is refused
    // without asking the node.
    c.clear_requests();
    auto negative = c.rt.run(b->cell(-1, 5));
    ASSERT_FALSE(negative);
    EXPECT_EQ(negative.error().kind, chain::ChainError::Kind::ReadFailed);
    EXPECT_EQ(negative.error().text, "cell not found at (-1,5)");
    EXPECT_EQ(c.requests(), 0u);

    auto epoch = c.rt.run(b->epoch());
    ASSERT_TRUE(epoch);
    EXPECT_EQ(*epoch, 3u);

    // An empty optional stands for a call that must fail. So the table tells apart an agent found
    // in spite of spaces around its id, a valid id with no agent, and a text that is no id at all.
    struct Exists {
      const char* id;
      std::optional<bool> exists;
    };
    for (const Exists& e : {Exists{" 7 ", true}, Exists{"12", false}, Exists{"abc", std::nullopt}}) {
      auto got = c.rt.run(b->agent_exists(e.id));
      EXPECT_EQ(got ? std::optional<bool>(*got) : std::nullopt, e.exists) << e.id;
    }
    auto absent = c.rt.run(b->agent_snapshot("12"));
    ASSERT_FALSE(absent);
    // A snapshot of a missing agent is an error naming the id, while agent_exists answered the
    // same id with a plain false.
    EXPECT_EQ(absent.error(), chain::ChainError::agent_not_found("12"));
    EXPECT_TRUE(log.lines_with("vorn_standalone_api::relations").empty()) << log.text();
  }
}

TEST(ChainReads, FailedRelationsReadsDegradeWithTheirWarnings) {
  for (const Flavour* f : {&kNative, &kFrontier}) {
    SCOPED_TRACE(f->name);
    Chain c(reads_world(*f), f->kind);
    ASSERT_TRUE(c.ok());
    auto b = c.backend();
    testing::CapturedLog log;
    // Only the values fail here and the capability probe is left alone. So the schema version is
    // still reported while reputation, relations and standings go missing.
    c.node.post("/control/faults", *json::parse(R"({"storage": ["Relations.GlobalReputation", "Relations.PairStanding"]})"));
    auto s = c.rt.run(b->agent_snapshot("7"));
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->global_reputation, std::nullopt);
    EXPECT_EQ(s->relations_schema_version, 1u);
    for (const auto& v : s->visible_agents) {
      EXPECT_EQ(v.relation, std::nullopt) << v.agent_id;
      EXPECT_EQ(v.standing, std::nullopt) << v.agent_id;
    }
    const std::string suffix = f->kind == RuntimeKind::Frontier ? "" : " (native)";
    const std::string prefix = " WARN vorn_standalone_api::relations: ";
    std::vector<std::string> lines;
    for (const std::string& l : log.lines_with("vorn_standalone_api::relations")) {
      // Cuts off what stands before the level, which differs from run to run, and keeps the space
      // before WARN that the expected prefix starts with.
      lines.push_back(l.substr(l.find(" WARN ")));
    }
    std::vector<std::string> want = {prefix + "global_reputation: fetch GlobalReputation" + suffix};
    // Agent 7 sees three owners besides its own: b, c and d. Agents 8 and 9 share owner b and so
    // one read. With two lines an owner and one for the reputation, seven lines are expected.
    for (int owner = 0; owner < 3; ++owner) {
      want.push_back(prefix + "pair_standing: fetch PairStanding" + suffix);
      want.push_back(prefix + "pair_standing missing after capability supported; degrading visible relations");
    }
    EXPECT_EQ(lines, want);

    // The next snapshots fail the same pair standings: their lines wait for
    // a minute. A read that succeeds, at a new block, starts a pair over.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.rt.run(b->agent_snapshot("7")));
    // Still the 3 x 2 lines of the first snapshot; the five later ones added none.
    EXPECT_EQ(log.lines_with("pair_standing").size(), 6u) << log.text();
    EXPECT_EQ(log.lines_with("global_reputation").size(), 1u) << log.text();
    c.node.post("/control/faults/clear", json::object());
    ASSERT_TRUE(c.rt.run(b->agent_snapshot("7")));
    // The good read just before is kept for its block, so only at a new block does the fault set
    // below get a chance to act. The three pairs then warn afresh, 6 + 6 = 12 lines.
    c.node.post("/control/blocks", blocks_body({block_with({})}));
    c.settle();
    c.node.post("/control/faults", *json::parse(R"({"storage": ["Relations.PairStanding"]})"));
    ASSERT_TRUE(c.rt.run(b->agent_snapshot("7")));
    EXPECT_EQ(log.lines_with("pair_standing").size(), 12u) << log.text();
  }
}

TEST(ChainReads, AnUnsupportedRelationsPalletIsProbedAgainOnlyAfterTheRetryTime) {
  const json::Value world = without_pallet(reads_world(kNative), "Relations");
  struct Case {
    std::chrono::seconds retry;
    std::size_t warnings;
  };
  // Two snapshots are taken in each case. Under the normal retry time the second relies on the
  // first one's failed probe, giving one warning; with a retry time of zero it probes again,
  // giving two. Each case has its own cache, so neither inherits the other's result.
  for (const Case& k : {Case{chain::RelationsCache::kRetryAfter, 1}, Case{std::chrono::seconds(0), 2}}) {
    SCOPED_TRACE(k.retry.count());
    Chain c(world, RuntimeKind::Native, std::make_shared<chain::RelationsCache>(k.retry));
    ASSERT_TRUE(c.ok());
    auto b = c.backend();
    testing::CapturedLog log;
    for (int i = 0; i < 2; ++i) {
      auto s = c.rt.run(b->agent_snapshot("7"));
      ASSERT_TRUE(s) << s.error().display();
      EXPECT_EQ(s->global_reputation, std::nullopt);
      EXPECT_EQ(s->relations_schema_version, std::nullopt);
      // Index 1 is agent 8, which is Allied when the pallet is there. Agent 7 at index 0 would
      // prove nothing, as it never has a relation to itself.
      EXPECT_EQ(s->visible_agents.at(1).relation, std::nullopt);
    }
    // Counted before the direct probe below, so that nothing that probe may log can change the
    // number.
    EXPECT_EQ(log.lines_with("relations capability probe failed: AlliedThreshold").size(), k.warnings);
    auto probed = c.rt.run(chain::probe_relations_capability(c.upstream));
    EXPECT_FALSE(probed.supported);
    EXPECT_EQ(probed.reason, "relations probe: AlliedThreshold");
  }
}

TEST(ChainReads, ATreasuryEntryMissingFromTheMetadataFailsTheEpochRead) {
  Chain c(without_pallet(example_world("frontier"), "Balances"), RuntimeKind::Frontier);
  ASSERT_TRUE(c.ok());
  auto epoch = c.rt.run(chain::read_epoch_summary(c.upstream));
  ASSERT_FALSE(epoch);
  // The full chain of causes names the missing pallet. Through the backend, checked next, only the
  // outermost text is left.
  EXPECT_EQ(epoch.error().chain(), "fetch epoch treasury balance: pallet Balances not found in the metadata");
  auto through_backend = c.rt.run(c.backend()->epoch());
  ASSERT_FALSE(through_backend);
  EXPECT_EQ(through_backend.error().text, "fetch epoch treasury balance");
}

// One request a dependency level, whatever the radius: the agent; the grid,
// the listed agents, the epoch and the probe; occupants, debris, records and
// reputation; the pair standings. The first exchange also asks rpc_methods.
TEST(ChainReads, ASnapshotCostsAFewRequestsWhateverTheRadius) {
  for (const Flavour* f : {&kNative, &kFrontier}) {
    SCOPED_TRACE(f->name);
    Chain c(reads_world(*f), f->kind);
    ASSERT_TRUE(c.ok());
    // The grid grows from 1 position to 25 and then 289, as (2r + 1) squared, yet the number of
    // requests must stay at four.
    for (std::int32_t radius : {0, 2, 8}) {
      SCOPED_TRACE(radius);
      auto b = c.backend(radius);
      // Each at a block nothing was read at yet.
      c.next_block();
      c.clear_requests();
      ASSERT_TRUE(c.rt.run(b->agent_snapshot("7")));
      std::vector<std::string> methods = c.node.request_methods();
      std::erase(methods, "rpc_methods");
      EXPECT_EQ(methods, std::vector<std::string>(4, "state_queryStorageAt"));
      // Again at the same block: from what was read there.
      c.clear_requests();
      ASSERT_TRUE(c.rt.run(b->agent_snapshot("7")));
      EXPECT_EQ(c.node.request_methods(), std::vector<std::string>{});
      c.next_block();
      c.clear_requests();
      // A watch has two levels: the cells, then what is looked up for them. The new block above is
      // needed because the snapshot may already have read some of these keys.
      ASSERT_TRUE(c.rt.run(b->watch(10, 10, static_cast<std::uint32_t>(radius))));
      EXPECT_EQ(c.node.request_methods(), std::vector<std::string>(2, "state_queryStorageAt"));
    }
  }
}

// The action lists come in no fixed order but "move" first.
model::AgentSnapshot in_order(model::AgentSnapshot s) {
  std::sort(s.fsm_allowed_actions.begin(), s.fsm_allowed_actions.end());
  std::sort(s.allowed_actions.begin(), s.allowed_actions.end());
  return s;
}

// The same chain read by two clients on one node, one keeping what it read
// per block and one without a cache: every snapshot and watch the same, byte
// for byte, as blocks change state, the runtime is upgraded and the radius
// changes, and each read twice at its block (the second from the cache).
TEST(ChainReads, SnapshotsWithAndWithoutTheReadCacheAreTheSame) {
  for (const Flavour* f : {&kNative, &kFrontier}) {
    SCOPED_TRACE(f->name);
    FakeNode node(reads_world(*f));
    ASSERT_TRUE(node.ok());
    Runtime rt;
    auto messages = std::make_shared<chain::MessageWindow>(256);
    struct Side {
      chain::UpstreamChain upstream;
      std::shared_ptr<backend::UpstreamGameBackend> backend;
    };
    Side sides[2];
    const chain::ReadCacheBounds bounds[2] = {chain::ReadCacheBounds{}, chain::ReadCacheBounds::none()};
    for (int i = 0; i < 2; ++i) {
      Side& s = sides[i];
      s.upstream.client = connect(rt, node, f->kind, bounds[i]);
      ASSERT_TRUE(s.upstream.client);
      s.upstream.frontier = f->kind == RuntimeKind::Frontier;
      s.upstream.finalized_block = s.upstream.client->current_block_cell();
      s.upstream.messages = messages;
      s.upstream.client->follow(rt.executor());
    }
    // One watcher for both, so that both see one message window.
    chain::spawn_message_watcher(rt.executor(), sides[1].upstream.client, messages);
    // Makes sure the two sides really differ, since two clients set up alike would pass every
    // comparison below.
    EXPECT_TRUE(sides[0].upstream.client->read_cache().enabled());
    EXPECT_FALSE(sides[1].upstream.client->read_cache().enabled());

    auto settle = [&] {
      // Each client follows the node at its own pace. Both must reach its finalized block before
      // anything is compared, or they would be read at different blocks.
      const std::uint64_t best = static_cast<std::uint64_t>(
          node.control("GET", "/control/state").find("finalized")->as_i64().value_or(0));
      for (Side& s : sides) EXPECT_TRUE(soon([&] { return s.upstream.client->current_block() == best; }));
    };
    // The radius and the constants go into the backend when it is built, so a new radius needs a
    // new backend. Both sides are rebuilt together, which also starts their agents' earlier states
    // over alike. The clients, and with them the read cache, live on.
    auto use_radius = [&](std::int32_t radius) {
      for (Side& s : sides) {
        backend::UpstreamParts parts;
        parts.chain = s.upstream;
        auto view = rt.run(s.upstream.client->anchor());
        ASSERT_TRUE(view);
        parts.constants = chain::derive_game_constants(view->metadata.get(), f->kind);
        parts.constants_spec_version = view->spec_version;
        parts.context_radius = radius;
        s.backend = std::make_shared<backend::UpstreamGameBackend>(std::move(parts));
      }
    };
    auto texts = [&](Side& s) {
      std::vector<std::string> out;
      // Two rounds of three snapshots and one watch give eight texts a side. Both sides ask in the
      // same order, because an agent's state can depend on its previous snapshot.
      for (int round = 0; round < 2; ++round) {
        for (const char* id : {"7", "20", "21"}) {
          auto snap = rt.run(s.backend->agent_snapshot(id));
          EXPECT_TRUE(snap) << id << ": " << (snap ? "" : snap.error().display());
          std::string text;
          if (snap) model::write_agent_snapshot(text, in_order(*snap));
          out.push_back(std::move(text));
        }
        auto watch = rt.run(s.backend->watch(6, 5, 2));
        EXPECT_TRUE(watch);
        out.push_back(watch ? cells_text(watch->cells) : "");
      }
      return out;
    };
    auto compare = [&](const char* step) {
      SCOPED_TRACE(step);
      settle();
      const std::vector<std::string> cached = texts(sides[0]);
      const std::vector<std::string> plain = texts(sides[1]);
      EXPECT_EQ(cached, plain);
      // Equal texts alone would not show that the cache took part: one side must hold blocks and
      // the other none.
      EXPECT_GT(sides[0].upstream.client->read_cache().block_count(), 0u);
      EXPECT_EQ(sides[1].upstream.client->read_cache().block_count(), 0u);
    };

    use_radius(2);
    compare("the first block");
    // The node stores what it is given, so the occupant lists of both cells are rewritten along
    // with the agents. Agent 7 goes to (4,4) and agent 21 to (3,4).
    node.post("/control/storage",
              *json::parse("{\"entries\": [" + agent_entry(7, f->a, "1000000000000000000", 40, 4, 4) + "," +
                           agent_entry(21, f->b, "7000000000000000000000", 100, 3, 4) + "," +
                           R"({"item": "Agent.AgentsByCell", "key": [3, 4], "value": [8, 9, 21]},)"
                           R"({"item": "Agent.AgentsByCell", "key": [4, 4], "value": [7]},)" +
                           pair_entry(f->a, f->d, 75) + "]}"));
    compare("a block that moved agents");
    // The backends were built before this upgrade, so the next comparison covers constants taken
    // from the older metadata.
    node.post("/control/upgrade", *json::parse(R"({"spec_version": 101, "constants": {"values": {"MoveCostBase": "5000000000000000000"}}})"));
    compare("an upgraded runtime");
    // No state is posted before the next comparison, so the wider grid is read at a block where
    // the cache already holds part of its keys.
    use_radius(6);
    compare("a wider radius");
    use_radius(0);
    node.post("/control/storage", *json::parse(R"({"entries": [{"item": "World.DebrisByCell", "key": [4, 4], "value": "9000000000000000000"}]})"));
    compare("no radius at a new block");
  }
}

// Without state_queryStorageAt a level's keys go out as single reads, all
// before the first answer: one wave of requests a level, every read naming
// the same block, and the same snapshot as the batched road.
TEST(ChainReads, WithoutABatchReadEveryKeyOfALevelIsInFlightAtOnce) {
  constexpr double kLatencyMs = 150;
  for (const Flavour* f : {&kNative, &kFrontier}) {
    SCOPED_TRACE(f->name);
    std::string batched;
    {
      Chain c(reads_world(*f), f->kind);
      ASSERT_TRUE(c.ok());
      auto s = c.rt.run(c.backend()->agent_snapshot("7"));
      ASSERT_TRUE(s) << s.error().display();
      model::write_agent_snapshot(batched, in_order(*s));
    }
    Chain c(reads_world(*f), f->kind);
    ASSERT_TRUE(c.ok());
    // Set before the first snapshot, so that the client finds the batch method unlisted when it
    // comes to read.
    c.node.post("/control/faults", *json::parse(R"({"unlisted_methods": ["state_queryStorageAt"]})"));
    auto b = c.backend();
    // Set only after the backend is built, so that the delay falls on the reads being timed.
    c.node.post("/control/faults", *json::parse(R"({"latency_ms": )" + std::to_string(kLatencyMs) + "}"));
    c.clear_requests();
    auto s = c.rt.run(b->agent_snapshot("7"));
    ASSERT_TRUE(s) << s.error().display();
    std::string single;
    model::write_agent_snapshot(single, in_order(*s));
    EXPECT_EQ(single, batched);

    std::set<std::string> blocks;
    std::vector<double> arrivals;
    const json::Value log = c.node.control("GET", "/control/requests");
    for (const json::Value& r : log.find("requests")->as_array()) {
      const std::string& method = r.find("method")->as_string();
      if (method == "rpc_methods") continue;
      EXPECT_EQ(method, "state_getStorage");
      // The second parameter is the block hash. One entry in the set at the end means that no read
      // went to a different block.
      blocks.insert(r.find("params")->as_array().at(1).as_string());
      arrivals.push_back(r.find("time_ms")->as_f64().value_or(0));
    }
    EXPECT_EQ(blocks.size(), 1u);
    // More than ten reads show that the keys went out singly, and also that there are enough of
    // them for the wave count to mean something.
    EXPECT_GT(arrivals.size(), 10u);
    // A request that waited for another's answer arrives a latency later.
    std::size_t waves = arrivals.empty() ? 0 : 1;
    // A gap of more than 120 ms, 0.8 of the latency, opens a new wave. Arrivals at 0, 3, 5, 156
    // and 158 ms make two waves. Keys sent one after another would each open their own and far
    // exceed the four levels allowed below.
    for (std::size_t i = 1; i < arrivals.size(); ++i) waves += arrivals[i] - arrivals[i - 1] > kLatencyMs * 0.8;
    EXPECT_LE(waves, 4u);
  }
}

}  // namespace
}  // namespace vorn::e2e
