#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorn::chain
