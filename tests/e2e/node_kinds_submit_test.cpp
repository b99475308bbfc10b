// The table's rows of submissions on a node that rations its answers, and
// of a submission whose answer the node drops (see node_kinds_test.cpp for
// the table).

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "node_kinds.hpp"

namespace vorn::e2e::kinds {
namespace {

long long wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Submitted {
  long long answered_wall_ms = 0;
  int status = 0;
  std::string body;
};

// A node that closes each connection after n answers, a block every
// 500 ms, readers asking a snapshot every 100 ms, and one submitter beside
// them: a heartbeat and a move, alternately, one a second. Each submission
// reaches the node and is answered by its verdict within 3 s of the block
// that holds it (each block is finalized as it is made, half a second at
// most after the node took it), nothing is sent twice and the nonces
// follow one another.
void submitter_beside_readers(const Kind& k) {
  constexpr Millis kLength = 15s;
  Rig rig;
  rig.start_gateway();
  ASSERT_TRUE(rig.ok());
  rig.fault(R"({"close_after_answers":)" + std::to_string(k.n) + "}");
  Heads heads(rig, 500ms);
  std::vector<Submitted> submitted;
  std::thread submitter([&] {
    const char* bodies[] = {kHeartbeat, kMoveEast, kHeartbeat, kMoveWest};
    const auto until = Clock::now() + kLength;
    for (std::size_t i = 0; Clock::now() < until; ++i) {
      const HttpResponse r = rig.submit(bodies[i % 4], 60s);
      submitted.push_back({wall_ms(), r.status, r.body});
      std::this_thread::sleep_for(1s);
    }
  });
  const std::vector<Read> reads = read_during(rig.gw(), k.readers, 100ms, kLength);
  submitter.join();
  heads.stop();
  const std::vector<json::Value> entries = rig.extrinsics();
  std::map<std::string, const json::Value*> by_hash;
  for (const json::Value& e : entries) {
    const std::string hash = without_0x(text_at(e, {"hash"}));
    EXPECT_TRUE(by_hash.emplace(hash, &e).second) << "sent twice: " << hash;
  }
  std::string answers;
  for (const Submitted& s : submitted) answers += std::to_string(s.status) + " " + s.body + "\n";
  ::testing::Test::RecordProperty("submissions", std::to_string(submitted.size()));
  // One a second, less what their waits took.
  EXPECT_GE(submitted.size(), 5u) << answers;
  EXPECT_EQ(entries.size(), submitted.size()) << answers;
  for (const Submitted& s : submitted) {
    EXPECT_EQ(s.status, 200) << s.body;
    if (s.status != 200) continue;
    const std::string hash = text_at(parse_or_fail(s.body), {"tx_hash"});
    const auto it = by_hash.find(hash);
    ASSERT_NE(it, by_hash.end()) << "never reached the node: " << s.body;
    // Its block at most half a second after the node took it, and 3 s on
    // from there, with room for a busy machine.
    const auto took = s.answered_wall_ms - static_cast<long long>(it->second->find("wall_ms")->as_f64().value_or(0));
    EXPECT_LE(took, 4000) << s.body;
  }
  std::set<std::uint64_t> nonces;
  for (const json::Value& e : entries) nonces.insert(number_in(e, "nonce"));
  EXPECT_EQ(nonces.size(), entries.size()) << "a nonce used twice";
  if (!nonces.empty()) {
    EXPECT_EQ(*nonces.rbegin() - *nonces.begin() + 1, nonces.size()) << "a nonce skipped";
  }
  const auto served = std::count_if(reads.begin(), reads.end(), [](const Read& r) { return r.status == 200; });
  EXPECT_GE(static_cast<std::size_t>(served) * 100, reads.size() * static_cast<std::size_t>(k.served_percent))
      << listing(reads, reads.empty() ? Clock::now() : reads.front().start);
}

// The answer to a submission dropped after the node forwarded it: the
// transaction lands, so the search within the wait finds it and answers
// its verdict; the next nonce is right.
void lost_answer(const Kind&) {
  Rig rig;
  rig.start_gateway();
  ASSERT_TRUE(rig.ok());
  rig.fault(R"({"lose_submit_answer":{"times":1,"close_after_ms":50}})");
  const HttpResponse r = rig.submit(kMoveEast, 60s);
  const json::Value tx = tx_in_a_block(rig, 1);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text_at(parse_or_fail(r.body), {"reason"}), "finalized") << r.body;
  EXPECT_EQ(text_at(parse_or_fail(r.body), {"tx_hash"}), without_0x(text_at(tx, {"hash"}))) << r.body;
  const HttpResponse next = rig.submit(kMoveWest);
  EXPECT_EQ(text_at(parse_or_fail(next.body), {"reason"}), "finalized") << next.body;
  EXPECT_EQ(number_in(rig.extrinsics().back(), "nonce"), number_in(tx, "nonce") + 1);
}

// A node that ended its connections after n answers and then stops: once
// the open connection has answered past n, a submission is written on it
// at once, and ends no connection.
void rationing_ended(const Kind& k) {
  Rig rig;
  rig.start_gateway();
  ASSERT_TRUE(rig.ok());
  Heads heads(rig, 500ms);
  rig.fault(R"({"close_after_answers":)" + std::to_string(k.n) + "}");
  const std::uint64_t before = rig.opened();
  read_during(rig.gw(), 1, 100ms, 3s);
  ASSERT_GE(rig.opened(), before + 2) << "the node ended too few connections to be seen rationing";
  rig.fault(R"({"close_after_answers":null})");
  // Past n answers on the connection open now.
  read_during(rig.gw(), 1, 100ms, 2s);
  const std::uint64_t opened = rig.opened();
  const auto since = Clock::now();
  const HttpResponse r = rig.submit(kMoveEast, 60s);
  const auto took = Clock::now() - since;
  heads.stop();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text_at(parse_or_fail(r.body), {"reason"}), "finalized") << r.body;
  EXPECT_EQ(rig.opened(), opened) << "a connection ended for the submission, " << ms_of(took) << " ms";
}

