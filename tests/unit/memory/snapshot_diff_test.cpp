/*
 * Pins down how a full agent snapshot is reduced to its compact form and how two snapshots are
 * compared. Inputs are JSON texts that are parsed, passed to compact_snapshot or snapshot_diff,
 * and written back with to_compact. The results are compared as text, so key order and number
 * spelling count as well as the values. Most diff cases start from kSnapshot and alter one key
 * through snapshot_with; the pair cases spell out both sides.
 */
#include <gtest/gtest.h>

#include <string>

#include "memory/snapshot_diff.hpp"
#include "platform/json/reader.hpp"

using namespace vorn;
using namespace vorn::memory;

namespace {

// A text that does not parse is reported as a non-fatal failure and yields a null value, so the
// remaining table rows still run.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

constexpr const char* kSnapshot =
    R"({"agent_id":"7","owner":"0xabc","epoch":2,"current_block":40,"hp":100,"hp_max":100,)"
    R"("native_balance":5.0,"position":{"x":3,"y":3},"fsm_state":"Explore","fsm":"Explore",)"
    R"("allowed_actions":["move","harvest"],"fsm_allowed_actions":["move"],"terrain_en":"Plain",)"
    R"("agent_status":"Active","sleep_until_block":0,"watch":{"radius":1},"economy":{"a":1},)"
    R"("recent_messages":[]})";

// kSnapshot with one member replaced (or removed, for an empty value text).
json::Value snapshot_with(const std::string& key, const char* value_text) {
  json::Value v = parse(kSnapshot);
  // An empty string is not valid JSON, so it can mark removal without clashing with a real value;
  // a null is passed as the text null and stays a present key.
  if (std::string(value_text).empty()) {
    v.as_object().erase(key);
  } else {
    v.set(key, parse(value_text));
  }
  return v;
}

}  // namespace

