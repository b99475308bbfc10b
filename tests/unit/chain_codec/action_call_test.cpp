/*
 * Checks how an action name, an agent id and JSON arguments become a runtime call with a pallet, a
 * call name and ordered field values. build_action_call knows only the canonical names,
 * action_chain_call resolves aliases as well, and prepare_action_args reports what is wrong with
 * the arguments as an Error. Field values are compared through their debug text. The last test
 * goes one step further and encodes the calls against two sets of runtime metadata.
 */
#include "actions/chain_call.hpp"

#include <gtest/gtest.h>

#include "platform/json/reader.hpp"
#include "platform/metadata/metadata.hpp"
#include "support/scale_test_util.hpp"

namespace vorn::actions {
namespace {

using scale::Value;

// Throws on text that does not parse, so a mistyped literal in a table ends the test instead of
// passing for an error of the action.
json::Value js(std::string_view text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error(v.error().message());
  return std::move(*v);
}

// Wraps the fields in one unnamed composite, so a single string shows both their values and their
// order.
std::string fields(const chain::RuntimeCall& c) { return Value::unnamed(c.fields).debug(); }

TEST(ActionCalls, EachActionNamesItsPalletCallAndFields) {
  struct Case {
    const char* action;
    const char* args;
    const char* pallet;
    const char* call;
    const char* fields;
  };
  // The agent id 7 comes first in each call. Texts become lists of bytes, "hi" being (104, 105),
  // and a missing memo gives the same empty list as an empty message. An amount given as a string
  // is taken as it stands, while the number 2 is multiplied by 10^18. Coordinates of
  // fund_structure may exceed 64 bits when given as a string (here 2^64), and those of scout may
  // be negative.
  const Case cases[] = {
      {"move", R"({"direction":"East"})", "Action", "r#move", "(7, East())"},
      {"renew", "{}", "Agent", "renew", "(7)"},
      {"register_shelter", R"({"radius":3})", "Epoch", "register_shelter", "(7, 3)"},
      {"broadcast", R"({"message":""})", "Message", "broadcast", "(7, ())"},
      {"transfer", R"({"targetId":9,"amount":"1500","memo":"hi"})", "Action", "transfer", "(7, 9, 1500, (104, 105))"},
      {"transfer", R"({"targetId":9,"amount":"1500"})", "Action", "transfer", "(7, 9, 1500, ())"},
      {"scout", R"({"x":5,"y":0})", "Action", "scout", "(7, 5, 0)"},
      {"scout", R"({"x":-3,"y":2})", "Action", "scout", "(7, -3, 2)"},
      {"build", R"({"structureType":"tower"})", "Action", "build", "(7, Tower())"},
      {"fund_structure", R"({"x":"18446744073709551616","y":1,"amount":2})", "Action", "fund_structure",
       "(7, 18446744073709551616, 1, 2000000000000000000)"},
      {"set_structure_maintenance", R"({"x":1,"y":2,"active":false})", "Action", "set_structure_maintenance",
       "(7, 1, 2, false)"},
      {"contribute_beacon", R"({"amount":"5"})", "Epoch", "contribute_beacon", "(7, 5)"},
      {"attack", R"({"targetId":"+12"})", "Action", "attack", "(7, 12)"},
      {"harvest", "null", "Action", "harvest", "(7)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.args);
    auto call = build_action_call(c.action, 7, js(c.args));
    ASSERT_TRUE(call) << call.error();
    EXPECT_EQ(call->pallet, c.pallet);
    EXPECT_EQ(call->call, c.call);
    EXPECT_EQ(fields(*call), c.fields);
  }
}

TEST(ActionCalls, ErrorTextsInReadingOrder) {
  struct Case {
    const char* action;
    const char* args;
    const char* error;
  };
  // Only the first error is reported, so the rows fix the order of reading: transfer and
  // fund_structure with no arguments complain about the amount, not the target or x. A value of
  // the wrong type or sign can count as missing, as with the radius "3" or x = -1 for siege_wall.
  // The structure kind is trimmed and lower-cased before it is looked up, hence "castle" in the
  // error; action names are not, so "Scout" is unknown.
  const Case cases[] = {
      {"probe", "{}", "unsupported action: probe"},
      {"Scout", "{}", "unsupported action: Scout"},
      {"move", R"({"direction":1})", "move.direction missing"},
      {"scout", R"({"y":1})", "scout.x missing"},
      {"transfer", "{}", "amount missing"},
      {"fund_structure", "{}", "amount missing"},
      {"build", "{}", "build.structureType missing"},
      {"build", R"({"structureType":" Castle "})", "unsupported structure kind: castle"},
      {"siege_wall", R"({"x":-1,"y":2})", "siege_wall.x missing"},
      {"set_structure_maintenance", R"({"x":1,"y":2})", "set_structure_maintenance.active missing"},
      {"register_shelter", R"({"radius":"3"})", "register_shelter.radius missing"},
      {"attack", R"({"targetId":-1})", "targetId must be u64"},
      {"heal", R"({"targetId":"x1"})", "targetId invalid"},
      {"heal", R"({"targetId":[]})", "targetId: bad type"},
      {"fund_structure", R"({"amount":"1","x":18446744073709551616,"y":0})", "x: not an integer coordinate"},
      {"fund_structure", R"({"amount":"1","x":-4,"y":0})", "x must be >= 0"},
      {"transfer", R"({"targetId":1,"amount":"12 "})", "amount: invalid u128 string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.args);
    auto call = build_action_call(c.action, 7, js(c.args));
    ASSERT_FALSE(call);
    EXPECT_EQ(call.error(), c.error);
  }
}

TEST(ActionCalls, PrepareFallsBackForTheActionsThatHaveOne) {
  auto siege = prepare_action_args("siege_wall", js(R"({"x":-1,"y":2})"));
  ASSERT_FALSE(siege);
  EXPECT_EQ(siege.error().message(), "siege_wall.x missing");
  auto dance = prepare_action_args("dance", js("{}"));
  ASSERT_FALSE(dance);
  EXPECT_EQ(dance.error().message(), "unsupported action: dance");
  // Only the outermost text is compared above; a cause must also hang below it.
  EXPECT_NE(dance.error().cause(), nullptr);
  // Aliases are not resolved at this stage: the name is refused before the bad x is looked at.
  auto alias = prepare_action_args("siegewall", js(R"({"x":-1})"));
  ASSERT_FALSE(alias);
  EXPECT_EQ(alias.error().message(), "unsupported action: siegewall");
  auto ok = prepare_action_args("move", js(R"({"direction":"n"})"));
  ASSERT_TRUE(ok) << ok.error().message();
}

TEST(ActionCalls, AliasesBuildTheirCanonicalCall) {
  // The name is trimmed and lower-cased before the alias is resolved, so " PROBE " ends up as
  // scout.
  auto probe = action_chain_call(" PROBE ", 4, js(R"({"x":1,"y":2})"));
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->call, "scout");
  EXPECT_EQ(fields(*probe), "(4, 1, 2)");
  // Every built call encodes against both runtimes, "r#move" or "move".
  for (const char* fixture : {"native_v14", "frontier_v16"}) {
    auto bytes = test::read_fixture(std::string("metadata/") + fixture + ".scale");
    auto m = metadata::decode_metadata(bytes);
    ASSERT_TRUE(m);
    auto mv = action_chain_call("move", 4, js(R"({"direction":"w"})"));
    ASSERT_TRUE(mv) << mv.error();
    auto enc = chain::encode_call(*m, *mv);
    ASSERT_TRUE(enc) << fixture << ": " << enc.error().chain();
    // The pallet index 0x16 and the call index 0x00 come first, then agent 4 as a little-endian
    // 64-bit number, then one byte for the direction. Both runtimes must give the same bytes.
    EXPECT_EQ(test::hex(*enc), "1600" "0400000000000000" "01");
    auto tr = action_chain_call("transfer_with_msg", 4, js(R"({"targetId":2,"amount":1,"memo":" yo "})"));
    ASSERT_TRUE(tr) << tr.error();
    EXPECT_TRUE(chain::encode_call(*m, *tr));
  }
}

}  // namespace
}  // namespace vorn::actions
