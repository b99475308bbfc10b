/*
 * Checks the economy figures derived from chain metadata: amounts turned into tokens, move costs
 * multiplied from a base, and block counts. The tests build a complete Chain, alter single
 * constants where needed and call derive_game_constants. The result is all or nothing: one
 * constant that cannot be read gives the full default economy, with the reason in an optional
 * string.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "chain/game_constants.hpp"
#include "model/defaults.hpp"

using namespace vorn;
using chain::RuntimeKind;

namespace {

using u128 = unsigned __int128;
// One token in its smallest units, 10^18. Sums need 128 bits, as 2100 tokens are 2.1 * 10^21,
// beyond the 64-bit range.
constexpr u128 kToken = 1'000'000'000'000'000'000ull;

metadata::Bytes le(u128 v, int width) {
  metadata::Bytes b;
  for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}

// A chain holding every constant under its plain name (the move cost base
// under its prefixed one), with distinct values.
struct Chain {
  metadata::Metadata m;
  RuntimeKind kind;

  explicit Chain(RuntimeKind k) : kind(k) {
    // The pallets must exist before the first constant is added, because pallet() throws for an
    // unknown name.
    for (const char* p : {"Agent", "Action", "Epoch"}) {
      metadata::Pallet pallet;
      pallet.name = p;
      m.pallets.push_back(pallet);
    }
    // Multiplying before dividing keeps the half, 2.5 tokens; 5 / 2 on its own would give 2.
    u128_const("Agent", "RenewCost", 5 * kToken / 2);
    u128_const("Action", "ScoutCostPerUnit", 3 * kToken);
    u128_const("Epoch", "BeaconTarget", 1000 * kToken);
    u128_const("Epoch", "BeaconMinAmount", 21 * kToken);
    u128_const("Epoch", "ShelterCost", 2100 * kToken);
    block_const("Epoch", "EpochLength", 300);
    block_const("Action", "HeartbeatTimeout", 110);
    u128_const("Action", "ActionMoveCostBase", 2 * kToken);
    u128_const("Action", "SwampMultiplier", 5);
    u128_const("Action", "MountainMultiplier", 8);
    u128_const("Action", "RuinMultiplier", 2);
    const char* kinds[] = {"Wall", "Rampart", "Road", "Tower", "Container"};
    // The index makes the kinds differ, so a mix-up shows: Road (2) costs 102 to build and 12 to
    // maintain, and Tower (3) has 203 grace blocks.
    for (int i = 0; i < 5; ++i) {
      u128_const("Action", std::string("Build") + kinds[i] + "Cost", static_cast<u128>(100 + i) * kToken);
      u128_const("Action", std::string(kinds[i]) + "MaintenanceCostPerBlock", static_cast<u128>(10 + i) * kToken);
      block_const("Action", std::string(kinds[i]) + "DecayGraceBlocks", 200 + i);
    }
  }
  metadata::Pallet& pallet(const std::string& name) {
    for (auto& p : m.pallets) {
      if (p.name == name) return p;
    }
    throw std::runtime_error("no pallet");
  }
  void u128_const(const std::string& p, const std::string& name, u128 v) {
    pallet(p).constants.push_back({name, 0, le(v, 16)});
  }
  void block_const(const std::string& p, const std::string& name, u128 v) {
    // Block counts are 4 bytes wide on Frontier and 8 on Native, the widths their decoders read.
    pallet(p).constants.push_back({name, 0, le(v, kind == RuntimeKind::Frontier ? 4 : 8)});
  }
  // Does nothing when the name is absent, so a misspelt name would leave the chain whole.
  void remove(const std::string& p, const std::string& name) {
    auto& cs = pallet(p).constants;
    std::erase_if(cs, [&](const metadata::Constant& c) { return c.name == name; });
  }
  void rename(const std::string& p, const std::string& from, const std::string& to) {
    for (auto& c : pallet(p).constants) {
      if (c.name == from) c.name = to;
    }
  }
};

}  // namespace

TEST(GameConstants, AllReadsSucceed) {
  for (RuntimeKind kind : {RuntimeKind::Frontier, RuntimeKind::Native}) {
    Chain chain(kind);
    auto c = chain::derive_game_constants(&chain.m, kind);
    // Doubles can be compared exactly here, since the figures are whole or half numbers. The
    // terrain costs are the base of 2 times 5, 8 and 2.
    EXPECT_EQ(c.renew_cost_vorn, 2.5);
    EXPECT_EQ(c.scout_cost_per_unit_vorn, 3.0);
    EXPECT_EQ(c.beacon_min_amount_vorn, 21.0);
    EXPECT_EQ(c.shelter_cost_vorn, 2100.0);
    EXPECT_EQ(c.move_cost_plain_vorn, 2.0);
    EXPECT_EQ(c.move_cost_swamp_vorn, 10.0);
    EXPECT_EQ(c.move_cost_mountain_vorn, 16.0);
    EXPECT_EQ(c.move_cost_ruin_vorn, 4.0);
    EXPECT_EQ(c.build_container_cost_vorn, 104.0);
    EXPECT_EQ(c.maintenance_road_vorn, 12.0);
    EXPECT_EQ(c.decay_tower_blocks, 203u);
    EXPECT_EQ(c.epoch_length_blocks, 300u);
    EXPECT_EQ(c.heartbeat_timeout_blocks, 110u);
  }
}

TEST(GameConstants, AnyFailedReadKeepsEveryDefault) {
  const auto defaults = model::default_economy();
  // Null metadata is accepted and counts as a failed read.
  EXPECT_EQ(chain::derive_game_constants(nullptr, RuntimeKind::Frontier), defaults);
  struct Case {
    const char* what;
    std::function<void(Chain&)> change;
  } cases[] = {
      {"EpochLength missing", [](Chain& c) { c.remove("Epoch", "EpochLength"); }},
      {"BeaconTarget missing", [](Chain& c) { c.remove("Epoch", "BeaconTarget"); }},
      {"last read missing", [](Chain& c) { c.remove("Action", "ContainerDecayGraceBlocks"); }},
      // A frontier-width block count cannot be read by a native chain's 8-byte decoder.
      {"short block count", [](Chain& c) {
         // Two bytes are stored where a Frontier block count takes four, so the name is found but
         // its value ends too early.
         c.remove("Epoch", "EpochLength");
         c.pallet("Epoch").constants.push_back({"EpochLength", 0, le(300, 2)});
       }},
  };
  for (auto& c : cases) {
    // A new chain for each case keeps the changes from adding up.
    Chain chain(RuntimeKind::Frontier);
    c.change(chain);
    // The whole economy is compared, so figures read before the failure must not remain in the
    // result.
    EXPECT_EQ(chain::derive_game_constants(&chain.m, RuntimeKind::Frontier), defaults) << c.what;
  }
  // The failure names the constant under every candidate name tried.
  Chain chain(RuntimeKind::Frontier);
  // The message lists the plain name first, the reverse of the order for the move cost base. The
  // test leaves the reason after the colon open.
  chain.remove("Action", "RuinMultiplier");
  std::string failure;
  chain::derive_game_constants(&chain.m, RuntimeKind::Frontier, &failure);
  EXPECT_TRUE(failure.starts_with("Action.RuinMultiplier or Action.ActionRuinMultiplier: ")) << failure;
  Chain whole(RuntimeKind::Frontier);
  // Cleared so that the text of the earlier failure cannot pass for a result of this call.
  failure.clear();
  chain::derive_game_constants(&whole.m, RuntimeKind::Frontier, &failure);
  EXPECT_EQ(failure, "");
}

TEST(GameConstants, AMoveCostBeyond128BitsSaturatesInsteadOfWrapping) {
  Chain chain(RuntimeKind::Frontier);
  // Removed first, or the list would hold two constants of the same name.
  chain.remove("Action", "ActionMoveCostBase");
  chain.u128_const("Action", "ActionMoveCostBase", u128{1} << 100);
  chain.remove("Action", "SwampMultiplier");
  chain.u128_const("Action", "SwampMultiplier", u128{1} << 28);  // exactly 2^128: wraps to 0
  auto c = chain::derive_game_constants(&chain.m, RuntimeKind::Frontier);
  // 2^100 * 2^28 is one above the 128-bit maximum, so the cost stays at 2^128 - 1, about 3.4 *
  // 10^38 units or 3.4 * 10^20 tokens; wrapping would make swamps free. The mountain cost, 8 *
  // 2^100 = 2^103, still fits and is unaffected.
  EXPECT_EQ(c.move_cost_swamp_vorn, 3.402823669209385e20);
  EXPECT_EQ(c.move_cost_mountain_vorn, static_cast<double>(u128{8} << 100) / 1e18);
}

TEST(GameConstants, CandidateNames) {
  Chain chain(RuntimeKind::Frontier);
  // With the plain name gone, the prefixed one is tried and gives the same 102 tokens.
  chain.rename("Action", "BuildRoadCost", "ActionBuildRoadCost");
  EXPECT_EQ(chain::derive_game_constants(&chain.m, RuntimeKind::Frontier).build_road_cost_vorn, 102.0);
  // With both names present, the prefixed move cost base wins.
  chain.u128_const("Action", "MoveCostBase", 7 * kToken);
  auto c = chain::derive_game_constants(&chain.m, RuntimeKind::Frontier);
  EXPECT_EQ(c.move_cost_plain_vorn, 2.0);
  // Without the prefixed name, the plain one takes over with its 7 tokens.
  chain.remove("Action", "ActionMoveCostBase");
  EXPECT_EQ(chain::derive_game_constants(&chain.m, RuntimeKind::Frontier).move_cost_plain_vorn, 7.0);
}
