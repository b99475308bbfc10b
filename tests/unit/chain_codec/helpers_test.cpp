/*
 * Checks the small rules applied to outside input and action lists: which texts count as an agent
 * id, which Ethereum RPC names pass, and how action names are merged and shuffled. The shuffling
 * tests run on real random draws, with enough repetitions that a chance failure is negligible.
 */
#include "chain/helpers.hpp"

#include <gtest/gtest.h>

#include <set>

namespace vorn::chain {
namespace {

TEST(ParseAgentId, AcceptsDigitsWithOptionalPlusAndUnicodeSpace) {
  struct Case {
    const char* text;
    std::uint64_t value;
  };
  // The largest u64 is still accepted. The literal with the no-break space is split before the 5
  // because a hex escape would otherwise take that digit in.
  const Case ok[] = {
      {" 42 ", 42}, {"+7", 7}, {"007", 7}, {"0", 0}, {"18446744073709551615", 18446744073709551615ull},
      {"\xC2\xA0" "5\xE3\x80\x80", 5},  // NBSP and ideographic space
      {"\t9\n", 9},
  };
  for (const auto& c : ok) {
    auto v = parse_agent_id(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // The first entry is one past the largest u64 and the last is a digit outside ASCII. The error
  // quotes the input untrimmed, so blanks stay visible.
  const char* bad[] = {"18446744073709551616", "-1", "+", "", "4 2", "0x10", "  ", "++1", "\xD9\xA3"};
  for (const char* b : bad) {
    auto v = parse_agent_id(b);
    ASSERT_FALSE(v) << b;
    EXPECT_EQ(v.error().kind, ChainError::Kind::ReadFailed);
    EXPECT_EQ(v.error().text, std::string("agent_id must be u64, got `") + b + "`");
  }
}

TEST(EthMethods, OnlyTheElevenNamesPass) {
  EXPECT_TRUE(is_allowed_eth_method("eth_call"));
  EXPECT_TRUE(is_allowed_eth_method("eth_getTransactionReceipt"));
  EXPECT_TRUE(is_allowed_eth_method("eth_sendRawTransaction"));
  // Names are compared exactly: upper case or a trailing space is enough for refusal.
  for (const char* m : {"ETH_CALL", "eth_call ", "eth_sign", "eth_accounts", "eth_sendTransaction", ""}) {
    EXPECT_FALSE(is_allowed_eth_method(m)) << m;
  }
}

TEST(ActionLists, PushUniqueKeepsFirstOrderAndCase) {
  std::vector<std::string> list = {"move", "build"};
  push_unique_action(list, "build");
  EXPECT_EQ(list, (std::vector<std::string>{"move", "build"}));
  push_unique_action(list, "Build");
  EXPECT_EQ(list, (std::vector<std::string>{"move", "build", "Build"}));
}

TEST(ActionLists, MoveComesFirstAndEveryOrderOccurs) {
  EXPECT_TRUE(move_action_first({}).empty());
  EXPECT_EQ(move_action_first({"scout"}), (std::vector<std::string>{"scout"}));
  std::set<std::vector<std::string>> seen;
  // With "move" fixed in front, three names remain and 3! = 6 orders are possible; 400 draws make
  // missing one practically impossible.
  for (int i = 0; i < 400; ++i) {
    auto out = move_action_first({"harvest", "move", "scout", "heal"});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], "move");
    seen.insert(out);
  }
  EXPECT_EQ(seen.size(), 6u);  // 3! orders after "move"
  std::set<std::vector<std::string>> perms;
  for (int i = 0; i < 200; ++i) perms.insert(move_action_first({"a", "b", "c"}));
  EXPECT_EQ(perms.size(), 6u);
}

// The bound is inclusive, so 2 yields 0, 1 or 2 and fits the three counters. The standard
// deviation of a count is about 82, which puts the tolerance of 600 at over seven deviations.
TEST(ActionLists, DrawsAreUnbiased) {
  int counts[3] = {0, 0, 0};
  for (int i = 0; i < 30000; ++i) ++counts[thread_random_upto(2)];
  for (int c : counts) EXPECT_NEAR(c, 10000, 600);
}

}  // namespace
}  // namespace vorn::chain
