// The table's rows of nodes that ration their answers: each connection
// closed after n answers, as a rate-limited endpoint does (see
// node_kinds_test.cpp for the table and the other rows of the link).

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "node_kinds.hpp"

namespace vorn::e2e::kinds {
namespace {

// A node that closes each connection after n answers, as a rate-limited
// endpoint does, read by its readers every 100 ms while a block comes every
// 500 ms: most reads are at a block not read yet, so they are served only
// by the node's answers, not by what was kept.
struct Recycled {
  std::vector<Read> reads;
  std::uint64_t connections = 0;
  std::uint64_t blocks = 0;
  std::uint64_t answers = 0;  // the node's, as its request log shows them: n at most per connection
  std::vector<std::string> link_log;  // written meanwhile
  Clock::time_point since, until;
  // The reads answered at a block no older than the head announced a
  // second before they began: served by the node's answers.
  std::size_t fresh = 0;
  std::string seen() const { return listing(reads, since); }
  double per_second(std::uint64_t n) const { return static_cast<double>(n) / (ms_of(until - since) / 1000.0); }
};

Recycled recycled(const Kind& k, Millis length) {
  Rig rig;
  rig.start_gateway();
  EXPECT_TRUE(rig.ok());
  if (!rig.ok()) return {};
  const std::uint64_t opened = rig.opened();
  const std::vector<std::string> before = rig.link_log();
  rig.clear_requests();
  rig.fault(R"({"close_after_answers":)" + std::to_string(k.n) + "}");
  Recycled out;
  const std::uint64_t first = rig.finalized();
  Heads heads(rig, 500ms);
  out.since = Clock::now();
  out.reads = read_during(rig.gw(), k.readers, 100ms, length);
  out.until = Clock::now();
  heads.stop();
  out.blocks = rig.finalized() - first;
  out.connections = rig.opened() - opened;
  std::map<std::uint64_t, std::uint64_t> asked;  // by connection
  for (const json::Value& q : rig.requests()) ++asked[number_in(q, "conn")];
  for (const auto& [conn, n] : asked) out.answers += std::min<std::uint64_t>(n, static_cast<std::uint64_t>(k.n));
  for (const Read& r : out.reads) out.fresh += r.status == 200 && r.block >= heads.newest_by(r.start - 1s);
  for (std::string& line : rig.link_log()) {
    if (std::find(before.begin(), before.end(), line) == before.end()) out.link_log.push_back(std::move(line));
  }
  return out;
}

std::size_t served(const std::vector<Read>& reads) {
  return static_cast<std::size_t>(
      std::count_if(reads.begin(), reads.end(), [](const Read& r) { return r.status == 200; }));
}

// Closes after 5 or more answers: the reads served (at least the row's
// share) at a block no older than the head announced a second before they
// began, so that the node's answers served them; no read held past 3 s,
// and no 502 says the node is unreachable. Its connections are replaced as
// its answers pay for them, never more often than once per 4 answers.
void rate_limited(const Kind& k) {
  const Recycled r = recycled(k, 15s);
  ASSERT_FALSE(r.reads.empty());
  const std::string figures = std::to_string(r.fresh) + " of " + std::to_string(r.reads.size()) + " served fresh (" +
                              std::to_string(served(r.reads)) + " answered 200); " + std::to_string(r.connections) +
                              " connections (" +
                              std::to_string(r.per_second(r.connections)) + " a second) over " +
                              std::to_string(r.blocks) + " blocks";
  ::testing::Test::RecordProperty("figures", figures);
  EXPECT_GE(r.fresh * 100, r.reads.size() * static_cast<std::size_t>(k.served_percent)) << figures << "\n" << r.seen();
  for (const Read& read : r.reads) {
    EXPECT_LE(read.took_ms(), 3000) << r.seen();
    EXPECT_EQ(read.body.find("unreachable"), std::string::npos) << read.body;
  }
  const auto ran = ms_of(r.until - r.since) / 1000;
  EXPECT_LE(r.connections, r.answers / 4 + static_cast<std::uint64_t>(ran) + 3) << figures;
}

// Closes after 1 to 4 answers: every read answered within 3 s, and one
// that fails names the closing; about one connection a second at most, and
// a log line a minute.
void closing_soon(const Kind& k) {
  constexpr Millis kLength = 15s;
  const Recycled r = recycled(k, kLength);
  ASSERT_FALSE(r.reads.empty());
  for (const Read& read : r.reads) {
    EXPECT_LE(read.took_ms(), 3000) << r.seen();
    if (read.status != 200) {
      EXPECT_EQ(read.status, 502) << read.body;
      EXPECT_NE(message_of(read.body).find("closed"), std::string::npos) << read.body;
    }
  }
  const auto ran = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - r.since).count();
  ::testing::Test::RecordProperty("figures", std::to_string(served(r.reads)) + " of " + std::to_string(r.reads.size()) +
                                                 " served; " + std::to_string(r.connections) + " connections in " +
                                                 std::to_string(ran) + " s");
  // One a second, beside a burst of two by the clock, two that the
  // connection open when the node began closing paid for with its answers,
  // and one per five answers those gave on a busy machine.
  EXPECT_LE(r.connections, static_cast<std::uint64_t>(ran) + 7) << "in " << ran << " s";
  std::string logged;
  for (const std::string& line : r.link_log) logged += line + "\n";
  EXPECT_LE(r.link_log.size(), 1u) << logged;
}

INSTANTIATE_TEST_SUITE_P(
    Rationed, NodeKinds,
    ::testing::Values(
        Kind{.name = "ClosesAfter5OneReader", .judge = rate_limited, .n = 5, .served_percent = 90},
        Kind{.name = "ClosesAfter5EightReaders", .judge = rate_limited, .n = 5, .readers = 8, .served_percent = 90},
        Kind{.name = "ClosesAfter5ThirtyTwoReaders", .judge = rate_limited, .n = 5, .readers = 32, .served_percent = 90},
        Kind{.name = "ClosesAfter6OneReader", .judge = rate_limited, .n = 6, .served_percent = 90},
        Kind{.name = "ClosesAfter6EightReaders", .judge = rate_limited, .n = 6, .readers = 8, .served_percent = 90},
        Kind{.name = "ClosesAfter7OneReader", .judge = rate_limited, .n = 7, .served_percent = 90},
        Kind{.name = "ClosesAfter7EightReaders", .judge = rate_limited, .n = 7, .readers = 8, .served_percent = 90},
        Kind{.name = "ClosesAfter8OneReader", .judge = rate_limited, .n = 8, .served_percent = 95},
        Kind{.name = "ClosesAfter8EightReaders", .judge = rate_limited, .n = 8, .readers = 8, .served_percent = 95},
        Kind{.name = "ClosesAfter8ThirtyTwoReaders", .judge = rate_limited, .n = 8, .readers = 32, .served_percent = 95},
        Kind{.name = "ClosesAfter9OneReader", .judge = rate_limited, .n = 9, .served_percent = 95},
        Kind{.name = "ClosesAfter9EightReaders", .judge = rate_limited, .n = 9, .readers = 8, .served_percent = 95},
        Kind{.name = "ClosesAfter10OneReader", .judge = rate_limited, .n = 10},
        Kind{.name = "ClosesAfter10EightReaders", .judge = rate_limited, .n = 10, .readers = 8, .served_percent = 95},
        Kind{.name = "ClosesAfter10ThirtyTwoReaders", .judge = rate_limited, .n = 10, .readers = 32, .served_percent = 95},
        Kind{.name = "ClosesAfter20", .judge = rate_limited, .n = 20, .readers = 4},
        Kind{.name = "ClosesAfter40", .judge = rate_limited, .n = 40, .readers = 4},
        Kind{.name = "ClosesAfter100", .judge = rate_limited, .n = 100, .readers = 4},
        Kind{.name = "AnswersOnce", .judge = closing_soon, .n = 1, .readers = 4},
        Kind{.name = "ClosesAfter2", .judge = closing_soon, .n = 2, .readers = 4},
        Kind{.name = "ClosesAfter3", .judge = closing_soon, .n = 3, .readers = 4},
        Kind{.name = "ClosesAfter4", .judge = closing_soon, .n = 4, .readers = 4}),
    kind_name);

}  // namespace
}  // namespace vorn::e2e::kinds
