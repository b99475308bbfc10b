#include <gtest/gtest.h>

#include <functional>

#include <boost/asio/io_context.hpp>

#include "chain/nonce_sequence.hpp"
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

// An era is born on the node's best chain only when finality lags by more
// than the few blocks a standard client allows, and only where the best chain
// runs the runtime the transaction is built for.
TEST(EraBirth, MovesToTheBestBlocksParentOnlyWhenFinalityLagsUnderTheSameRuntime) {
  const std::string anchored = "0x" + std::string(64, 'a');
  const std::string parent = "0x" + std::string(64, 'b');
  AnchoredView view;
  view.block = BlockRef{anchored, 10};
  view.spec_version = 100;
  view.transaction_version = 1;
  const auto best_at = [&](std::uint64_t best, std::optional<RuntimeVersion> version) {
    return std::optional<BestChain>(BestChain{best, BlockRef{parent, best - 1}, std::move(version)});
  };
  const RuntimeVersion same{"fake-game", 100, 1};
  struct Case {
    const char* name;
    std::optional<BestChain> best;
    BlockRef birth;
  };
  const Case cases[] = {
      {"best unknown", std::nullopt, view.block},
      {"best behind the anchor", best_at(8, same), view.block},
      {"lag of 5", best_at(15, same), view.block},
      {"lag of 6", best_at(16, same), BlockRef{parent, 15}},
      {"lag of 40", best_at(50, same), BlockRef{parent, 49}},
      {"lag, runtime unknown", best_at(50, std::nullopt), view.block},
      {"lag, another spec version", best_at(50, RuntimeVersion{"fake-game", 101, 1}), view.block},
      {"lag, another transaction version", best_at(50, RuntimeVersion{"fake-game", 100, 2}), view.block},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(era_birth(view, c.best), c.birth);
  }
}

// A node checks a transaction for the block after its best: an era of 32
// born at 10 serves blocks 10 to 41.
TEST(EraBirth, AnEraIsDeadOnceTheNextBlockIsPastIt) {
  EXPECT_FALSE(era_dead_at(10, 10));
  EXPECT_FALSE(era_dead_at(10, 40));
  EXPECT_TRUE(era_dead_at(10, 41));
  EXPECT_TRUE(era_dead_at(10, 500));
}

TEST(EraBirth, ARefusalMayMeanADeadEraOnlyByTheNodesTwoTexts) {
  const std::pair<const char*, bool> cases[] = {
      {"author_submitAndWatchExtrinsic: JSON-RPC error 1010: Invalid Transaction (Transaction has a bad signature)",
       true},
      {"author_submitAndWatchExtrinsic: JSON-RPC error 1010: Invalid Transaction (Transaction has an ancient birth "
       "block)",
       true},
      {"author_submitAndWatchExtrinsic: JSON-RPC error 1010: Invalid Transaction (Transaction is outdated)", false},
      {"author_submitAndWatchExtrinsic: JSON-RPC error 1010: Invalid Transaction (Transaction is temporarily banned)",
       false},
  };
  for (const auto& [text, era] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(era_refusal(text), era);
  }
}

}  // namespace
}  // namespace vorn::chain
