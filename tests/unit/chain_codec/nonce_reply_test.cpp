#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/io_context.hpp>

#include "chain/submission.hpp"
#include "support/scale_test_util.hpp"

namespace vorn::chain {
namespace {

TEST(NonceReply, IsReadByItsLengthLittleEndian) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"05000000", 5},
      {"0500", 5},
      {"0102030405060708", 0x0807060504030201ull},
      {"ffffffff", 0xffffffffull},
      {"050000", std::nullopt},
      {"", std::nullopt},
      {"0500000000", std::nullopt},
  };
  for (const auto& [reply, nonce] : cases) {
    SCOPED_TRACE(reply);
    EXPECT_EQ(decode_nonce_reply(test::unhex(reply)), nonce);
  }
}

// What the sequence adds to the node's word: the nonce after the one just
// handed over and after the last that landed, each only on the connection
// it was learnt on; a lost nonce and one in doubt give way to the node.
TEST(NonceSequence, AddsWhatTheNodeMayNotShowYetOnTheSameConnectionOnly) {
  boost::asio::io_context io;
  struct Case {
    const char* name;
    std::function<void(NonceSequence&)> history;
    std::uint64_t node, connection, next;
  };
  const Case cases[] = {
      {"nothing learnt", [](NonceSequence&) {}, 4, 0, 4},
      {"handed over, pool not shown yet", [](NonceSequence& n) { n.handed_over(4, 0); }, 4, 0, 5},
      {"the node is ahead", [](NonceSequence& n) { n.handed_over(4, 0); }, 9, 0, 9},
      {"handed over on another connection", [](NonceSequence& n) { n.handed_over(4, 0); }, 2, 1, 2},
      {"lost gives it back", [](NonceSequence& n) { n.handed_over(4, 0); n.lost(4); }, 4, 0, 4},
      {"lost behind a later one keeps the later",
       [](NonceSequence& n) { n.handed_over(4, 0); n.handed_over(5, 0); n.lost(4); }, 4, 0, 6},
      {"in doubt leaves it to the node", [](NonceSequence& n) { n.handed_over(4, 0); n.in_doubt(); }, 4, 0, 4},
      {"never at or below a landed one", [](NonceSequence& n) { n.landed(6, 0); n.in_doubt(); }, 3, 0, 7},
      {"a landed one of another connection", [](NonceSequence& n) { n.landed(6, 0); }, 0, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NonceSequence n(io.get_executor());
    c.history(n);
    EXPECT_EQ(n.next(c.node, c.connection), c.next);
  }
}

// A node nonce asked before the lock stands in for one asked under it only
// while the sequence learnt nothing since and the connection is the one it
// was asked on; reading ahead itself leaves the sequence as it was.
TEST(NonceSequence, ANonceReadAheadHoldsOnlyWhileNothingWasLearntSince) {
  boost::asio::io_context io;
  struct Case {
    const char* name;
    std::function<void(NonceSequence&)> since;
    std::uint64_t connection_now;
    bool holds;
  };
  const Case cases[] = {
      {"nothing learnt", [](NonceSequence&) {}, 3, true},
      {"another connection", [](NonceSequence&) {}, 4, false},
      {"a hand-over", [](NonceSequence& n) { n.handed_over(4, 3); }, 3, false},
      {"a loss", [](NonceSequence& n) { n.lost(4); }, 3, false},
      {"a transaction in doubt", [](NonceSequence& n) { n.in_doubt(); }, 3, false},
      {"a landing", [](NonceSequence& n) { n.landed(4, 3); }, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NonceSequence n(io.get_executor());
    n.handed_over(2, 3);
    const std::uint64_t asked_at = n.changes();
    c.since(n);
    EXPECT_EQ(NonceReadAhead::holds(asked_at, 3, n, c.connection_now), c.holds);
  }
}

}  // namespace
}  // namespace vorn::chain
