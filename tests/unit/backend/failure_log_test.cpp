#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "backend/failure_log.hpp"
#include "support/captured_log.hpp"

namespace vorn::backend {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;

Error refused(std::string step) {
  return Error(std::move(step), Error("state_queryStorageAt", Error("connect: Connection refused")));
}

// The read of a node that is down, as the link reports it.
Error down(const char* below) {
  return Error("anchor to current block",
               Error("chain_getFinalizedHead",
                     Error("the node at ws://127.0.0.1:9944 is unreachable", Error(below))));
}

// One line per kind of failure and interval, with the whole chain; the
// repeats in between are counted on the next line of their kind, and another
// kind is not held back by the first.
TEST(FailureLog, OneLinePerKindAndIntervalWithTheWholeChain) {
  CapturedLog log;
  FailureLog failures(30s);
  const auto t0 = FailureLog::Clock::time_point{} + 1h;
  failures.report("chain read failed", refused("fetch native agent"), t0);
  failures.report("chain read failed", refused("fetch cell"), t0 + 1s);
  failures.report("chain read failed", refused("fetch native agent"), t0 + 29s);
  failures.report("chain read failed", Error("fetch epoch", Error("JSON-RPC request timed out")), t0 + 2s);
  failures.report("chain submit failed", refused("submit transaction"), t0 + 3s);
  failures.report("chain read failed", refused("fetch native agent"), t0 + 31s);
  failures.report("chain read failed", refused("fetch native agent"), t0 + 32s);
  failures.report("chain read failed", refused("fetch native agent"), t0 + 62s);

  const auto lines = log.lines_with(" WARN vorn_standalone_api::upstream::chain: ");
  ASSERT_EQ(lines.size(), 5u) << log.text();
  const std::string chain = ": state_queryStorageAt: connect: Connection refused";
  EXPECT_TRUE(lines[0].ends_with("chain read failed: fetch native agent" + chain)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("chain read failed: fetch epoch: JSON-RPC request timed out")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("chain submit failed: submit transaction" + chain)) << lines[2];
  EXPECT_TRUE(lines[3].ends_with("chain read failed: fetch native agent" + chain + " held_back=2")) << lines[3];
  EXPECT_TRUE(lines[4].ends_with("chain read failed: fetch native agent" + chain + " held_back=1")) << lines[4];

  // A node going down fails with a reset, then refusals: one run of the node
  // being unreachable, whatever the socket said below it.
  FailureLog outage(30s);
  outage.report("chain read failed", down("websocket handshake: Connection reset by peer"), t0);
  outage.report("chain read failed", down("connect: Connection refused"), t0 + 1s);
  outage.report("chain read failed", down("connect: Connection refused"), t0 + 2s);
  outage.report("chain read failed", down("connect: Connection refused"), t0 + 31s);
  const auto all = log.lines_with(" WARN vorn_standalone_api::upstream::chain: ");
  ASSERT_EQ(all.size(), 7u) << log.text();
  EXPECT_TRUE(all[5].ends_with("is unreachable: websocket handshake: Connection reset by peer")) << all[5];
  EXPECT_TRUE(all[6].ends_with("is unreachable: connect: Connection refused held_back=2")) << all[6];
}

}  // namespace
}  // namespace vorn::backend
