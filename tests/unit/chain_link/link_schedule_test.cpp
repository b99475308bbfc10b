// The link's pace of attempts, on a simulated clock: about one a second
// while connections give four answers or fewer, one per five answers
// beyond, and the pauses after failed attempts.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "chain/link_schedule.hpp"

namespace vorn::chain {
namespace {

using namespace std::chrono_literals;
using Clock = LinkSchedule::Clock;

struct Ran {
  std::uint64_t attempts = 0;
  std::uint64_t answers = 0;
};

// A node that ends every connection `life` after it opens, once it has
// given `answers`; each next connection made as soon as the schedule allows,
// for `length`.
Ran run(std::uint64_t answers, Clock::duration life, Clock::duration length) {
  LinkSchedule schedule;
  const auto start = Clock::now();
  Ran out;
  for (auto t = start; t < start + length;) {
    schedule.spend(t);
    ++out.attempts;
    t += life;
    out.answers += answers;
    t = std::max(t, schedule.served(answers, t));
  }
  return out;
}

TEST(LinkSchedule, NewConnectionsFollowTheAnswersTheLastOnesGave) {
  struct Case {
    std::uint64_t answers;
    std::uint64_t at_least, at_most;  // attempts in 20 s of connections living 5 ms each
  };
  // Up to four answers: about one a second (the burst of two on top). From
  // five on: as often as the connections end.
  const Case cases[] = {{0, 20, 23},       {1, 20, 23},       {2, 20, 23},       {3, 20, 23},        {4, 20, 23},
                        {5, 3'999, 4'001}, {6, 3'999, 4'001}, {8, 3'999, 4'001}, {100, 3'999, 4'001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.answers) + " answers a connection");
    const Ran r = run(c.answers, 5ms, 20s);
    EXPECT_GE(r.attempts, c.at_least);
    EXPECT_LE(r.attempts, c.at_most);
    // Never more often than once per four answers, beyond the clock's pace.
    EXPECT_LE(r.attempts, r.answers / 4 + 23);
  }
}

// Served share has no threshold: the connections a node gets grow with the
// answers it gives per connection, never falling as they grow.
TEST(LinkSchedule, MoreAnswersNeverBuyFewerConnections) {
  std::uint64_t last = 0;
  for (std::uint64_t answers = 0; answers <= 12; ++answers) {
    const Ran r = run(answers, 100ms, 20s);
    EXPECT_GE(r.attempts, last) << answers << " answers";
    last = r.attempts;
  }
}

TEST(LinkSchedule, FailedAttemptsPauseLongerUpToTheCap) {
  LinkSchedule schedule;
  auto t = Clock::now() + 10s;  // the budget full
  const std::chrono::milliseconds expected[] = {250ms, 500ms, 1000ms, 2000ms, 2000ms};
  for (const auto pause : expected) {
    schedule.spend(t);
    const auto next = schedule.failed(t);
    EXPECT_EQ(schedule.pause(), pause);
    EXPECT_GE(next - t, pause);
    EXPECT_EQ(schedule.at_cap(), pause == LinkSchedule::kMaxPause);
    t = next + 2s;
  }
  // A connection that served starts the pauses over.
  schedule.spend(t);
  schedule.served(1, t);
  EXPECT_EQ(schedule.failed(t) - t, 250ms);
}

}  // namespace
}  // namespace vorn::chain
