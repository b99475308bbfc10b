// The gateway's reads per finalized block, as the test node's request log
// shows them: what was read at a block is not asked again there, a new
// finalized block is read anew, and a submission reads its snapshot once.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "chain_gateway.hpp"
#include "support/eventually.hpp"

namespace vorn::e2e {
namespace {

constexpr const char* kMoveEast = R"({"agent_id":"7","action":"move","payload":{"direction":"e"}})";
// System.Events: the message watcher's read of every block, not a snapshot's.
constexpr const char* kEventsKey = "0x26aa394eea5630e07c48ae0c9558cef780d41e5e16056765bc8461851072c9d7";

struct StorageRead {
  std::string method;
  std::vector<std::string> keys;
  std::string at;
};

// The storage reads in the node's log, the message watcher's left out; the
// log is cleared.
std::vector<StorageRead> storage_reads(FakeNode& node, std::vector<std::string>* methods = nullptr) {
  const json::Value log = node.control("GET", "/control/requests");
  node.control("POST", "/control/requests");
  std::vector<StorageRead> out;
  for (const json::Value& r : log.find("requests")->as_array()) {
    const std::string& method = r.find("method")->as_string();
    if (methods != nullptr) methods->push_back(method);
    if (method != "state_queryStorageAt" && method != "state_getStorage") continue;
    const json::Array& params = r.find("params")->as_array();
    StorageRead read{method, {}, params.at(1).as_string()};
    if (params.at(0).is_array()) {
      for (const json::Value& k : params.at(0).as_array()) read.keys.push_back(k.as_string());
    } else {
      read.keys.push_back(params.at(0).as_string());
    }
    if (read.keys == std::vector<std::string>{kEventsKey}) continue;
    out.push_back(std::move(read));
  }
  return out;
}

std::size_t key_count(const std::vector<StorageRead>& reads) {
  std::size_t n = 0;
  for (const auto& r : reads) n += r.keys.size();
  return n;
}

std::uint64_t current_block(const HttpResponse& r) {
  const json::Value v = parse_or_fail(r.body);
  const json::Value* n = v.find("current_block");
  return n != nullptr ? n->as_u64().value_or(0) : 0;
}

// A new finalized block, once the gateway reads at it: a watch of a cell
// far from every snapshot here says so through the block its read names.
std::string next_block(ChainGateway& chain) {
  FakeNode& node = chain.node();
  const json::Value made = node.post("/control/blocks", blocks_body({block_with({})}));
  const std::string hash = made.find("blocks")->as_array().at(0).find("hash")->as_string();
  EXPECT_TRUE(testing::eventually(
      [&] {
        storage_reads(node);
        EXPECT_EQ(chain.gw().call(get("/v1/world/watch?x=60&y=60&radius=0")).status, 200);
        for (const StorageRead& r : storage_reads(node)) {
          if (r.at == hash) return true;
        }
        return false;
      },
      kWait, std::chrono::milliseconds(20)));
  return hash;
}

TEST(E2eReadCache, TwoSnapshotsAtOneBlockReadOnceAndANewBlockIsReadAnew) {
  for (const Flavour* f : {&kNative, &kFrontier}) {
    SCOPED_TRACE(f->name);
    ChainGateway chain(*f, world_of(*f));
    ASSERT_TRUE(chain.ok());
    FakeNode& node = chain.node();
    // The first snapshot probes the relations pallet as well.
    ASSERT_EQ(chain.gw().call(get("/v1/agents/7")).status, 200);
    std::optional<std::size_t> keys;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const std::string at = next_block(chain);
      const HttpResponse first = chain.gw().call(get("/v1/agents/7"));
      ASSERT_EQ(first.status, 200) << first.body;
      // One request per level, every one at the new block.
      const std::vector<StorageRead> reads = storage_reads(node);
      ASSERT_EQ(reads.size(), 4u);
      for (const auto& r : reads) EXPECT_EQ(r.at, at);
      // The same keys at every block.
      if (keys) {
        EXPECT_EQ(key_count(reads), *keys);
      }
      keys = key_count(reads);

      const HttpResponse second = chain.gw().call(get("/v1/snapshots/7"));
      ASSERT_EQ(second.status, 200) << second.body;
      EXPECT_EQ(current_block(second), current_block(first));
      EXPECT_TRUE(storage_reads(node).empty()) << "the second snapshot at one block asked the node";
    }
  }
}

// The pipeline's snapshot before the action is the only one read from the
// node: the agent check before the wire answers from what it read.
TEST(E2eReadCache, ASubmissionReadsItsSnapshotOnceBeforeTheWire) {
  ChainGateway chain(kNative, world_of(kNative));
  ASSERT_TRUE(chain.ok());
  FakeNode& node = chain.node();
  const std::string at = next_block(chain);

  const HttpResponse r = chain.submit(kMoveEast);
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> methods;
  const std::vector<StorageRead> reads = storage_reads(node, &methods);
  const auto wire = std::find(methods.begin(), methods.end(), "author_submitAndWatchExtrinsic");
  ASSERT_NE(wire, methods.end());
  // Before the wire: one snapshot's levels at the new block and one nonce read.
  const std::vector<std::string> before(methods.begin(), wire);
  EXPECT_EQ(std::count(before.begin(), before.end(), "state_queryStorageAt"), 4);
  EXPECT_EQ(std::count(before.begin(), before.end(), "system_accountNextIndex"), 1);
  ASSERT_GE(reads.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(reads[i].at, at);
  // No key asked twice at one block, the snapshot after the action included.
  std::set<std::pair<std::string, std::string>> asked;
  for (const auto& read : reads) {
    for (const auto& k : read.keys) EXPECT_TRUE(asked.emplace(read.at, k).second) << k << " at " << read.at;
  }
}

}  // namespace
}  // namespace vorn::e2e
