/*
 * Checks how an agent without a player picks its next action from a snapshot, its list of
 * permitted actions and a random stream. Each case in the table builds a snapshot, and choices
 * runs the policy on it many times and gathers the distinct answers as text, so fixed rules and
 * random picks are compared in the same way. The cases go from sleep, heartbeat and renewal
 * through flight, healing and attack to terrain and the last resorts. The remaining tests check
 * the friend and foe lists, target ids and terrain ranks by themselves.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "control/autopilot_npc.hpp"
#include "model/defaults.hpp"
#include "platform/json/json.hpp"

using namespace vorn;
using namespace vorn::control;

namespace {

model::CellInfo cell(std::int32_t x, std::int32_t y, std::string terrain) {
  model::CellInfo c;
  c.x = x;
  c.y = y;
  c.terrain = std::move(terrain);
  return c;
}

// The maximum is fixed at 100, so an hp of 100 means unhurt. Without a relation, the owner or the
// same_owner flag decides between friend and foe.
model::VisibleAgent other(std::string id, std::string owner, std::uint32_t hp,
                          std::optional<model::Relation> relation = std::nullopt, bool same_owner = false) {
  model::VisibleAgent v;
  v.agent_id = std::move(id);
  v.owner = std::move(owner);
  v.hp = hp;
  v.hp_max = 100;
  v.relation = relation;
  v.same_owner = same_owner;
  return v;
}

// An agent at (10, 10) on Plain, owned by "me", healthy, listing `actions`.
model::AgentSnapshot agent(std::vector<std::string> actions) {
  model::AgentSnapshot s = model::default_agent_snapshot("1");
  s.owner = "me";
  s.position = {10, 10};
  s.allowed_actions = std::move(actions);
  s.fsm_allowed_actions = {};
  // Plenty for a renewal, so cases about too little money set their own balance.
  s.native_balance = 1000;
  return s;
}

std::string text(const std::optional<ChosenAction>& c) {
  return c ? c->action + " " + json::to_compact(c->payload) : "none";
}

// Every choice over 64 streams of one fixed seed: a deterministic rule gives
// one element, a uniform choice gives all of its candidates.
std::set<std::string> choices(const model::AgentSnapshot& s, bool use_fsm = false) {
  // A set drops repeats and order. With four equally likely moves, the chance that 64 draws miss
  // one is about 4 in 100 million, and the fixed seed gives the same draws on every run.
  std::set<std::string> out;
  for (std::uint64_t i = 0; i < 64; ++i) {
    ChaCha12Rng rng(ChaCha12Rng::Seed{42}, i);
    out.insert(text(npc_policy_step(s, use_fsm, rng)));
  }
  return out;
}

// With every action permitted, a case shows that its rule wins over the others and not just that
// nothing else was possible.
const std::vector<std::string> kAll = model::all_action_names();
const std::set<std::string> kAnyMove = {R"(move {"direction":"east"})", R"(move {"direction":"north"})",
                                        R"(move {"direction":"south"})", R"(move {"direction":"west"})"};

struct Case {
  const char* name;
  std::function<model::AgentSnapshot()> snapshot;
  // Compared as a whole: a random choice must produce each of these and nothing else.
  std::set<std::string> expected;
  bool use_fsm = false;
};

}  // namespace

TEST(NpcPolicy, RulesInOrder) {
  const std::vector<Case> cases = {
      {"asleep until 500 at 499",
       [] {
         // An hp of 1 would call for urgent action, but sleep is checked first.
         auto s = agent(kAll);
         s.sleep_until_block = 500;
         s.current_block = 499;
         s.hp = 1;
         return s;
       },
       {"none"}},
      {"awake at 500",
       [] {
         // The wake-up block itself counts as awake: 499 sleeps, 500 acts.
         auto s = agent({"harvest"});
         s.sleep_until_block = 500;
         s.current_block = 500;
         return s;
       },
       {"harvest {}"}},
      {"heartbeat due after three quarters of the timeout",
       [] {
         // Three quarters of 180 is 135, so the heartbeat falls due at block 1000 + 135 = 1135,
         // the bound included.
         auto s = agent(kAll);
         s.economy.heartbeat_timeout_blocks = 180;
         s.last_heartbeat_block = 1000;
         s.current_block = 1135;
         return s;
       },
       {"submit_heartbeat {}"}},
      {"one block early: no heartbeat",
       [] {
         // Only 134 blocks have passed, one short of 135, so the choice falls through to harvest.
         auto s = agent({"submit_heartbeat", "harvest"});
         s.economy.heartbeat_timeout_blocks = 180;
         s.last_heartbeat_block = 1000;
         s.current_block = 1134;
         return s;
       },
       {"harvest {}"}},
      {"renew at hp 29 of 100 with 270 for a cost of 180",
       [] {
         // Renewal needs one and a half times its cost: 180 * 1.5 = 270, which is just enough.
         // With 269 the rule is skipped.
         auto s = agent({"renew", "harvest"});
         s.hp = 29;
         s.native_balance = 270;
         return s;
       },
       {"renew {}"}},
      {"no renew at cost 0",
       [] {
         // The balance of 1000 would do, so the cost of 0 alone rules the renewal out.
         auto s = agent({"renew", "harvest"});
         s.hp = 29;
         s.economy.renew_cost_vorn = 0;
         return s;
       },
       {"harvest {}"}},
      {"no renew with 269",
       [] {
         auto s = agent({"renew", "harvest"});
         s.hp = 29;
         s.native_balance = 269;
         return s;
       },
       {"harvest {}"}},
      {"flee at hp 39 from a neutral agent",
       [] {
         // Neutral outweighs the shared owner, so agent 5 is a threat. Below hp 40 flight comes
         // before attack, in a random direction.
         auto s = agent({"move", "attack"});
         s.hp = 39;
         s.visible_agents = {other("5", "me", 80, model::Relation::Neutral)};
         return s;
       },
       kAnyMove},
      {"hp 40 stands and attacks",
       [] {
         auto s = agent({"move", "attack"});
         s.hp = 40;
         s.visible_agents = {other("5", "them", 80)};
         return s;
       },
       {R"(attack {"targetId":5})"}},
      {"same owner without relation is healed, never attacked",
       [] {
         // Agent 6 shares the owner "me", which is enough to make it a friend when no relation is
         // given.
         auto s = agent({"heal", "attack"});
         s.visible_agents = {other("6", "me", 50)};
         return s;
       },
       {R"(heal {"targetId":6})"}},
      {"the first of two equally wounded friends",
       [] {
         // Each is a friend for a different reason: 8 by relation, 7 by owner, 9 by the flag. 7
         // and 9 tie at hp 10, and the earlier in the list wins.
         auto s = agent({"heal"});
         s.visible_agents = {other("8", "x", 30, model::Relation::Allied), other("7", "me", 10),
                             other("9", "y", 10, std::nullopt, true)};
         return s;
       },
       {R"(heal {"targetId":7})"}},
      {"a + before the id",
       [] {
         auto s = agent({"heal"});
         s.visible_agents = {other("+7", "me", 10)};
         return s;
       },
       {R"(heal {"targetId":7})"}},
      {"an id with letters skips healing for the attack",
       [] {
         // The payload needs a number, and "7a" gives none. The wounded friend is passed over and
         // the next rule, attack, gets its turn.
         auto s = agent({"heal", "attack"});
         s.visible_agents = {other("7a", "me", 10), other("12", "them", 90)};
         return s;
       },
       {R"(attack {"targetId":12})"}},
      {"the weakest hostile",
       [] {
         // Agents 4 and 2 tie at hp 20, so list order decides. Agent 4 is a target despite its
         // owner, because the relation says Hostile.
         auto s = agent({"attack"});
         s.visible_agents = {other("3", "them", 60), other("4", "me", 20, model::Relation::Hostile),
                             other("2", "them", 20)};
         return s;
       },
       {R"(attack {"targetId":4})"}},
      {"the agent itself is neither friend nor foe",
       [] {
         // The entry has the agent's own id, so it is left out of both lists even though it is
         // hurt and has another owner.
         auto s = agent({"heal", "attack", "harvest"});
         s.visible_agents = {other("1", "them", 10)};
         return s;
       },
       {"harvest {}"}},
      {"harvest on a Well",
       [] {
         // Standing on a Well settles it: the other Well next door does not draw the agent away.
         auto s = agent({"move", "harvest"});
         s.terrain_en = "Well";
         s.watch.cells = {cell(11, 10, "Well")};
         return s;
       },
       {"harvest {}"}},
      {"walk east to a Well two cells away",
       [] {
         // Terrain rank goes before distance: the Plain cell one step west is nearer, but the Well
         // two steps east ranks better.
         auto s = agent({"move", "scout", "harvest"});
         s.watch.cells = {cell(10, 10, "Plain"), cell(9, 10, "Plain"), cell(12, 10, "Well")};
         return s;
       },
       {R"(move {"direction":"east"})"}},
      {"scout that Well when moving is not listed",
       [] {
         auto s = agent({"scout", "harvest"});
         s.watch.cells = {cell(10, 10, "Plain"), cell(12, 10, "Well")};
         return s;
       },
       {R"(scout {"x":12,"y":10})"}},
      {"a diagonal Well: north or east",
       [] {
         // The Well is one step away on both axes, so either may be walked first, and the pick is
         // random. A larger y lies north.
         auto s = agent({"move"});
         s.watch.cells = {cell(11, 11, "Well")};
         return s;
       },
       {R"(move {"direction":"east"})", R"(move {"direction":"north"})"}},
      {"of equal terrain the strictly nearer, the first on a tie",
       [] {
         // The distances are 3, 2, 2 and 1. The Ruin is nearest but ranks below Plain, and of the
         // two Plain cells at distance 2 the earlier one is kept.
         auto s = agent({"scout"});
         s.watch.cells = {cell(13, 10, "Plain"), cell(10, 8, "Plain"), cell(8, 10, "Plain"), cell(10, 11, "Ruin")};
         return s;
       },
       {R"(scout {"x":10,"y":8})"}},
      {"only Swamp and Mountain: harvest anyway",
       [] {
         // Neither terrain is worth a walk or a scout here, so harvest is taken although the agent
         // stands on Plain.
         auto s = agent({"scout", "harvest", "move"});
         s.watch.cells = {cell(11, 10, "Swamp"), cell(10, 12, "Mountain")};
         return s;
       },
       {"harvest {}"}},
      {"only Swamp and Mountain, then move",
       [] {
         auto s = agent({"scout", "move"});
         s.watch.cells = {cell(11, 10, "Swamp")};
         return s;
       },
       kAnyMove},
      {"only Swamp and Mountain, scouting: the farthest, the last on a tie",
       [] {
         // The distances are 0, 2, 2 and 1. Here a later cell at the same distance replaces the
         // earlier one, the reverse of the search for the nearest.
         auto s = agent({"scout"});
         s.watch.cells = {cell(10, 10, "Swamp"), cell(12, 10, "Mountain"), cell(10, 8, "Swamp"), cell(11, 10, "Swamp")};
         return s;
       },
       {R"(scout {"x":10,"y":8})"}},
      {"nothing in sight, only scout: its own cell",
       [] { return agent({"scout"}); },
       {R"(scout {"x":10,"y":10})"}},
      {"an empty list chooses nothing",
       [] {
         // Several rules would apply to this snapshot, but each needs its action to be listed.
         auto s = agent({});
         s.hp = 5;
         s.terrain_en = "Well";
         s.visible_agents = {other("5", "them", 10)};
         s.watch.cells = {cell(12, 10, "Well")};
         return s;
       },
       {"none"}},
      {"a list without any usable action",
       [] { return agent({"broadcast", "transfer"}); },
       {"none"}},
      {"use_fsm_allowed chooses the behaviour-state list",
       [] {
         // The flag replaces the list instead of adding to it: harvest is permitted in the other
         // list and still not chosen.
         auto s = agent({"harvest"});
         s.fsm_allowed_actions = {"scout"};
         return s;
       },
       {R"(scout {"x":10,"y":10})"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choices(c.snapshot(), c.use_fsm), c.expected) << c.name;
  }
}

TEST(NpcPolicy, FriendsAndFoes) {
  auto s = agent(kAll);
  s.visible_agents = {
      other("2", "me", 50),                                  // same owner, no relation: friend
      other("3", "them", 50),                                // other owner, no relation: foe
      other("4", "me", 50, model::Relation::Neutral),        // neutral: foe
      other("5", "them", 50, model::Relation::Allied),       // allied: friend
      other("6", "them", 50, model::Relation::Hostile, true),  // same owner flag wins: friend
      other("7", "me", 100),                                 // unhurt friend: no heal target
  };
  // Both lists keep the order of visible_agents, which the tie rules above rely on. Agent 7 is in
  // neither: a friend, but with 100 of 100 hp.
  std::vector<std::string> heal, hostile;
  for (const auto* v : heal_targets(s)) heal.push_back(v->agent_id);
  for (const auto* v : hostile_agents(s)) hostile.push_back(v->agent_id);
  EXPECT_EQ(heal, (std::vector<std::string>{"2", "5", "6"}));
  EXPECT_EQ(hostile, (std::vector<std::string>{"3", "4"}));
}

TEST(NpcPolicy, TargetIdsAndTerrainRanks) {
  // One leading plus and leading zeros are accepted. The largest 64-bit value still fits, and one
  // more gives no id instead of wrapping around to 0.
  const std::pair<const char*, std::optional<std::uint64_t>> ids[] = {
      {"7", 7}, {"+7", 7}, {"007", 7}, {"18446744073709551615", UINT64_MAX}, {"18446744073709551616", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt}, {"-7", std::nullopt}, {"7a", std::nullopt}, {" 7", std::nullopt},
  };
  for (const auto& [t, id] : ids) EXPECT_EQ(parse_target_id(t), id) << t;
  // A lower rank is better. The name may stand inside a longer text but must match in case:
  // "PlainWell" holds two names and takes the better rank, 0, while "well" counts as unknown, 5.
  const std::pair<const char*, int> ranks[] = {
      {"Well", 0}, {"Plain", 1}, {"Ruin", 2}, {"Swamp", 3}, {"Mountain", 4}, {"Unknown", 5},
      {"well", 5}, {"PlainWell", 0}, {"Terrain::Ruin", 2},
  };
  for (const auto& [t, r] : ranks) EXPECT_EQ(terrain_rank(t), r) << t;
}