// The compact form has a fixed set of twelve keys whatever the input holds. A missing key becomes
// null, except position, which becomes an empty object. A position that is present is copied as it
// is, even when it is null or an array.
TEST(CompactSnapshot, Table) {
  struct Case {
    const char* snapshot;
    const char* compact;
  } cases[] = {
      {kSnapshot,
       R"({"agent_id":"7","allowed_actions":["move","harvest"],"current_block":40,"epoch":2,"fsm":"Explore",)"
       R"("fsm_allowed_actions":["move"],"fsm_state":"Explore","hp":100,"hp_max":100,"native_balance":5.0,)"
       R"("position":{"x":3,"y":3},"terrain_en":"Plain"})"},
      {R"({"hp":1})",
       R"({"agent_id":null,"allowed_actions":null,"current_block":null,"epoch":null,"fsm":null,)"
       R"("fsm_allowed_actions":null,"fsm_state":null,"hp":1,"hp_max":null,"native_balance":null,)"
       R"("position":{},"terrain_en":null})"},
      {R"({"position":null,"agent_id":null})",
       R"({"agent_id":null,"allowed_actions":null,"current_block":null,"epoch":null,"fsm":null,)"
       R"("fsm_allowed_actions":null,"fsm_state":null,"hp":null,"hp_max":null,"native_balance":null,)"
       R"("position":null,"terrain_en":null})"},
      {R"({"position":[1,2]})",
       R"({"agent_id":null,"allowed_actions":null,"current_block":null,"epoch":null,"fsm":null,)"
       R"("fsm_allowed_actions":null,"fsm_state":null,"hp":null,"hp_max":null,"native_balance":null,)"
       R"("position":[1,2],"terrain_en":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_compact(compact_snapshot(parse(c.snapshot))), c.compact) << c.snapshot;
  }
  const char* empty_compact =
      R"({"agent_id":null,"allowed_actions":null,"current_block":null,"epoch":null,"fsm":null,)"
      R"("fsm_allowed_actions":null,"fsm_state":null,"hp":null,"hp_max":null,"native_balance":null,)"
      R"("position":{},"terrain_en":null})";
  // Anything that is not an object counts as an object without keys. The array row shows that an
  // object nested inside is not searched, so its hp of 1 does not appear.
  for (const char* not_object : {"null", R"([{"hp":1}])", R"("hp")", "5"}) {
    EXPECT_EQ(json::to_compact(compact_snapshot(parse(not_object))), empty_compact) << not_object;
  }
}

// The compared keys are not the compact keys: agent_status and sleep_until_block are compared
// though the compact form omits them, while hp_max and fsm_allowed_actions are in the compact form
// but ignored here. Numbers compare by kind too, so 5.0 to 5 is a change and 5.0 to 5.0 is not. A
// removed key shows null as its after value.
TEST(SnapshotDiff, ChangedKeysTable) {
  struct Case {
    const char* key;
    const char* after_value;  // empty: the key is missing after
    const char* diff;
  } cases[] = {
      {"hp", "90", R"({"hp":{"after":90,"before":100}})"},
      {"position", R"({"x":4,"y":3})", R"({"position":{"after":{"x":4,"y":3},"before":{"x":3,"y":3}}})"},
      {"native_balance", "5", R"({"native_balance":{"after":5,"before":5.0}})"},
      {"native_balance", "5.0", "{}"},
      {"terrain_en", "", R"({"terrain_en":{"after":null,"before":"Plain"}})"},
      {"agent_status", "\"Dead\"", R"({"agent_status":{"after":"Dead","before":"Active"}})"},
      {"sleep_until_block", "12", R"({"sleep_until_block":{"after":12,"before":0}})"},
      {"fsm", "\"Combat\"", R"({"fsm":{"after":"Combat","before":"Explore"}})"},
      {"current_block", "41", R"({"current_block":{"after":41,"before":40}})"},
      {"epoch", "3", R"({"epoch":{"after":3,"before":2}})"},
      {"fsm_state", "\"Scout\"", R"({"fsm_state":{"after":"Scout","before":"Explore"}})"},
      // Keys outside the compared ten never enter the diff.
      {"fsm_allowed_actions", R"(["scout"])", "{}"},
      {"economy", R"({"a":2})", "{}"},
      {"recent_messages", R"([{"content":"hi"}])", "{}"},
      {"hp_max", "120", "{}"},
      {"watch", "null", "{}"},
      // The allowed actions compare as sets of their strings.
      {"allowed_actions", R"(["harvest","move"])", "{}"},
      {"allowed_actions", R"(["move","harvest","move",1,null])", "{}"},
      {"allowed_actions", R"(["move"])",
       R"({"allowed_actions":{"after":["move"],"before":["harvest","move"]}})"},
      {"allowed_actions", "", R"({"allowed_actions":{"after":[],"before":["harvest","move"]}})"},
      {"allowed_actions", R"({"move":1})", R"({"allowed_actions":{"after":[],"before":["harvest","move"]}})"},
  };
  // One before value serves all rows, and snapshot_with parses a new copy for each after value, so
  // an edit in one row cannot leak into the next.
  json::Value before = parse(kSnapshot);
  for (const auto& c : cases) {
    json::Value after = snapshot_with(c.key, c.after_value);
    EXPECT_EQ(json::to_compact(snapshot_diff(&before, &after)), c.diff) << c.key << " = " << c.after_value;
  }
}

// Covers inputs that kSnapshot cannot express. A null document acts as an object without keys. A
// missing hp differs from a null hp even though both print as null, whereas missing
// allowed_actions equals an empty list. Member order inside position is ignored, but element order
// in an ordinary array counts: [1,2] and [2,1] differ. For allowed_actions, duplicates and
// non-strings are dropped before comparing, so ["move",1] equals ["move"].
TEST(SnapshotDiff, PairsTable) {
  struct Case {
    const char* before;
    const char* after;
    const char* diff;
  } cases[] = {
      {"null", "null", "{}"},
      {"null", R"({"hp":1})", R"({"hp":{"after":1,"before":null}})"},
      {R"({"hp":null})", "{}", R"({"hp":{"after":null,"before":null}})"},
      {R"({"hp":null})", R"({"hp":null})", "{}"},
      {R"({"allowed_actions":["scout","move","harvest"]})", R"({"allowed_actions":["move"]})",
       R"({"allowed_actions":{"after":["move"],"before":["harvest","move","scout"]}})"},
      {R"({"allowed_actions":["move","move"]})", R"({"allowed_actions":["move"]})", "{}"},
      {R"({"allowed_actions":["move",1]})", R"({"allowed_actions":["move"]})", "{}"},
      {"{}", R"({"allowed_actions":[]})", "{}"},
      // Byte order: a text sorts before the longer texts it begins, upper case before lower.
      {R"({"allowed_actions":["build_wall","build","Zeta","é"]})", "{}",
       R"({"allowed_actions":{"after":[],"before":["Zeta","build","build_wall","é"]}})"},
      {R"({"position":{"x":1,"y":2}})", R"({"position":{"y":2,"x":1}})", "{}"},
      {R"({"position":{"x":1,"y":2}})", R"({"position":{"x":1,"y":2,"z":0}})",
       R"({"position":{"after":{"x":1,"y":2,"z":0},"before":{"x":1,"y":2}}})"},
      {R"({"hp":[1,2]})", R"({"hp":[2,1]})", R"({"hp":{"after":[2,1],"before":[1,2]}})"},
      {R"({"hp":true})", R"({"hp":1})", R"({"hp":{"after":1,"before":true}})"},
      {R"({"hp":"1"})", R"({"hp":1})", R"({"hp":{"after":1,"before":"1"}})"},
      {R"({"hp":100,"epoch":1,"allowed_actions":["a"]})", R"({"hp":90,"epoch":2,"allowed_actions":["b"]})",
       R"({"allowed_actions":{"after":["b"],"before":["a"]},"epoch":{"after":2,"before":1},"hp":{"after":90,"before":100}})"},
  };
  for (const auto& c : cases) {
    json::Value a = parse(c.before);
    json::Value b = parse(c.after);
    EXPECT_EQ(json::to_compact(snapshot_diff(&a, &b)), c.diff) << c.before << " / " << c.after;
  }
}

// A null pointer means there is no snapshot on that side, and the diff is then empty. This differs
// from a JSON null, which still takes part in the comparison and can report keys of the other
// side.
TEST(SnapshotDiff, AbsentSideGivesEmptyDiff) {
  json::Value s = parse(kSnapshot);
  EXPECT_EQ(json::to_compact(snapshot_diff(&s, nullptr)), "{}");
  EXPECT_EQ(json::to_compact(snapshot_diff(nullptr, &s)), "{}");
  EXPECT_EQ(json::to_compact(snapshot_diff(nullptr, nullptr)), "{}");
}

// The last pair has equal sizes but different members, so comparing sizes alone would not be
// enough; the third differs in size while sharing its first member.
TEST(StringSetEq, SizeAndMembers) {
  EXPECT_TRUE(string_set_eq({}, {}));
  EXPECT_TRUE(string_set_eq({"a", "b"}, {"b", "a"}));
  EXPECT_FALSE(string_set_eq({"a"}, {"a", "b"}));
  EXPECT_FALSE(string_set_eq({"a", "c"}, {"a", "b"}));
}
