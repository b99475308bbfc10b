/*
 * Checks the bounded store of recent chain messages: block events go in through
 * append_block_messages, are decoded or skipped, and come out through read_recent_messages. Each
 * append and read may name a chain generation, a number that separates messages of one chain from
 * those of the next when the node changes chains. LeftChains works beside the window: its turn()
 * sets aside what the window held of the chain being left and can bring back an earlier one. The
 * later tests depend on the order of turns and appends.
 */
#include <gtest/gtest.h>

#include "chain/message_watcher.hpp"
#include "support/captured_log.hpp"

namespace vorn {
namespace {

using chain::BlockEvent;
using scale::Value;

// The fields are sender, position and content, in the order the decoder expects them.
BlockEvent broadcast(std::vector<Value> fields) { return {"Message", "BroadcastMessage", std::move(fields)}; }
Value pos(Value x, Value y) { return Value::unnamed({std::move(x), std::move(y)}); }

TEST(MessageWindow, ReadsTheNewestEntriesOldestFirst) {
  chain::MessageWindow window(256);
  EXPECT_TRUE(chain::read_recent_messages(window, 0)->empty());
  EXPECT_TRUE(chain::read_recent_messages(window, 10)->empty());
  std::vector<BlockEvent> events;
  for (int i = 1; i <= 3; ++i) events.push_back(broadcast({Value::uint(i), pos(Value::uint(1), Value::uint(2)), Value::bytes("m")}));
  ASSERT_TRUE(chain::append_block_messages(window, 5, events));
  auto senders = [&](std::size_t limit) {
    std::vector<std::uint64_t> out;
    auto read = chain::read_recent_messages(window, limit);
    for (const auto& m : *read) out.push_back(m.sender);
    return out;
  };
  // A limit of 0 is treated as 1, so the newest message is still returned. A limit above the
  // number held returns them all.
  EXPECT_EQ(senders(0), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(senders(1), (std::vector<std::uint64_t>{3}));
  EXPECT_EQ(senders(2), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(senders(100), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(MessageWindow, EventsOfTheWrongShapeAreSkippedWithAWarning) {
  testing::CapturedLog log;
  chain::MessageWindow window(256);
  // The largest u32 is accepted as a coordinate and read as a signed 32-bit value, giving -1
  // below. A value already negative, or one of 2^32, is refused.
  const Value ok_pos = pos(Value::uint(4294967295u), Value::uint(0));
  std::vector<BlockEvent> events = {
      broadcast({Value::uint(1), ok_pos}),                                                     // two fields
      broadcast({Value::sint(-1), ok_pos, Value::bytes("x")}),                                 // negative sender
      broadcast({Value::uint(1), pos(Value::sint(-1), Value::uint(0)), Value::bytes("x")}),    // negative x
      broadcast({Value::uint(1), pos(Value::uint(1ull << 32), Value::uint(0)), Value::bytes("x")}),  // x too wide
      {"Message", "DirectedMessage", {Value::uint(1), ok_pos, Value::bytes("x")}},             // three fields
      {"Message", "Other", {}},
      {"System", "BroadcastMessage", {Value::uint(9), ok_pos, Value::bytes("x")}},
      broadcast({Value::uint(~0ull), ok_pos, Value::bytes("kept")}),
      {"Message", "DirectedMessage", {Value::sint(2), Value::uint(3), ok_pos, Value::string("also kept")}},
  };
  // Bad events do not fail the append. Of the nine, four broadcasts and one directed message are
  // skipped with a warning, two are ignored silently because their pallet or event name is not one
  // the window takes, and two are kept.
  ASSERT_TRUE(chain::append_block_messages(window, 9, events));
  auto kept = *chain::read_recent_messages(window, 10);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].content, "kept");
  EXPECT_EQ(kept[0].position, (model::Position{-1, 0}));
  EXPECT_EQ(chain::to_world_message(kept[0]).from_agent_id, "18446744073709551615");
  EXPECT_EQ(kept[1].recipient, std::optional<std::uint64_t>(3));
  EXPECT_EQ(log.lines_with("message watcher skipped an event of block 9: decode broadcast event fields").size(), 4u);
  EXPECT_EQ(log.lines_with("message watcher skipped an event of block 9: decode directed event fields").size(), 1u);
}

TEST(MessageWindow, AHolderThatThrowsPoisonsItForGood) {
  chain::MessageWindow window(4);
  // The exception reaches the caller, but the window stays unusable afterwards: both reading and
  // appending report the poisoned lock, even an append with no events.
  EXPECT_THROW(window.with_held([](auto&) -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  auto read = chain::read_recent_messages(window, 1);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "message_window poisoned: poisoned lock: another task failed inside");
  EXPECT_FALSE(chain::append_block_messages(window, 1, {}));
}

// What a reader of the chain generation `chain` gets; any chain's without.
std::vector<std::string> contents(chain::MessageWindow& window, std::optional<std::uint64_t> chain = std::nullopt) {
  // Each entry is the block number followed by the text, so "5a5" is message a5 of block 5. The
  // limit of 1000 is above every window size used here.
  std::vector<std::string> out;
  auto read = chain::read_recent_messages(window, 1000, chain);
  for (const auto& m : *read) out.push_back(std::to_string(m.block) + m.content);
  return out;
}

BlockEvent said(const std::string& text) {
  return broadcast({Value::uint(8), pos(Value::uint(3), Value::uint(4)), Value::bytes(text)});
}

chain::BlockRef ref(std::string hash, std::uint64_t number) { return {std::move(hash), number}; }

// A chain come back to gets back what the window held of it, and only that;
// the one left for it is kept in turn.
TEST(MessageWindow, AChainComeBackToGetsBackWhatTheWindowHeldOfIt) {
  using List = std::vector<std::string>;
  chain::MessageWindow window(3);
  chain::LeftChains left;
  // The window holds three messages, so after blocks 4 to 7 the one of block 4 has been pushed
  // out.
  for (std::uint64_t n = 4; n <= 7; ++n) ASSERT_TRUE(chain::append_block_messages(window, n, {said("a" + std::to_string(n))}));

  // To a chain never seen: the window is replaced by its first block taken;
  // until then, a reader of that chain gets nothing.
  auto turned = left.turn(window, ref("0xa7", 7), std::nullopt, 1);
  ASSERT_TRUE(turned);
  EXPECT_EQ(*turned, std::nullopt);
  EXPECT_EQ(contents(window), (List{"5a5", "6a6", "7a7"}));
  EXPECT_EQ(contents(window, 1), List{});
  // Block 3 is lower than those held, yet it replaces them, because the generation decides and not
  // the block number.
  ASSERT_TRUE(chain::append_block_messages(window, 3, {said("b3")}, 1));
  EXPECT_EQ(contents(window), (List{"3b3"}));
  EXPECT_EQ(contents(window, 1), (List{"3b3"}));
  EXPECT_EQ(contents(window, 0), List{});

  // To a chain left before, another one left between.
  ASSERT_TRUE(left.turn(window, ref("0xb3", 3), std::nullopt, 2));
  ASSERT_TRUE(chain::append_block_messages(window, 9, {said("c9")}, 2));
  EXPECT_EQ(left.lasts(), (std::vector{ref("0xb3", 3), ref("0xa7", 7)}));
  // Index 1 refers to the list as it stood before this turn, newest first: 0xb3, then 0xa7. The
  // chain brought back leaves the list, and the one just left goes to the front.
  turned = left.turn(window, ref("0xc9", 9), 1, 3);
  ASSERT_TRUE(turned);
  EXPECT_EQ(*turned, ref("0xa7", 7));
  EXPECT_EQ(contents(window, 3), (List{"5a5", "6a6", "7a7"}));
  EXPECT_EQ(left.lasts(), (std::vector{ref("0xc9", 9), ref("0xb3", 3)}));
  // Going on from there, bounded as before.
  ASSERT_TRUE(chain::append_block_messages(window, 8, {said("a8")}, 3));
  EXPECT_EQ(contents(window, 3), (List{"6a6", "7a7", "8a8"}));

  // And to the one just left, with nothing taken of this one.
  turned = left.turn(window, std::nullopt, 0, 4);
  ASSERT_TRUE(turned);
  EXPECT_EQ(*turned, ref("0xc9", 9));
  EXPECT_EQ(contents(window, 4), (List{"9c9"}));
  EXPECT_EQ(left.lasts(), (std::vector{ref("0xb3", 3)}));
}

// However often the node turns, only the most recently left chains are kept.
TEST(MessageWindow, OnlyTheChainsLeftLastAreKept) {
  // Three turns more than can be kept, so the chains of turns 1 to 3 must have been dropped.
  constexpr std::uint64_t kTurns = chain::LeftChains::kKept + 3;
  chain::MessageWindow window(256);
  chain::LeftChains left;
  std::vector<chain::BlockRef> want;
  for (std::uint64_t i = 1; i <= kTurns; ++i) {
    ASSERT_TRUE(chain::append_block_messages(window, i, {said("m")}, i));
    ASSERT_TRUE(left.turn(window, ref("0x" + std::to_string(i), i), std::nullopt, i + 1));
    want.insert(want.begin(), ref("0x" + std::to_string(i), i));
  }
  want.resize(chain::LeftChains::kKept);
  EXPECT_EQ(left.lasts(), want);
  // The last index is the oldest chain still kept, turn kTurns - kKept + 1 = 4. Bringing it back
  // shows that its messages were kept along with its block reference.
  ASSERT_TRUE(left.turn(window, std::nullopt, chain::LeftChains::kKept - 1, kTurns + 2));
  EXPECT_EQ(contents(window), (std::vector<std::string>{std::to_string(kTurns - chain::LeftChains::kKept + 1) + "m"}));
}

}  // namespace
}  // namespace vorn
