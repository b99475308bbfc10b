/*
 * Checks a turn record from assembly through its one-line JSON form and back. assemble_turn_record
 * takes ready JSON values and a given time, while build_turn_record takes model objects and reads
 * the clock. write_turn_record puts fields in declaration order and omits absent ones, and
 * read_turn_record accepts that line, a positional array form and reordered objects. The value and
 * summary forms use sorted keys instead. Expected texts are exact, so a change in field order,
 * number format or error wording breaks these tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "memory/memory_store.hpp"
#include "memory/turn_record.hpp"
#include "model/defaults.hpp"
#include "model/outcome.hpp"
#include "model/snapshot.hpp"
#include "platform/json/json.hpp"
#include "platform/json/reader.hpp"

using namespace vorn;
using namespace vorn::memory;

namespace {

// A bad fixture text is reported with its content and becomes null, so the test goes on and may
// show further mismatches caused by that null.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// Starts from an empty string, so the result holds the text of this one record and can be compared
// whole.
std::string line_of(const TurnRecord& r) {
  std::string out;
  write_turn_record(r, out);
  return out;
}

// The cast to the clock's own tick drops any finer remainder, rounding toward zero. On a clock
// coarser than a nanosecond, at_ns(-1) is the epoch itself, for which the expected timestamp is
// still 0.0.
std::chrono::system_clock::time_point at_ns(long long ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
}

// Sets all eleven fields so that no branch for an absent field is taken.
TurnRecord full_record() {
  TurnRecord r;
  r.ts = 1700000000.25;
  r.op = "macro_submit";
  r.detail = parse(R"({"step":0,"action":"move"})");
  r.snapshot_before = parse(R"({"hp":100,"native_balance":5.0,"position":{"x":1,"y":2}})");
  r.snapshot_after = parse(R"({"hp":90,"native_balance":5.0,"position":{"x":1,"y":2}})");
  r.snapshot_compact_before = parse(R"({"hp":100})");
  r.snapshot_compact_after = parse(R"({"hp":90})");
  r.diff = parse(R"({"hp":{"after":90,"before":100}})");
  r.submit_result = parse(R"({"accepted":true,"code":"OK","reason":null,"tx_hash":"mem-1"})");
  // The inner quotes make the writer escape the text and the reader undo it.
  r.http_error = "boom \"quoted\"";
  // The largest unsigned 64-bit value fits neither a signed 64-bit integer nor a double exactly,
  // so a detour through either would show up as a changed number.
  r.mode_epoch = 18446744073709551615ull;
  return r;
}

}  // namespace

// A submission that failed before any result existed leaves just the text of the error. The six
// optional JSON fields stay absent and are left out of the line instead of being written as null.
// The time of 1,500,000,000 ns becomes a ts of 1.5 seconds.
TEST(TurnRecordLine, FailedSubmissionKeepsDeclarationOrder) {
  TurnRecord r = assemble_turn_record("submit", parse(R"({"path":"/v1/agents/7/submit"})"), std::nullopt,
                                      std::nullopt, std::nullopt,
                                      "submit disabled in client mode; switch to gateway mode first", 3, true,
                                      at_ns(1'500'000'000));
  EXPECT_EQ(line_of(r),
            R"({"ts":1.5,"op":"submit","detail":{"path":"/v1/agents/7/submit"},)"
            R"("http_error":"submit disabled in client mode; switch to gateway mode first","mode_epoch":3})");
  EXPECT_FALSE(r.snapshot_before || r.snapshot_after || r.snapshot_compact_before || r.snapshot_compact_after ||
               r.diff || r.submit_result);
}

// Declaration order applies to the record's own fields. Objects inside them come out sorted, so a
// detail given as step, action is written as action, step.
TEST(TurnRecordLine, FullRecordOrderAndRoundTrip) {
  TurnRecord r = full_record();
  std::string line = line_of(r);
  EXPECT_EQ(line,
            R"({"ts":1700000000.25,"op":"macro_submit","detail":{"action":"move","step":0},)"
            R"("snapshot_before":{"hp":100,"native_balance":5.0,"position":{"x":1,"y":2}},)"
            R"("snapshot_after":{"hp":90,"native_balance":5.0,"position":{"x":1,"y":2}},)"
            R"("snapshot_compact_before":{"hp":100},"snapshot_compact_after":{"hp":90},)"
            R"("diff":{"hp":{"after":90,"before":100}},)"
            R"("submit_result":{"accepted":true,"code":"OK","reason":null,"tx_hash":"mem-1"},)"
            R"("http_error":"boom \"quoted\"","mode_epoch":18446744073709551615})");
  // The text must hold no raw newline, and the writer adds none at the end, so a record stays on a
  // single line.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto back = read_turn_record(line);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Full equality also covers the escaped error text and the 64-bit mode_epoch.
  EXPECT_EQ(*back, r);
}

// Writing must use enough digits to recover the same double. For instance 0.1 + 0.2 is
// 0.30000000000000004, and rounding it to 0.3 would read back as a different number. The
// comparison is therefore exact, without a tolerance.
TEST(TurnRecordLine, TimestampsRoundTripExactly) {
  for (double ts : {0.0, 5.0, 1e-9, 1712345678.123456789, 1e16, 0.1 + 0.2}) {
    TurnRecord r;
    r.ts = ts;
    r.op = "submit";
    auto back = read_turn_record(line_of(r));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->ts, ts) << line_of(r);
  }
  // A whole number of seconds keeps its fraction mark, 5 becoming 5.0, so it still reads as a
  // floating point number. The detail is not optional: left unset, it is written as null.
  TurnRecord r;
  r.ts = 5;
  r.op = "submit";
  EXPECT_EQ(line_of(r), R"({"ts":5.0,"op":"submit","detail":null})");
}

// An optional field holding a JSON null is not the same as an absent one when writing, but the
// difference is lost when reading. Such a record therefore does not equal its copy after a round
// trip.
TEST(TurnRecordLine, NullValueFieldsComeBackAbsent) {
  TurnRecord r;
  r.op = "submit";
  r.detail = nullptr;  // a present null detail stays present
  r.snapshot_before = json::Value();
  r.submit_result = json::Value();
  std::string line = line_of(r);
  EXPECT_EQ(line, R"({"ts":0.0,"op":"submit","detail":null,"snapshot_before":null,"submit_result":null})");
  auto back = read_turn_record(line);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->detail.is_null());
  EXPECT_FALSE(back->snapshot_before.has_value());
  EXPECT_FALSE(back->submit_result.has_value());
}

// Times before the epoch are clamped to 0.0, whether by one nanosecond or by a full day (86,400
// seconds). Later times keep their fraction, so 2,500,000,000 ns gives 2.5.
TEST(TurnRecordTime, BeforeEpochIsZeroAndSubSecondsAreKept) {
  EXPECT_EQ(turn_timestamp(at_ns(-1)), 0.0);
  EXPECT_EQ(turn_timestamp(at_ns(-86'400'000'000'000)), 0.0);
  EXPECT_EQ(turn_timestamp(at_ns(0)), 0.0);
  EXPECT_EQ(turn_timestamp(at_ns(1'700'000'000'250'000'000)), 1700000000.25);
  EXPECT_EQ(turn_timestamp(at_ns(2'500'000'000)), 2.5);
  // The clamp also applies when a record is assembled. A mode_epoch of 0 is still written, because
  // presence decides and not the value.
  TurnRecord r = assemble_turn_record("submit", json::object(), std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, 0, true, at_ns(-5'000'000'000));
  EXPECT_EQ(line_of(r), R"({"ts":0.0,"op":"submit","detail":{},"mode_epoch":0})");
}

// The two inputs differ in hp and in extra. As extra is not a compared key, the expected diff
// names hp alone.
TEST(TurnRecordBuild, SnapshotsCompactFormsAndDiff) {
  json::Value before = parse(R"({"agent_id":"1","hp":100,"extra":[1],"allowed_actions":["move"]})");
  json::Value after = parse(R"({"agent_id":"1","hp":90,"extra":[2],"allowed_actions":["move"]})");
  auto now = at_ns(1'000'000'000);

  // Only the before snapshot: no after, no compact after, no diff.
  TurnRecord only_before = assemble_turn_record("submit", json::object(), before, std::nullopt, std::nullopt,
                                                std::nullopt, 1, true, now);
  EXPECT_TRUE(only_before.snapshot_before && only_before.snapshot_compact_before);
  EXPECT_FALSE(only_before.snapshot_after || only_before.snapshot_compact_after || only_before.diff);
  // The input has four keys, yet the compact form has twelve: keys it lacks are filled in and
  // extra is dropped.
  EXPECT_EQ(only_before.snapshot_compact_before->as_object().size(), 12u);
  EXPECT_EQ(only_before.snapshot_compact_before->find("extra"), nullptr);

  TurnRecord both = assemble_turn_record("submit", json::object(), before, after,
                                         parse(R"({"accepted":true})"), std::nullopt, 1, true, now);
  ASSERT_TRUE(both.diff.has_value());
  EXPECT_EQ(json::to_compact(*both.diff), R"({"hp":{"after":90,"before":100}})");
  EXPECT_EQ(json::to_compact(*both.submit_result), R"({"accepted":true})");

  // Equal in every compared key and in the allowed set: no diff key at all.
  json::Value same = parse(R"({"agent_id":"1","hp":100,"extra":[9],"allowed_actions":["move","move"]})");
  // Comparing these two gives an empty diff, which is stored as an absent field, not as an empty
  // object. A reader can thus take a present diff as a sign that something changed.
  TurnRecord unchanged = assemble_turn_record("autopilot_submit", json::object(), before, same, std::nullopt,
                                              std::nullopt, 1, true, now);
  EXPECT_FALSE(unchanged.diff.has_value());
  EXPECT_EQ(line_of(unchanged).find("\"diff\""), std::string::npos);

  // With compact clear the compact fields are full copies.
  TurnRecord full = assemble_turn_record("submit", json::object(), before, after, std::nullopt, std::nullopt, 1,
                                         false, now);
  // The key extra survives in these copies, which the compact form would have dropped.
  EXPECT_EQ(full.snapshot_compact_before, full.snapshot_before);
  EXPECT_EQ(full.snapshot_compact_after, full.snapshot_after);
}

TEST(TurnRecordRead, AcceptedLines) {
  struct Case {
    const char* line;
    const char* expected_line;  // the line form of what was read
  } cases[] = {
      {R"({"ts":1,"op":"submit","detail":{}})", R"({"ts":1.0,"op":"submit","detail":{}})"},
      {R"([1.5,"submit",{}])", R"({"ts":1.5,"op":"submit","detail":{}})"},
      {R"({"op":"submit","detail":null,"ts":2.0,"unknown":{"deep":[1,2,{"x":null}]}})",
       R"({"ts":2.0,"op":"submit","detail":null})"},
      {R"({"ts":1,"op":"submit","detail":{},"diff":null,"mode_epoch":null,"http_error":null})",
       R"({"ts":1.0,"op":"submit","detail":{}})"},
      {R"({"ts":1e2,"op":"x","detail":[],"mode_epoch":0,"DIFF":5})", R"({"ts":100.0,"op":"x","detail":[],"mode_epoch":0})"},
      {" \t{\"ts\":-0.5,\"op\":\"\",\"detail\":\"d\"} \r\n ", R"({"ts":-0.5,"op":"","detail":"d"})"},
      {R"([1,"submit",{},null,{"hp":1},null,null,{"hp":{"after":1,"before":null}},null,"err",7])",
       R"({"ts":1.0,"op":"submit","detail":{},"snapshot_after":{"hp":1},"diff":{"hp":{"after":1,"before":null}},"http_error":"err","mode_epoch":7})"},
      {R"([3,"submit",5,{"a":1}])", R"({"ts":3.0,"op":"submit","detail":5,"snapshot_before":{"a":1}})"},
      {R"({"ts":1,"op":"submit","detail":{"n":1.50}})", R"({"ts":1.0,"op":"submit","detail":{"n":1.50}})"},
  };
  for (const auto& c : cases) {
    auto r = read_turn_record(c.line);
    // Stops the test at the first refused line, because the checks below read the record and need
    // one to exist.
    ASSERT_TRUE(r.has_value()) << c.line << ": " << r.error().message();
    EXPECT_EQ(line_of(*r), c.expected_line) << c.line;
    // A turn kept as its line answers as the record read from it would.
    const StoredTurn stored = StoredTurn::from_line(c.line);
    EXPECT_EQ(json::to_compact(stored.value()), json::to_compact(turn_record_to_value(*r))) << c.line;
    EXPECT_EQ(json::to_compact(stored.summary()), json::to_compact(turn_summary(*r))) << c.line;
  }
}

// The exact message and position are part of the contract. Columns count from 1 and point at the
// last character consumed in many rows: the second op ends at column 21, and a missing field is
// noticed at the closing brace. Empty input gives column 0. An integer one above the unsigned
// 64-bit maximum is taken as floating point, hence its odd type error. Null is refused for op but
// accepted for http_error, which is optional. In the array with twelve elements, the last one
// counts as trailing characters.
TEST(TurnRecordRead, RejectedLinesWithTheirTexts) {
  struct Case {
    const char* line;
    const char* message;
  } cases[] = {
      {R"({"ts":1,"op":"a","op":"b","detail":{}})", "duplicate field `op` at line 1 column 21"},
      {R"({"ts":1,"op":"submit"})", "missing field `detail` at line 1 column 22"},
      {R"({"op":"submit","detail":{}})", "missing field `ts` at line 1 column 27"},
      {R"({"ts":"1","op":"submit","detail":{}})", "invalid type: string \"1\", expected f64 at line 1 column 9"},
      {R"({"ts":1,"op":"submit","detail":{},"mode_epoch":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 49"},
      {R"({"ts":1,"op":"submit","detail":{},"mode_epoch":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 50"},
      {R"({"ts":1,"op":"submit","detail":{},"mode_epoch":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 67"},
      {R"({"ts":1,"op":7,"detail":{}})", "invalid type: integer `7`, expected a string at line 1 column 14"},
      {R"({"ts":1,"op":null,"detail":{}})", "invalid type: null, expected a string at line 1 column 17"},
      {R"({"ts":1,"op":"submit","detail":{},"http_error":5})",
       "invalid type: integer `5`, expected a string at line 1 column 48"},
      {R"({"ts":1,"op":"submit","detail":{}} x)", "trailing characters at line 1 column 36"},
      {R"({"ts":1,"op":"submit","detail":{}}{})", "trailing characters at line 1 column 35"},
      {R"([1.5,"submit"])", "invalid length 2, expected struct TurnRecord with 11 elements at line 1 column 14"},
      {R"([1,"s",{},null,null,null,null,null,null,null,null,null])", "trailing characters at line 1 column 51"},
      {R"("submit")", "invalid type: string \"submit\", expected struct TurnRecord at line 1 column 8"},
      {"not json", "expected ident at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"ts":1,"op":"submit","detail":{})", "EOF while parsing an object at line 1 column 33"},
  };
  for (const auto& c : cases) {
    auto r = read_turn_record(c.line);
    ASSERT_FALSE(r.has_value()) << c.line;
    EXPECT_EQ(r.error().message(), c.message) << c.line;
  }
}

// Record and detail together may reach 127 levels. A detail of depth 126 gives 1 + 126 = 127 and
// is read; depth 127 gives 128 and is refused.
TEST(TurnRecordRead, NestingLimitCountsTheRecordItself) {
  auto line_with_detail_depth = [](int depth) {
    // The record object is level 1; the detail adds `depth` levels of arrays.
    return R"({"ts":1,"op":"submit","detail":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(read_turn_record(line_with_detail_depth(126)).has_value());
  auto too_deep = read_turn_record(line_with_detail_depth(127));
  ASSERT_FALSE(too_deep.has_value());
  // Looks for the phrase alone, leaving the reported position open.
  EXPECT_NE(too_deep.error().message().find("recursion limit exceeded"), std::string::npos)
      << too_deep.error().message();
}

// The value form holds the same fields as the line but sorted by key, which puts detail first and
// ts last. Absent fields are left out here too, as the bare record shows with three keys.
TEST(TurnRecordValue, SortedKeysAndOnlyPresentFields) {
  EXPECT_EQ(json::to_compact(turn_record_to_value(full_record())),
            R"({"detail":{"action":"move","step":0},"diff":{"hp":{"after":90,"before":100}},)"
            R"("http_error":"boom \"quoted\"","mode_epoch":18446744073709551615,"op":"macro_submit",)"
            R"("snapshot_after":{"hp":90,"native_balance":5.0,"position":{"x":1,"y":2}},)"
            R"("snapshot_before":{"hp":100,"native_balance":5.0,"position":{"x":1,"y":2}},)"
            R"("snapshot_compact_after":{"hp":90},"snapshot_compact_before":{"hp":100},)"
            R"("submit_result":{"accepted":true,"code":"OK","reason":null,"tx_hash":"mem-1"},"ts":1700000000.25})");
  TurnRecord bare;
  bare.ts = 2;
  bare.op = "submit";
  bare.detail = json::object();
  EXPECT_EQ(json::to_compact(turn_record_to_value(bare)), R"({"detail":{},"op":"submit","ts":2.0})");
}

// A summary has five fixed keys: detail, diff, mode_epoch, op and ts. Unlike the value form, it
// writes null for an absent diff or mode_epoch, so a consumer can rely on the keys being there.
// Snapshots, the submit result and the error text are left out.
TEST(TurnRecordValue, ArraysAndSummaries) {
  std::vector<TurnRecord> none;
  EXPECT_EQ(json::to_compact(turn_records_to_json_array(none)), "[]");

  TurnRecord bare;
  bare.ts = 2;
  bare.op = "submit";
  bare.detail = parse(R"({"path":"/v1/agents/1/submit"})");
  std::vector<TurnRecord> records = {bare, full_record()};
  auto array = turn_records_to_json_array(records);
  ASSERT_EQ(array.as_array().size(), 2u);
  EXPECT_EQ(array.as_array()[0], turn_record_to_value(bare));

  // The vector starts with one entry to show that turn_summaries appends: two records make three
  // entries, and the first is untouched.
  std::vector<json::Value> summaries{json::Value("kept")};
  turn_summaries(records, summaries);
  ASSERT_EQ(summaries.size(), 3u);
  EXPECT_EQ(summaries[0], json::Value("kept"));
  EXPECT_EQ(json::to_compact(summaries[1]),
            R"({"detail":{"path":"/v1/agents/1/submit"},"diff":null,"mode_epoch":null,"op":"submit","ts":2.0})");
  EXPECT_EQ(json::to_compact(summaries[2]),
            R"({"detail":{"action":"move","step":0},"diff":{"hp":{"after":90,"before":100}},)"
            R"("mode_epoch":18446744073709551615,"op":"macro_submit","ts":1700000000.25})");
}

// Takes the path from model objects, whose JSON form comes from the model's own converters,
// through assembly to the written line.
TEST(TurnRecordBuild, FromModelRecords) {
  model::AgentSnapshot before = model::default_agent_snapshot("7");
  model::AgentSnapshot after = before;
  // Three fields change, and the expected diff further down must name these three and no others.
  // The default snapshot must therefore allow some set of actions other than just move.
  after.hp = before.hp - 10;
  after.position.x += 1;
  after.allowed_actions = {"move"};
  model::SubmitResult result;
  result.accepted = true;
  result.tx_hash = "mem-1";

  // build_turn_record takes no time argument, so its ts is checked against readings taken before
  // and after the call. Both go through turn_timestamp so that they are rounded in the same way as
  // ts.
  auto t0 = std::chrono::system_clock::now();
  TurnRecord r = build_turn_record("submit", parse(R"({"path":"/v1/agents/7/submit"})"), &before, &after, &result,
                                   std::nullopt, 4, true);
  auto t1 = std::chrono::system_clock::now();
  EXPECT_GE(r.ts, turn_timestamp(t0));
  EXPECT_LE(r.ts, turn_timestamp(t1));
  EXPECT_EQ(r.op, "submit");
  EXPECT_EQ(r.snapshot_before, model::agent_snapshot_to_value(before));
  EXPECT_EQ(r.snapshot_after, model::agent_snapshot_to_value(after));
  EXPECT_EQ(r.submit_result, model::submit_result_to_value(result));
  EXPECT_EQ(r.mode_epoch, 4u);

  ASSERT_TRUE(r.snapshot_compact_before.has_value());
  // Keys are collected in iteration order, so this checks their sorted order as well as the set of
  // names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.snapshot_compact_before->as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "allowed_actions", "current_block", "epoch", "fsm",
                                            "fsm_allowed_actions", "fsm_state", "hp", "hp_max", "native_balance",
                                            "position", "terrain_en"}));
  EXPECT_EQ(*r.snapshot_compact_before->find("agent_id"), json::Value("7"));

  ASSERT_TRUE(r.diff.has_value());
  std::vector<std::string> changed;
  for (const auto& [k, v] : r.diff->as_object()) changed.push_back(k);
  EXPECT_EQ(changed, (std::vector<std::string>{"allowed_actions", "hp", "position"}));
  EXPECT_EQ(json::to_compact(*r.diff->find("allowed_actions")->find("after")), R"(["move"])");

  // A snapshot made from the model has many more fields than the small fixtures, and must still
  // survive writing and reading unchanged.
  auto back = read_turn_record(line_of(r));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, r);

  // Null pointers stand for snapshots and results that do not exist, and the matching fields stay
  // absent instead of holding a JSON null.
  TurnRecord failed = build_turn_record("submit", json::object(), nullptr, nullptr, nullptr, "boom", 1, true);
  EXPECT_FALSE(failed.snapshot_before || failed.snapshot_after || failed.diff || failed.submit_result);
  EXPECT_EQ(failed.http_error, "boom");
}
