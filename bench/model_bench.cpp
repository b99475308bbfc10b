// Writing the default snapshot in both JSON forms, and reading a 1 MB body.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>

#include "model/defaults.hpp"
#include "model/snapshot.hpp"
#include "platform/json/json.hpp"
#include "platform/json/reader.hpp"

namespace {

using namespace vorn;

void BM_SnapshotCompactWrite(benchmark::State& state) {
  const model::AgentSnapshot snapshot = model::default_agent_snapshot("1");
  for (auto _ : state) {
    std::string out;
    model::write_agent_snapshot(out, snapshot);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SnapshotCompactWrite);

void BM_SnapshotValueTreeBuildAndWrite(benchmark::State& state) {
  const model::AgentSnapshot snapshot = model::default_agent_snapshot("1");
  for (auto _ : state) {
    std::string out;
    json::write_compact(out, model::agent_snapshot_to_value(snapshot));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SnapshotValueTreeBuildAndWrite);

// Records of the kinds the gateway reads and keeps (turn records, payloads,
// watch grids): nested objects, arrays, short and escaped texts, integers,
// floats and literals.
std::string make_payload(std::size_t min_bytes) {
  std::string out = "[";
  for (std::size_t i = 0; out.size() < min_bytes; ++i) {
    if (i) out += ",\n  ";
    const std::string n = std::to_string(i);
    out +=
        R"({"ts":17000000)" + n + R"(.125,"op":"submit","agent_id":")" + n +
        R"(","detail":{"action":"move","payload":{"direction":"north","steps":)" + std::to_string(i % 7) +
        R"(},"reason":"scouting the \"north\" ridge\nthen back \u00e9 信带"},)"
        R"("snapshot":{"hp":)" +
        std::to_string(i % 101) + R"(,"hp_max":100,"native_balance":1234.5678,"position":{"x":-)" +
        std::to_string(i % 50) + R"(,"y":)" + std::to_string(i % 33) +
        R"(},"fsm_allowed_actions":["move","harvest","scout","broadcast","renew"],)"
        R"("cells":[{"x":1,"y":2,"terrain":"Plain","occupants":[],"debris_vorn":0.0},)"
        R"({"x":2,"y":2,"terrain":"Swamp","occupants":["count:3"],"debris_vorn":2.5e-7}]},)"
        R"("accepted":true,"code":null,"tx_hash":"0x9f8e7d6c5b4a39281706f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a0",)"
        R"("mode_epoch":)" +
        n + R"(,"flags":[true,false,null]})";
  }
  out += "]";
  return out;
}

void BM_ParseJson1MB(benchmark::State& state) {
  const std::string text = make_payload(1 << 20);
  if (!json::parse(text)) {
    state.SkipWithError("payload does not parse");
    return;
  }
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ParseJson1MB)->Unit(benchmark::kMillisecond);

// The same with glibc keeping freed memory instead of handing it back to the
// system after each tree: the tree of a 1 MB text takes about 8.7 MB, and on a
// virtual machine faulting those pages in again costs more than the parse.
void BM_ParseJson1MBNoHeapTrim(benchmark::State& state) {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  BM_ParseJson1MB(state);
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
}
BENCHMARK(BM_ParseJson1MBNoHeapTrim)->Unit(benchmark::kMillisecond);

}  // namespace
