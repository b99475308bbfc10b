#include "chain/chain_pace.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vorn::chain {
namespace {

using namespace std::chrono_literals;
using Millis = ChainPace::Millis;

// Announcements at these offsets from a start, for each case.
TEST(ChainPace, TheQuietFollowsTheChainsOwnIntervalBurstsIncluded) {
  struct Case {
    const char* name;
    std::vector<Millis> at;
    Millis quiet;
    Millis floor = 5s;
  };
  auto every = [](Millis step, int n, std::vector<Millis> burst = {0ms}) {
    std::vector<Millis> out;
    for (int i = 0; i < n; ++i)
      for (Millis b : burst) out.push_back(step * i + b);
    return out;
  };
  std::vector<Millis> paused = every(6s, 6);
  const Millis resumed = paused.back() + 60s;
  for (Millis t : every(6s, 4)) paused.push_back(resumed + t);
  std::vector<Millis> uneven;
  for (int i = 0; i < 8; ++i) {
    const Millis start = uneven.empty() ? 0ms : uneven.back() + (i % 2 ? 12s : 18s) - 200ms;
    for (Millis b : {0ms, 100ms, 200ms}) uneven.push_back(start + b);
  }
  const Case cases[] = {
      {"nothing yet", {}, 5s},
      {"one interval", {0ms, 6s}, 5s},
      {"a block every 6 s", every(6s, 6), 12s},
      {"a block a second", every(1s, 20), 5s},
      {"3 blocks every 18 s", every(18s, 5, {0ms, 50ms, 120ms}), 36s},
      {"blocks 400 ms apart are one burst", every(6s, 6, {0ms, 400ms}), 12s},
      {"one long pause among 6 s blocks", paused, 12s},
      {"a block every 50 s, capped", every(50s, 4), 60s},
      {"a floor above the cap", every(6s, 6), 1h, 1h},
  };
  for (const Case& c : cases) {
    ChainPace pace(c.floor);
    const auto start = ChainPace::Clock::time_point{} + 1h;
    for (Millis t : c.at) pace.announced(start + t);
    EXPECT_EQ(pace.quiet(), c.quiet) << c.name;
  }
  // 2 or 3 blocks every 12 or 18 s: longer than the longest gap, within
  // twice the usual one.
  ChainPace pace;
  for (Millis t : uneven) pace.announced(ChainPace::Clock::time_point{} + t);
  EXPECT_GT(pace.quiet(), 18s);
  EXPECT_LE(pace.quiet(), 36s);
}

// The node asked after a quiet had nothing newer: each such answer doubles
// the next quiet, up to the cap, until the stream announces a block.
TEST(ChainPace, EachUnchangedAnswerDoublesTheNextQuietUntilABlock) {
  const auto start = ChainPace::Clock::time_point{} + 1h;
  ChainPace unknown;
  std::vector<Millis> quiets;
  for (int i = 0; i < 6; ++i) {
    unknown.unchanged();
    quiets.push_back(unknown.quiet());
  }
  EXPECT_EQ(quiets, (std::vector<Millis>{10s, 20s, 40s, 60s, 60s, 60s}));
  unknown.announced(start);
  EXPECT_EQ(unknown.quiet(), 5s);

  ChainPace six;
  for (int i = 0; i < 6; ++i) six.announced(start + i * 6s);
  six.unchanged();
  EXPECT_EQ(six.quiet(), 24s);
  six.announced(start + 36s + 24s);
  EXPECT_EQ(six.quiet(), 12s);

  ChainPace high(1h);
  high.unchanged();
  EXPECT_EQ(high.quiet(), 1h);
}

}  // namespace
}  // namespace vorn::chain
