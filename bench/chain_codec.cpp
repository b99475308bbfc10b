// Metadata decoding, storage keys and signed transactions.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>

#include "chain/extrinsic.hpp"
#include "chain/signer.hpp"
#include "chain/storage_access.hpp"
#include "platform/metadata/storage.hpp"

namespace {

using namespace vorn;

// A file that can't be opened yields an empty vector, not an error, so the failure first shows
// when the bytes are decoded.
std::vector<std::uint8_t> fixture(const char* name) {
  std::ifstream in(std::string(VORN_SOURCE_DIR) + "/tests/fixtures/metadata/" + name + ".scale", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Decodes a fixture on its first use and keeps it, so the timed loops never pay for decoding. The
// reference stays valid when further names are added, because std::map doesn't move its nodes.
const metadata::Metadata& meta(const char* name) {
  static std::map<std::string, metadata::Metadata> cache;
  auto it = cache.find(name);
  if (it == cache.end()) it = cache.emplace(name, *metadata::decode_metadata(fixture(name))).first;
  return it->second;
}

void DecodeMetadata(benchmark::State& state) {
  auto bytes = fixture("native_v16");
  for (auto _ : state) {
    // The result lives inside the loop, so destroying the decoded metadata is timed along with
    // building it; reading the file is not.
    auto m = metadata::decode_metadata(bytes);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(DecodeMetadata);

void StorageKeys10k(benchmark::State& state) {
  const auto& m = meta("native_v14");
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) {
      // Walks 10000 different cells, x from -50 to 49 and y from 0 to 99, so negative coordinates
      // are encoded too: i = 1234 gives x = 34 - 50 = -16 and y = 12.
      std::vector<scale::Value> keys = {chain::cell_storage_key(i % 100 - 50, i / 100)};
      auto k = metadata::storage_key(m, "World", "WorldGrid", keys);
      benchmark::DoNotOptimize(k);
    }
  }
  // Counts keys, not passes, so the reported rate is keys per second.
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(StorageKeys10k)->Unit(benchmark::kMillisecond);

// Public development keys of either flavour.
std::expected<chain::UpstreamSigner, Error> bench_signer(chain::RuntimeKind kind) {
  // Exactly one of the two key forms is passed for a kind, and the other is left as nullopt.
  return kind == chain::RuntimeKind::Native
             ? chain::build_upstream_signer(kind, "//Alice", std::nullopt)
             : chain::build_upstream_signer(kind, std::nullopt,
                                            std::string_view("0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318"));
}

// Times the whole path from call to signed transaction. Metadata and signer are prepared before
// the loop, so a pass covers building the call, encoding it and signing.
void Sign1000(benchmark::State& state, const char* fixture_name, chain::RuntimeKind kind) {
  const auto& m = meta(fixture_name);
  auto signer = bench_signer(kind);
  if (!signer) {
    state.SkipWithError("no signer");
    // SkipWithError only marks the run as failed; without the return, the code below would
    // dereference an empty expected.
    return;
  }
  chain::TransactionSigner s = chain::transaction_signer(*signer);
  chain::TransactionParams p;
  p.block_number = 1000;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      // A new nonce for each transaction keeps the signed content from being the same 1000 times
      // over.
      p.nonce = static_cast<std::uint64_t>(i);
      chain::RuntimeCall call{"Action", "r#move", {scale::Value::uint(7), scale::Value::variant("East")}};
      auto tx = chain::build_signed_transaction(m, call, s, p);
      benchmark::DoNotOptimize(tx);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
// The signature alone over a payload the size of a move's, for the share of
// signing in building a transaction.
void SignatureOnly1000(benchmark::State& state, chain::RuntimeKind kind) {
  auto signer = bench_signer(kind);
  if (!signer) {
    state.SkipWithError("no signer");
    return;
  }
  std::vector<std::uint8_t> payload(110, 0x5a);
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) {
      // Varies the message by the low eight bits of i, so the contents repeat after 256
      // signatures: i = 256 writes 0 again.
      payload[0] = static_cast<std::uint8_t>(i);
      auto sig = signer->sign(payload);
      benchmark::DoNotOptimize(sig);
    }
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK_CAPTURE(SignatureOnly1000, sr25519, chain::RuntimeKind::Native)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(SignatureOnly1000, secp256k1, chain::RuntimeKind::Frontier)->Unit(benchmark::kMillisecond);

// The second argument is just the label in the report. The four runs share one loop and differ in
// metadata and signer alone, and the number in the label is not the metadata version: the v4 runs
// use the v14 and v15 fixtures, the v5 runs the v16 ones.
BENCHMARK_CAPTURE(Sign1000, native_v4, "native_v14", chain::RuntimeKind::Native)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Sign1000, native_v5, "native_v16", chain::RuntimeKind::Native)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Sign1000, frontier_v4, "frontier_v15", chain::RuntimeKind::Frontier)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Sign1000, frontier_v5, "frontier_v16", chain::RuntimeKind::Frontier)->Unit(benchmark::kMillisecond);

}  // namespace
