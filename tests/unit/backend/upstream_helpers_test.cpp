#include <gtest/gtest.h>

#include "backend/upstream_backend.hpp"
#include "platform/json/reader.hpp"

namespace vorn {
namespace {

TEST(WsUrlToHttp, ReplacesOnlyALeadingLowerCaseScheme) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:9944", "http://127.0.0.1:9944"},
      {"  wss://node.example/ws?a=ws://x \t", "https://node.example/ws?a=ws://x"},
      {"ws://", "http://"},
      {"WS://127.0.0.1:9944", std::nullopt},
      {"https://node.example", std::nullopt},
      {"ws:/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(backend::ws_url_to_http(c.in), c.out) << c.in;
}

TEST(GasBalance, ReadsTheHexResultAsANumberOfWei) {
  using u128 = json::u128;
  const u128 max = ~u128{0};
  const u128 eth = 1'000'000'000'000'000'000ull;
  struct Case {
    std::string answer;
    std::optional<u128> wei;  // none: the error below
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"result":"0x"})", 0, ""},
      {R"({"result":"0x0"})", 0, ""},
      {R"({"result":"0xde0b6b3a7640000"})", eth, ""},
      {R"({"result":"0xDE0B6B3A7640000"})", eth, ""},
      {R"({"result":"0x0x10"})", 16, ""},
      // Leading zeros do not make a small balance large.
      {R"({"result":"0x0000000000000000000000000000000000000000000000000de0b6b3a7640000"})", eth, ""},
      {R"({"result":"0xffffffffffffffffffffffffffffffff"})", max, ""},
      {R"({"result":"0x100000000000000000000000000000000"})", max, ""},
      {R"({"result":"0xg1"})", std::nullopt, "chain read failed: parse balance failed: invalid digit found in string"},
      {R"({"result":"0x-1"})", std::nullopt, "chain read failed: parse balance failed: invalid digit found in string"},
      {R"({"result":"0x+"})", std::nullopt, "chain read failed: parse balance failed: invalid digit found in string"},
      {R"({"result":5})", std::nullopt, "chain read failed: eth_getBalance missing result"},
      {R"({"error":{"code":-32000,"message":"x"}})", std::nullopt, "chain read failed: eth_getBalance missing result"},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.answer);
    ASSERT_TRUE(v) << c.answer;
    auto got = backend::parse_gas_balance(*v);
    if (c.wei) {
      ASSERT_TRUE(got) << c.answer << " " << got.error().display();
      EXPECT_TRUE(*got == *c.wei) << c.answer;
    } else {
      ASSERT_FALSE(got) << c.answer;
      EXPECT_EQ(got.error().display(), c.error) << c.answer;
    }
  }
}

}  // namespace
}  // namespace vorn
