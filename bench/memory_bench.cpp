// The CPU half of remembering a turn: building its record from two snapshots
// and a submit result, and writing its memory file line.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "memory/text.hpp"
#include "memory/turn_record.hpp"
#include "model/defaults.hpp"
#include "model/outcome.hpp"
#include "model/snapshot.hpp"
#include "platform/json/json.hpp"
#include "platform/utf8.hpp"

namespace {

using namespace vorn;

// Both snapshots start from the same defaults, and the constructor then moves the later one by one
// block and one cell, so the record is built from a pair that differs.
struct Turn {
  model::AgentSnapshot before = model::default_agent_snapshot("1");
  model::AgentSnapshot after = model::default_agent_snapshot("1");
  model::SubmitResult result;

  Turn() {
    after.current_block = 1;
    after.position = {0, 1};
    result.accepted = true;
    result.tx_hash = "mem-1";
  }

  memory::TurnRecord record() const {
    return memory::build_turn_record("submit", json::object(), &before, &after, &result, std::nullopt, 0, true);
  }
};

void BM_BuildTurnRecord(benchmark::State& state) {
  const Turn turn;
  for (auto _ : state) {
    // The record is made and destroyed in each pass, so both are timed; the snapshots are prepared
    // once outside.
    memory::TurnRecord r = turn.record();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BuildTurnRecord);

void BM_WriteTurnRecordLine(benchmark::State& state) {
  const memory::TurnRecord record = Turn().record();
  for (auto _ : state) {
    // A new string each time, so the cost of growing it is part of the figure.
    std::string line;
    memory::write_turn_record(record, line);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_WriteTurnRecordLine);

// Both stages together, to be held against the sum of the two benchmarks above.
void BM_BuildTurnRecordAndLine(benchmark::State& state) {
  const Turn turn;
  for (auto _ : state) {
    memory::TurnRecord r = turn.record();
    std::string line;
    memory::write_turn_record(r, line);
    benchmark::DoNotOptimize(line.data());
  }
}
BENCHMARK(BM_BuildTurnRecordAndLine);

}  // namespace

namespace {

// A line of about 10 KB, as start-up reads 2048 of them.
std::string ten_kb_line() {
  Turn t;
  memory::TurnRecord r = t.record();
  json::Array steps;
  std::string line;
  // Adds one step per pass and writes the whole record again until the line reaches 10240 bytes,
  // so it overshoots by less than one step. The repeated writing is slow, but callers do it before
  // their timed loop.
  for (std::int64_t n = 0; line.size() < 10 * 1024; ++n) {
    json::Value step = json::object();
    step.set("x", n % 256);
    step.set("terrain", n % 3 == 0 ? "swamp" : "plain");
    steps.push_back(std::move(step));
    r.detail = json::object();
    // The array is copied in, so steps keeps growing from pass to pass.
    r.detail.set("steps", json::Value(steps));
    line.clear();
    memory::write_turn_record(r, line);
  }
  return line;
}

void BM_CheckTurnLine(benchmark::State& state) {
  const std::string line = ten_kb_line();
  for (auto _ : state) benchmark::DoNotOptimize(memory::is_turn_record_line(line));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_CheckTurnLine);

// Uses the same line as BM_CheckTurnLine, so the two byte rates can be compared directly.
void BM_ValidUtf8Line(benchmark::State& state) {
  const std::string line = ten_kb_line();
  for (auto _ : state) benchmark::DoNotOptimize(utf8::is_valid(line));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ValidUtf8Line);

}  // namespace
