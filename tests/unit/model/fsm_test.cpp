/*
 * Tests how an agent's surroundings, health, balance, messages and last state become a new state,
 * along with the label, action and name tables. The rules table starts each row from an Input that
 * yields Scout, changes some fields and calls derive, which builds the watch and supplies default
 * thresholds. The first matching rule decides, so a row that satisfies two rules shows which comes
 * first. One test feeds its results back as the previous state, because recovery depends on what
 * came before.
 */
#include "model/fsm.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorn::model {
namespace {

// Occupancy is carried by the occupants list: two agents become the single entry "count:2", and
// zero leaves the list empty, which the rules read as an unoccupied cell.
CellInfo cell(std::int32_t x, std::int32_t y, std::string terrain = "Plain", int agents = 0) {
  CellInfo c;
  c.x = x;
  c.y = y;
  c.terrain = std::move(terrain);
  if (agents > 0) c.occupants.push_back("count:" + std::to_string(agents));
  return c;
}

WorldMessage message(std::string content) {
  WorldMessage m;
  m.from_agent_id = "9";
  m.content = std::move(content);
  return m;
}

// The base case of every row: with it the state is Scout.
struct Input {
  std::string terrain = "Plain";
  std::vector<CellInfo> cells;
  // Full health clears the fixed limits, 30 and 72, and the relative ones, a quarter and a half of
  // hp_max, so a row can break them separately.
  std::uint32_t hp = 100;
  std::uint32_t hp_max = 100;
  std::uint64_t balance = 1000;
  std::vector<WorldMessage> messages;
  // Counts the agent itself, so 1 means alone and 2 is the smallest shared cell.
  std::uint64_t own_cell_agents = 1;
  // Recover needs Critical or Recover here; the same hp 71 without them gives Explore.
  std::optional<FsmState> previous;
};

// The default centre is the origin, so in the rules table a cell's distance is |x| + |y|: cell(1,
// 1) is 2 away and cell(2, 1) is 3.
FsmState derive(const Input& in, Position center = {}) {
  WorldWatch watch;
  watch.center = center;
  watch.radius = 3;
  watch.cells = in.cells;
  return derive_fsm_state(in.terrain, watch, in.hp, in.hp_max, in.balance, in.messages, in.own_cell_agents, in.previous,
                          FsmThresholds{});
}

// Critical takes hp up to 30 or up to a quarter of hp_max: 40 of 160 qualifies, while 41 falls
// through to Explore because it is under the scouting limit of 72. Scouting also needs half of
// hp_max, so 72 of 144 passes and 72 of 145 fails.
TEST(BehaviourState, RulesInOrder) {
  using enum FsmState;
  struct Case {
    const char* name;
    void (*tweak)(Input&);
    FsmState want;
  } cases[] = {
      // clang-format off
      {"base case scouts", [](Input&) {}, Scout},
      // 1. Ruin, whatever else holds.
      {"ruin", [](Input& i) { i.terrain = "Ruin"; }, InRuin},
      {"ruin beats hp 0, neighbours and messages", [](Input& i) {
         i.terrain = "Ruin"; i.cells = {cell(1, 0, "Plain", 1)}; i.hp = 0; i.balance = 0;
         i.messages = {message("[ALLY]")}; i.own_cell_agents = 3; }, InRuin},
      {"ruin in other case is not ruin", [](Input& i) { i.terrain = "ruin"; }, Scout},
      {"ruin with spaces is not ruin", [](Input& i) { i.terrain = " Ruin"; }, Scout},
      // 2. Critical.
      {"hp 0", [](Input& i) { i.hp = 0; }, Critical},
      {"hp 1", [](Input& i) { i.hp = 1; }, Critical},
      {"hp 30 of 100", [](Input& i) { i.hp = 30; }, Critical},
      {"hp 31 of 100", [](Input& i) { i.hp = 31; }, Explore},
      {"hp 40 of 160 is a quarter", [](Input& i) { i.hp = 40; i.hp_max = 160; }, Critical},
      {"hp 41 of 160", [](Input& i) { i.hp = 41; i.hp_max = 160; }, Explore},
      {"hp_max 0 counts as 1", [](Input& i) { i.hp = 31; i.hp_max = 0; }, Explore},
      {"balance 149", [](Input& i) { i.balance = 149; }, Critical},
      {"balance 150", [](Input& i) { i.balance = 150; }, Scout},
      {"critical beats a shared cell", [](Input& i) { i.hp = 10; i.own_cell_agents = 2; }, Critical},
      // 3. Recover only after Critical or Recover.
      {"after critical, hp 71", [](Input& i) { i.hp = 71; i.previous = Critical; }, Recover},
      {"no previous, hp 71", [](Input& i) { i.hp = 71; }, Explore},
      {"after explore, hp 71", [](Input& i) { i.hp = 71; i.previous = Explore; }, Explore},
      {"after combat, hp 71", [](Input& i) { i.hp = 71; i.previous = Combat; }, Explore},
      {"after scout, hp 71", [](Input& i) { i.hp = 71; i.previous = Scout; }, Explore},
      {"after recover, balance 199", [](Input& i) { i.balance = 199; i.previous = Recover; }, Recover},
      {"after recover, balance 200, hp 72 of 144", [](Input& i) { i.hp = 72; i.hp_max = 144; i.balance = 200; i.previous = Recover; }, Scout},
      {"after recover, hp 72 of 145 is under half", [](Input& i) { i.hp = 72; i.hp_max = 145; i.previous = Recover; }, Recover},
      {"after critical, fully healed", [](Input& i) { i.previous = Critical; }, Scout},
      {"recover beats a shared cell", [](Input& i) { i.hp = 71; i.own_cell_agents = 2; i.previous = Recover; }, Recover},
      // 4. A shared cell.
      {"alone on the cell", [](Input& i) { i.own_cell_agents = 1; }, Scout},
      {"shared cell", [](Input& i) { i.own_cell_agents = 2; }, Combat},
      // 5 and 6. The nearest occupied cell.
      {"occupied at distance 1", [](Input& i) { i.cells = {cell(1, 0, "Plain", 1)}; }, Combat},
      {"occupied at distance 2", [](Input& i) { i.cells = {cell(0, -2, "Plain", 1)}; }, Encounter},
      {"diagonal neighbour is distance 2", [](Input& i) { i.cells = {cell(1, 1, "Plain", 2)}; }, Encounter},
      {"occupied at distance 3", [](Input& i) { i.cells = {cell(2, 1, "Plain", 1)}; }, Scout},
      {"own cell occupied is skipped", [](Input& i) { i.cells = {cell(0, 0, "Plain", 1)}; }, Scout},
      {"nearest of several decides", [](Input& i) { i.cells = {cell(3, 0, "Plain", 1), cell(0, 1, "Plain", 1)}; }, Combat},
      {"empty cells do not count", [](Input& i) { i.cells = {cell(1, 0), cell(0, 1)}; }, Scout},
      {"encounter beats a message", [](Input& i) { i.cells = {cell(2, 0, "Plain", 1)}; i.messages = {message("[ALLY]")}; }, Encounter},
      // 7. Diplomacy.
      {"lower-case tag amid words", [](Input& i) { i.messages = {message("hello [ally] friend")}; }, Negotiate},
      {"mixed-case truce", [](Input& i) { i.messages = {message("[TrUcE]")}; }, Negotiate},
      {"negotiate tag", [](Input& i) { i.messages = {message("x[negotiate]y")}; }, Negotiate},
      {"tag without closing bracket", [](Input& i) { i.messages = {message("[ally")}; }, Scout},
      {"tag without brackets", [](Input& i) { i.messages = {message("ally truce")}; }, Scout},
      {"结盟 amid other characters", [](Input& i) { i.messages = {message("我们结盟吧")}; }, Negotiate},
      {"议和", [](Input& i) { i.messages = {message("议和")}; }, Negotiate},
      {"应和", [](Input& i) { i.messages = {message("应和!")}; }, Negotiate},
      {"a later message matches", [](Input& i) { i.messages = {message("hi"), message("[Ally]")}; }, Negotiate},
      {"message beats scouting", [](Input& i) { i.messages = {message("[ALLY]")}; }, Negotiate},
      // 8. Scouting, else 9. Explore.
      {"hp 72 of 144 scouts", [](Input& i) { i.hp = 72; i.hp_max = 144; }, Scout},
      {"hp 71 explores", [](Input& i) { i.hp = 71; }, Explore},
      {"hp 72 of 145 explores", [](Input& i) { i.hp = 72; i.hp_max = 145; }, Explore},
      {"a well in sight explores", [](Input& i) { i.cells = {cell(2, 2, "Well")}; }, Explore},
      {"a well on the own cell explores", [](Input& i) { i.cells = {cell(0, 0, "Well")}; }, Explore},
      {"a well in other case is no well", [](Input& i) { i.cells = {cell(1, 0, "well")}; }, Scout},
      {"empty watch scouts", [](Input& i) { i.cells = {}; }, Scout},
      // clang-format on
  };
  for (const auto& c : cases) {
    Input in;
    c.tweak(in);
    EXPECT_EQ(derive(in), c.want) << c.name;
  }
}

// The occupied cell stays put while the centre moves. From (10, -5) it is 1 away, from (10, -4) it
// is 1 + 1 = 2, and from (11, -5) it is the agent's own cell, which is skipped.
TEST(BehaviourState, DistancesAreFromTheWatchCentre) {
  Input in;
  in.cells = {cell(11, -5, "Plain", 1)};
  EXPECT_EQ(derive(in, Position{10, -5}), FsmState::Combat);
  EXPECT_EQ(derive(in, Position{10, -4}), FsmState::Encounter);
  EXPECT_EQ(derive(in, Position{11, -5}), FsmState::Scout);
  // 2^32 - 1 + 2 cells apart must not wrap around to an adjacent cell.
  in.cells = {cell(INT32_MIN, 2, "Plain", 1)};
  // The true distance is 2^32 + 1. Kept in 32 bits it would become 1 and read as Combat, so the
  // arithmetic needs a wider type.
  EXPECT_EQ(derive(in, Position{INT32_MAX, 0}), FsmState::Scout);
}

TEST(BehaviourState, CriticalThenRecoverThenClear) {
  // A wounded agent enters Critical, holds Recover while healing, and
  // leaves it only once every recovery limit is met.
  Input in;
  std::optional<FsmState> previous;
  // The steps depend on their order. 25 is Critical and 50 is then held in Recover; 80 meets the
  // health limits, but balances 180 and 199 are short of 200. At 200 the state becomes Scout, so
  // the last step, again at hp 50, gives Explore instead of Recover.
  struct Step {
    std::uint32_t hp;
    std::uint64_t balance;
    FsmState want;
  } steps[] = {
      {25, 1000, FsmState::Critical}, {50, 1000, FsmState::Recover}, {80, 180, FsmState::Recover},
      {80, 199, FsmState::Recover},   {80, 200, FsmState::Scout},    {50, 1000, FsmState::Explore},
  };
  for (const auto& s : steps) {
    in.hp = s.hp;
    in.balance = s.balance;
    in.previous = previous;
    const FsmState got = derive(in);
    EXPECT_EQ(got, s.want) << "hp " << s.hp << " balance " << s.balance;
    previous = got;
  }
}

// After the cells come balance, hp, hp_max, the balance limit and the hp limit. The first call
// sits exactly on the limits, and the next three each miss one: balance 79, hp 71, and 72 of 145,
// which is under half.
TEST(BehaviourState, ShouldScoutLimits) {
  const std::vector<CellInfo> none;
  EXPECT_TRUE(should_scout(none, 80, 72, 144, 80, 72));
  EXPECT_FALSE(should_scout(none, 79, 72, 144, 80, 72));
  EXPECT_FALSE(should_scout(none, 80, 71, 100, 80, 72));
  EXPECT_FALSE(should_scout(none, 80, 72, 145, 80, 72));
  // Doubling hp in 32 bits would give 4294967294, below hp_max, and refuse a fully healed agent.
  EXPECT_TRUE(should_scout(none, 80, 0xFFFFFFFF, 0xFFFFFFFF, 80, 72));
  // Health and balance pass, so the Well alone makes the answer false. No centre is given, so its
  // distance plays no part.
  EXPECT_FALSE(should_scout(std::vector{cell(5, 5, "Well")}, 1000, 100, 100, 80, 72));
}

// The input loses Unicode white space at both ends and must then match a known name exactly, case
// included; otherwise it gets the Unknown pair. A cut-off sequence is not trimmed: Plain followed
// by the first two bytes of an ideographic space stays unmatched.
TEST(TerrainLabels, Table) {
  struct Case {
    std::string in;
    const char* cn;
    const char* en;
  } cases[] = {
      {"Plain", "信带", "Plain"},
      {"Swamp", "泥域", "Swamp"},
      {"Mountain", "陡域", "Mountain"},
      {"Well", "脉井", "Well"},
      {"Ruin", "旧壳", "Ruin"},
      {" Plain ", "信带", "Plain"},
      {"\t\r\nRuin\x0b\x0c", "旧壳", "Ruin"},
      // No-break space, ideographic space, line separator, next line.
      {"\xc2\xa0Well\xe3\x80\x80\xe2\x80\xa8\xc2\x85", "脉井", "Well"},
      // Zero-width space is not white space.
      {"\xe2\x80\x8bPlain", "未知", "Unknown"},
      {"Pla in", "未知", "Unknown"},
      {"plain", "未知", "Unknown"},
      {"", "未知", "Unknown"},
      {"   ", "未知", "Unknown"},
      {"Unknown", "未知", "Unknown"},
      {"\xff"
       "Plain",
       "未知", "Unknown"},
      {"Plain\xe3\x80", "未知", "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terrain_labels(c.in), (TerrainLabels{c.cn, c.en})) << c.in;
  }
}

// Vectors compare element by element, so the order of the actions is checked as well as their
// presence.
TEST(AllowedActions, BaseListsPerState) {
  using V = std::vector<std::string>;
  const V explore{"move", "harvest", "scout", "broadcast", "renew"};
  const V fight{"attack", "heal", "move", "broadcast", "transfer"};
  const V heal{"harvest", "move", "heal", "broadcast", "renew"};
  EXPECT_EQ(fsm_allowed_actions(FsmState::Explore), explore);
  EXPECT_EQ(fsm_allowed_actions(FsmState::InRuin), fight);
  EXPECT_EQ(fsm_allowed_actions(FsmState::Combat), fight);
  EXPECT_EQ(fsm_allowed_actions(FsmState::Encounter), (V{"broadcast", "move", "heal", "attack", "transfer", "renew"}));
  EXPECT_EQ(fsm_allowed_actions(FsmState::Critical), heal);
  EXPECT_EQ(fsm_allowed_actions(FsmState::Recover), heal);
  EXPECT_EQ(fsm_allowed_actions(FsmState::Negotiate), (V{"broadcast", "transfer", "heal", "move"}));
  EXPECT_EQ(fsm_allowed_actions(FsmState::Scout), (V{"scout", "move", "harvest", "broadcast"}));
  // Appends to its own list and asks again: the answer must still have four entries, so extending
  // a list leaves later results unchanged.
  auto list = fsm_allowed_actions(FsmState::Negotiate);
  list.push_back("build");
  EXPECT_EQ(fsm_allowed_actions(FsmState::Negotiate).size(), 4u);
}

// The array index is the numeric value of the state, so inserting or moving a state in the enum
// shifts the names and fails here.
TEST(FsmStateText, Names) {
  const char* names[] = {"Explore", "InRuin", "Encounter", "Critical", "Recover", "Negotiate", "Combat", "Scout"};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(fsm_state_text(static_cast<FsmState>(i)), names[i]);
  }
}

}  // namespace
}  // namespace vorn::model
