/*
 * Feeds action names and JSON payloads to normalize_action_payload and compares the canonical
 * object, or the error, with an exact text. Most tables go through run, which parses the payload,
 * normalizes it and prints either outcome, and check, which walks the rows. Broadcast messages are
 * set on a payload object directly, since they hold tabs and line ends. The rows pin down aliases,
 * default values, the order in which fields are checked and the wording of errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "actions/payload.hpp"
#include "platform/json/json.hpp"
#include "platform/json/reader.hpp"

using namespace vorn::actions;
using vorn::json::Value;

namespace {

// The canonical object in compact form, or the display text of the error.
std::string run(const std::string& action, const std::string& payload_json) {
  // A payload that does not parse gives a text of its own, so a typing slip in a row cannot pass
  // for an error of the normalizer.
  auto payload = vorn::json::parse(payload_json);
  if (!payload) return "bad test payload: " + payload.error().message();
  auto r = normalize_action_payload(action, *payload);
  // Success prints bare JSON and failure the display form, so one expected string covers both
  // outcomes.
  return r ? vorn::json::to_compact(*r) : r.error().display();
}

// The expected text is compared byte for byte, so its keys must stand in the order the output has
// them, which is alphabetical in these tables: amount, memo, targetId, whatever order the payload
// used.
struct Case {
  std::string action;
  std::string payload;
  std::string expected;
};

// Taking the array by reference lets N be deduced, so rows can be added without keeping a count.
template <std::size_t N>
void check(const Case (&cases)[N]) {
  for (const auto& c : cases) {
    // A mismatch does not end the loop; the action and payload in the message tell which row
    // failed.
    EXPECT_EQ(run(c.action, c.payload), c.expected) << c.action << " " << c.payload;
  }
}

}  // namespace

// A direction is matched without regard to case or outer white space, in full or by its first
// letter. The key itself is case-sensitive, so "Direction" counts as missing.
TEST(NormalizeActionPayload, MoveAndEmptyActions) {
  // The error quotes the direction as given: " Up " keeps both its spaces and its capital. A value
  // that is no string, and a payload that is no object, are reported as a missing field. Keys the
  // action does not use are dropped from the result.
  const Case cases[] = {
      {"move", R"({"direction":"n"})", R"({"direction":"North"})"},
      {"move", R"({"direction":"N"})", R"({"direction":"North"})"},
      {"move", R"({"direction":"NORTH"})", R"({"direction":"North"})"},
      {"move", R"({"direction":"  North  "})", R"({"direction":"North"})"},
      {"move", R"({"direction":"e"})", R"({"direction":"East"})"},
      {"move", R"({"direction":"East"})", R"({"direction":"East"})"},
      {"move", R"({"direction":"W"})", R"({"direction":"West"})"},
      {"move", R"({"direction":"west"})", R"({"direction":"West"})"},
      {"move", R"({"direction":"s"})", R"({"direction":"South"})"},
      {"move", "{\"direction\":\"\u3000SOUTH\u00A0\"}", R"({"direction":"South"})"},
      {" MOVE ", R"({"direction":"n","other":1})", R"({"direction":"North"})"},
      {"move", R"({"direction":"up"})", "invalid input: invalid move.direction: up"},
      {"move", R"({"direction":" Up "})", "invalid input: invalid move.direction:  Up "},
      {"move", R"({"direction":"NE"})", "invalid input: invalid move.direction: NE"},
      {"move", R"({"direction":"north east"})", "invalid input: invalid move.direction: north east"},
      {"move", R"({"direction":""})", "invalid input: invalid move.direction: "},
      {"move", R"({"direction":5})", "invalid input: move.direction missing"},
      {"move", R"({"direction":null})", "invalid input: move.direction missing"},
      {"move", R"({"Direction":"n"})", "invalid input: move.direction missing"},
      {"move", "null", "invalid input: move.direction missing"},
      {"move", R"(["n"])", "invalid input: move.direction missing"},
      // actions without arguments never look at the payload
      {"harvest", "null", "{}"},
      {"harvest", "5", "{}"},
      {"renew", R"({"x":1})", "{}"},
      {"demolish", "[]", "{}"},
      {"build_wall", R"("text")", "{}"},
      {"BuildWall", "{}", "{}"},
      {"submit_heartbeat", "true", "{}"},
      {"SubmitHeartbeat", "{}", "{}"},
  };
  check(cases);
}

TEST(NormalizeActionPayload, TargetsAndScout) {
  // The error tells which check failed: a number outside the whole range 0 to 2^64 - 1, a string
  // that does not parse, quoted after trimming, another JSON type, or no such key. The number -0
  // is refused for a target but becomes 0 for scout. Scout coordinates are signed 64-bit numbers,
  // and whatever does not fit is called missing: 9223372036854775808 is 2^63, one past the
  // largest.
  const Case cases[] = {
      {"attack", R"({"targetId":5})", R"({"targetId":5})"},
      {"attack", R"({"targetId":"+5"})", R"({"targetId":5})"},
      {"attack", R"({"targetId":"\u00a0 007 "})", R"({"targetId":7})"},
      {"attack", R"({"targetId":18446744073709551615})", R"({"targetId":18446744073709551615})"},
      {"LogicShock", R"({"targetId":1})", R"({"targetId":1})"},
      {"attack", R"({"targetId":-0})", "invalid input: attack.targetId must be a nonnegative integer"},
      {"attack", R"({"targetId":-1})", "invalid input: attack.targetId must be a nonnegative integer"},
      {"attack", R"({"targetId":1.0})", "invalid input: attack.targetId must be a nonnegative integer"},
      {"attack", R"({"targetId":1e2})", "invalid input: attack.targetId must be a nonnegative integer"},
      {"attack", R"({"targetId":18446744073709551616})",
       "invalid input: attack.targetId must be a nonnegative integer"},
      {"attack", R"({"targetId":"abc"})", "invalid input: attack.targetId invalid: `abc`"},
      {"attack", R"({"targetId":" -5 "})", "invalid input: attack.targetId invalid: `-5`"},
      {"attack", R"({"targetId":"+"})", "invalid input: attack.targetId invalid: `+`"},
      {"attack", R"({"targetId":"  "})", "invalid input: attack.targetId invalid: ``"},
      {"attack", R"({"targetId":"18446744073709551616"})",
       "invalid input: attack.targetId invalid: `18446744073709551616`"},
      {"attack", R"({"targetId":null})", "invalid input: attack.targetId type invalid"},
      {"attack", R"({"targetId":true})", "invalid input: attack.targetId type invalid"},
      {"attack", R"({"targetId":[1]})", "invalid input: attack.targetId type invalid"},
      {"attack", R"({"TargetId":1})", "invalid input: attack.targetId missing"},
      {"heal", R"({"targetId":3})", R"({"targetId":3})"},
      {"heal", "{}", "invalid input: heal.targetId missing"},
      {"heal", R"({"targetId":{}})", "invalid input: heal.targetId type invalid"},
      // scout takes signed whole numbers only
      {"probe", R"({"x":3,"y":-2})", R"({"x":3,"y":-2})"},
      {"scout", R"({"x":-0,"y":-9223372036854775808})", R"({"x":0,"y":-9223372036854775808})"},
      {"scout", R"({"x":"3","y":1})", "invalid input: scout.x missing"},
      {"scout", R"({"x":3.0,"y":1})", "invalid input: scout.x missing"},
      {"scout", R"({"x":3e0,"y":1})", "invalid input: scout.x missing"},
      {"scout", R"({"x":9223372036854775808,"y":1})", "invalid input: scout.x missing"},
      {"scout", R"({"x":null,"y":1})", "invalid input: scout.x missing"},
      {"scout", R"({"x":1})", "invalid input: scout.y missing"},
      {"scout", R"({"x":1,"y":true})", "invalid input: scout.y missing"},
  };
  check(cases);
}

// Amounts follow the rules of parse_token_amount and its error texts come back behind the action
// and field name. The result holds base units as a string, because values up to 2^128 - 1 do not
// fit a 64-bit JSON integer: "1.5" tokens become "1500000000000000000".
TEST(NormalizeActionPayload, AmountsAndMemo) {
  // Fields are checked in a fixed order and the first failure is the one reported. With targetId
  // -1 and amount "x" the target is named; fund_structure without y names y, although its amount
  // is negative too. A memo is optional, and one that is no string becomes empty instead of
  // failing.
  const Case cases[] = {
      {"transfer", R"({"targetId":"12","amount":"1.5"})",
       R"({"amount":"1500000000000000000","memo":"","targetId":12})"},
      {"atomic_swap", R"({"targetId":1,"amount":2,"memo":"  two\t\twords \n"})",
       R"({"amount":"2000000000000000000","memo":"two words","targetId":1})"},
      {"transfer", R"({"targetId":1,"amount":0,"memo":5})", R"({"amount":"0","memo":"","targetId":1})"},
      {"transfer", R"({"targetId":1,"amount":-1})", "invalid input: transfer.amount: negative amount"},
      {"transfer", R"({"targetId":1,"amount":"1e3"})", "invalid input: transfer.amount: invalid amount `1e3`"},
      {"transfer", R"({"targetId":1,"amount":null})",
       "invalid input: transfer.amount: amount must be number or string"},
      {"transfer", R"({"targetId":1,"amount":1e400})",
       "invalid input: transfer.amount: amount is not a finite number"},
      {"transfer", R"({"targetId":1,"amount":4e20})", "invalid input: transfer.amount: amount out of range"},
      {"transfer", R"({"targetId":1,"amount":" "})", "invalid input: transfer.amount: empty amount"},
      {"transfer", R"({"targetId":1,"amount":"."})", "invalid input: transfer.amount: invalid amount"},
      {"transfer", R"({"targetId":1})", "invalid input: transfer.amount missing"},
      // the target is checked before the amount
      {"transfer", R"({"amount":-1})", "invalid input: transfer.targetId missing"},
      {"transfer", R"({"targetId":-1,"amount":"x"})", "invalid input: transfer.targetId must be a nonnegative integer"},
      {"fund_structure", R"({"x":1,"y":2,"amount":3})", R"({"amount":"3000000000000000000","x":1,"y":2})"},
      {"FundStructure", R"({"x":"1","y":0,"amount":"0.25"})", R"({"amount":"250000000000000000","x":1,"y":0})"},
      {"fund_structure", R"({"x":1,"y":2})", "invalid input: fund_structure.amount missing"},
      {"fund_structure", R"({"x":1,"y":2,"amount":"abc"})",
       "invalid input: fund_structure.amount: invalid amount `abc`"},
      {"fund_structure", R"({"x":1,"amount":-1})", "invalid input: fund_structure.y missing"},
      {"contribute_beacon", R"({"amount":20})", R"({"amount":"20000000000000000000"})"},
      {"ContributeBeacon", R"({"amount":"0.000000000000000001"})", R"({"amount":"1"})"},
      {"contribute_beacon", "{}", "invalid input: contribute_beacon.amount missing"},
      {"contribute_beacon", R"({"amount":-1})", "invalid input: contribute_beacon.amount: negative amount"},
      {"contribute_beacon", R"({"amount":false})",
       "invalid input: contribute_beacon.amount: amount must be number or string"},
  };
  check(cases);
}

// The structure kind is optional and defaults to Wall, while coordinates, the active flag and the
// radius are required. The flag must be a JSON boolean and the radius a nonnegative JSON integer;
// other types there are reported as missing, so "true" and "5" in quotes fail.
TEST(NormalizeActionPayload, StructuresAndShelter) {
  // The key structure_type is looked at only when structureType is absent. A null or a 5 under
  // structureType therefore gives Wall even with "road" beside it, but an empty string is a kind
  // of its own and is refused. Unlike a direction, an unknown kind is quoted trimmed and in lower
  // case. A negative siege coordinate within i64 gets the ">= 0" message; -9223372036854775809
  // lies one below that range and is no integer coordinate. An unknown action is likewise named in
  // its trimmed, lower-case form.
  const Case cases[] = {
      {"build", "{}", R"({"structureType":"Wall"})"},
      {"build", "null", R"({"structureType":"Wall"})"},
      {"build", R"({"structureType":5,"structure_type":"road"})", R"({"structureType":"Wall"})"},
      {"build", R"({"structureType":null,"structure_type":"road"})", R"({"structureType":"Wall"})"},
      {"build", R"({"structure_type":"ROAD"})", R"({"structureType":"Road"})"},
      {"build", R"({"structure_type":7})", R"({"structureType":"Wall"})"},
      {"build", R"({"structureType":" Tower "})", R"({"structureType":"Tower"})"},
      {"build", R"({"structureType":"rampart","structure_type":"road"})", R"({"structureType":"Rampart"})"},
      {"build", R"({"structureType":"CONTAINER"})", R"({"structureType":"Container"})"},
      {"build", R"({"StructureType":"road"})", R"({"structureType":"Wall"})"},
      {"build", R"({"structureType":"castle"})", "invalid input: unsupported structure kind: castle"},
      {"build", R"({"structureType":" CASTLE "})", "invalid input: unsupported structure kind: castle"},
      {"build", R"({"structureType":""})", "invalid input: unsupported structure kind: "},
      {"siege_wall", R"({"x":3,"y":0})", R"({"x":3,"y":0})"},
      {"SiegerWall", R"({"x":" 7 ","y":-0})", R"({"x":7,"y":0})"},
      {"siege_wall", R"({"x":18446744073709551615,"y":"+18446744073709551615"})",
       R"({"x":18446744073709551615,"y":18446744073709551615})"},
      {"siege_wall", R"({"x":3,"y":-2})", "invalid input: siege_wall.y must be >= 0"},
      {"siege_wall", R"({"x":-9223372036854775808,"y":1})", "invalid input: siege_wall.x must be >= 0"},
      {"siege_wall", R"({"x":1.0,"y":1})", "invalid input: siege_wall.x must be an integer coordinate"},
      {"siege_wall", R"({"x":1e1,"y":1})", "invalid input: siege_wall.x must be an integer coordinate"},
      {"siege_wall", R"({"x":-9223372036854775809,"y":1})",
       "invalid input: siege_wall.x must be an integer coordinate"},
      {"siege_wall", R"({"x":18446744073709551616,"y":1})",
       "invalid input: siege_wall.x must be an integer coordinate"},
      {"siege_wall", R"({"x":"abc","y":1})", "invalid input: siege_wall.x invalid: `abc`"},
      {"siege_wall", R"({"x":" -1 ","y":1})", "invalid input: siege_wall.x invalid: `-1`"},
      {"siege_wall", R"({"x":"1.5","y":1})", "invalid input: siege_wall.x invalid: `1.5`"},
      {"siege_wall", R"({"x":null,"y":1})", "invalid input: siege_wall.x type invalid"},
      {"siege_wall", R"({"x":1,"y":false})", "invalid input: siege_wall.y type invalid"},
      {"siege_wall", R"({"y":1})", "invalid input: siege_wall.x missing"},
      {"siege_wall", "7", "invalid input: siege_wall.x missing"},
      {"set_structure_maintenance", R"({"x":1,"y":2,"active":true})", R"({"active":true,"x":1,"y":2})"},
      {"Set_Maintenance", R"({"x":1,"y":2,"active":false})", R"({"active":false,"x":1,"y":2})"},
      {"set_structure_maintenance", R"({"x":1,"y":2,"active":"true"})",
       "invalid input: set_structure_maintenance.active missing"},
      {"set_structure_maintenance", R"({"x":1,"y":2})", "invalid input: set_structure_maintenance.active missing"},
      {"set_structure_maintenance", R"({"x":1,"active":true})", "invalid input: set_structure_maintenance.y missing"},
      {"register_shelter", R"({"radius":5})", R"({"radius":5})"},
      {"RegisterShelter", R"({"radius":0})", R"({"radius":0})"},
      {"register_shelter", R"({"radius":"5"})", "invalid input: register_shelter.radius missing"},
      {"register_shelter", R"({"radius":-1})", "invalid input: register_shelter.radius missing"},
      {"register_shelter", R"({"radius":5.0})", "invalid input: register_shelter.radius missing"},
      {"register_shelter", R"({"radius":null})", "invalid input: register_shelter.radius missing"},
      {"register_shelter", "{}", "invalid input: register_shelter.radius missing"},
      // names that are no action
      {"dance", "{}", "unsupported action: dance"},
      {" DANCE ", "{}", "unsupported action: dance"},
      {"", "{}", "unsupported action: "},
      {"build-wall", "{}", "unsupported action: build-wall"},
      {"transfer msg", "{}", "unsupported action: transfer msg"},
  };
  check(cases);
}

// A message has each run of white space turned into one space and its ends trimmed, and is then
// cut to at most 128 bytes of UTF-8 without splitting a character.
TEST(NormalizeActionPayload, BroadcastMessages) {
  // The lengths sit around the limit. 127 letters and a two-byte character make 129 bytes, so the
  // character goes and 127 remain; 124 letters and a four-byte one make exactly 128 and stay, and
  // only the b after them is lost. 64 letters, one space and 64 more make 129, which costs the
  // last y.
  const std::string letters200(200, 'a');
  const std::string a127(127, 'a');
  const struct {
    std::string message;
    std::string expected;
  } cases[] = {
      {"  two\t\twords \n", "two words"},
      {"a\u00A0\u3000b\r\nc\u2028d", "a b c d"},
      {"\u3000\u3000", ""},
      {"", ""},
      {letters200, std::string(128, 'a')},
      // a two-byte character across the boundary is left out whole
      {a127 + "\u00E9tail", a127},
      {std::string(126, 'a') + "\u00E9", std::string(126, 'a') + "\u00E9"},
      {std::string(126, 'a') + "\u20AC", std::string(126, 'a')},
      {std::string(125, 'a') + "\U0001F600", std::string(125, 'a')},
      {std::string(124, 'a') + "\U0001F600b", std::string(124, 'a') + "\U0001F600"},
      // collapsing happens before the cut, and the cut is not trimmed again
      {a127 + "  \t b", a127 + " "},
      {std::string(64, 'x') + "\t\t\t\t" + std::string(64, 'y'), std::string(64, 'x') + " " + std::string(63, 'y')},
  };
  for (const auto& c : cases) {
    // Built by hand because JSON text does not allow raw tabs and line ends inside a string.
    Value payload = vorn::json::object();
    payload.set("message", c.message);
    auto r = normalize_action_payload("broadcast", payload);
    // Stops the test here on failure, since the lines below dereference the result.
    ASSERT_TRUE(r) << c.message;
    EXPECT_EQ(r->find("message")->as_string(), c.expected) << c.message;
    // The message must be the only key of the result.
    EXPECT_EQ(r->as_object().size(), 1u);
  }
  // A message that is missing or no string is taken as empty, as with a memo, and not as an error.
  EXPECT_EQ(run("broadcast", R"({"message":5})"), R"({"message":""})");
  EXPECT_EQ(run("broadcast", "null"), R"({"message":""})");
  // The memo of a transfer is cleaned and cut the same way.
  Value transfer = vorn::json::object();
  transfer.set("targetId", 1);
  transfer.set("amount", "1");
  // Trimming drops both outer spaces and leaves 127 + 2 = 129 bytes, so the two-byte character is
  // cut off and the letters alone remain.
  transfer.set("memo", " " + a127 + "\u00E9 ");
  auto r = normalize_action_payload("transfer", transfer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("memo")->as_string(), a127);
}

// The display form is a prefix and the bare text, which is what the tables above compare. The
// debug form is the kind's name with the text quoted in brackets.
TEST(PayloadError, DisplayAndDebugForms) {
  PayloadError invalid = PayloadError::invalid_input("move.direction missing");
  EXPECT_EQ(invalid.display(), "invalid input: move.direction missing");
  EXPECT_EQ(invalid.debug(), "InvalidInput(\"move.direction missing\")");
  PayloadError unsupported = PayloadError::unsupported_action("dance");
  EXPECT_EQ(unsupported.display(), "unsupported action: dance");
  EXPECT_EQ(unsupported.debug(), "UnsupportedAction(\"dance\")");
  // Built from its kind directly. The quotes inside the text show the difference: display leaves
  // them as they are, debug puts a backslash before each.
  PayloadError serialize{PayloadError::Kind::Serialize, "say \"hi\""};
  EXPECT_EQ(serialize.display(), "serialization failed: say \"hi\"");
  EXPECT_EQ(serialize.debug(), "Serialize(\"say \\\"hi\\\"\")");
  // The two helpers join action and field with a dot, the same wording the tables expect. They are
  // compared as whole errors, not by their text.
  EXPECT_EQ(missing_field_error("siege_wall", "x"), PayloadError::invalid_input("siege_wall.x missing"));
  // The field name is fixed to amount here, so the caller passes only the action and the reason.
  EXPECT_EQ(amount_field_error("transfer", "negative amount"),
            PayloadError::invalid_input("transfer.amount: negative amount"));
}