// A submission begun while the node hangs its upgrades waits for the link
// longer than a reader does: the node back after 3 s, it is applied, where
// the reads beside it fail within their own bound.
void submission_through_a_hung_upgrade(const Kind&) {
  Rig rig;
  rig.start_gateway();
  ASSERT_TRUE(rig.ok());
  rig.fault(R"({"hang_upgrade":true})");
  rig.node().control("POST", "/control/disconnect");
  auto pending = std::async(std::launch::async, [&] { return rig.submit(kMoveEast, 60s); });
  const auto since = Clock::now();
  const std::vector<Read> reads = read_during(rig.gw(), 1, 1s, 3s);
  rig.fault(R"({"hang_upgrade":null})");
  const HttpResponse r = pending.get();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(text_at(parse_or_fail(r.body), {"reason"}), "finalized") << r.body;
  ASSERT_FALSE(rig.extrinsics().empty());
  EXPECT_EQ(text_at(rig.extrinsics().back(), {"verdict"}), "applied");
  // The reads show the node was not to be had while the submission waited.
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.front().status, 502) << listing(reads, since);
}

INSTANTIATE_TEST_SUITE_P(
    Submit, NodeKinds,
    ::testing::Values(
        Kind{.name = "ClosesAfter5OneReaderASubmitter", .judge = submitter_beside_readers, .n = 5,
             .served_percent = 90},
        Kind{.name = "ClosesAfter8OneReaderASubmitter", .judge = submitter_beside_readers, .n = 8,
             .served_percent = 95},
        Kind{.name = "ClosesAfter8EightReadersASubmitter", .judge = submitter_beside_readers, .n = 8, .readers = 8,
             .served_percent = 95},
        Kind{.name = "ClosesAfter8ThirtyTwoReadersASubmitter", .judge = submitter_beside_readers, .n = 8,
             .readers = 32, .served_percent = 95},
        Kind{.name = "ClosesAfter10EightReadersASubmitter", .judge = submitter_beside_readers, .n = 10,
             .readers = 8, .served_percent = 95},
        Kind{.name = "StopsClosingAfter5BeforeASubmission", .judge = rationing_ended, .n = 5},
        Kind{.name = "DropsTheSubmissionAnswer", .judge = lost_answer},
        Kind{.name = "HangsTheUpgradeUnderASubmission", .judge = submission_through_a_hung_upgrade}),
    kind_name);

}  // namespace
}  // namespace vorn::e2e::kinds
