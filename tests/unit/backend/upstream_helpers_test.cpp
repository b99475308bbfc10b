/*
 * Checks three helpers of the upstream backend that need neither a node nor an event loop. One
 * turns a WebSocket URL into its HTTP form, one reads a balance out of a JSON-RPC answer, and one
 * reduces a chain of errors to a single line of text. Each test runs a table of inputs through one
 * helper and prints the input of a row that fails.
 */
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
  // 10^18 still fits the 64-bit literal; in hex it is de0b6b3a7640000, the digits used in the rows
  // below.
  const u128 eth = 1'000'000'000'000'000'000ull;
  struct Case {
    std::string answer;
    std::optional<u128> wei;  // none: the error below
    std::string error;
  };
  // No digits after the prefix means zero, and a repeated prefix is dropped too, so "0x0x10" is
  // 0x10 = 16. A number too large for 128 bits is held at the maximum instead of failing. Signs
  // are refused like any other character that is not a hex digit. A result that is not a string
  // gets the same error as an answer without a result.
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
    // A row with a value must succeed and one without must fail, so the error text is compared
    // only in the second case.
    if (c.wei) {
      ASSERT_TRUE(got) << c.answer << " " << got.error().display();
      EXPECT_TRUE(*got == *c.wei) << c.answer;
    } else {
      ASSERT_FALSE(got) << c.answer;
      EXPECT_EQ(got.error().display(), c.error) << c.answer;
    }
  }
}

// A 502 names the step and the node's word on it: its error answer with the
// method it answered, or why no answer came; what the gateway made of an
// answer (a decode) names the step alone.
TEST(ReadFailureText, KeepsTheNodesCauseBesideTheStep) {
  // Stands at the bottom of several chains below, where its text must come through unchanged.
  const Error unknown("JSON-RPC error 4003: Client error: UnknownBlock: Header was not found in the database: 0xab");
  struct Case {
    Error error;
    std::string text;
  };
  // What is kept depends on the kind of cause. For an error answer from the node, the step and the
  // method stay and a label between them goes: "runtime version" is dropped before
  // state_getRuntimeVersion. When no answer came, the method goes as well, as with
  // chain_getFinalizedHead before the unreachable node. In the genesis hash row everything below
  // the step stays, its inner label included. A decode failure loses its cause, and an error
  // without a cause is its own text.
  const std::vector<Case> cases = {
      {Error("fetch native agent", Error("state_queryStorageAt", unknown)),
       "fetch native agent: state_queryStorageAt: " + unknown.message()},
      {Error("anchor to current block", Error("runtime version", Error("state_getRuntimeVersion", unknown))),
       "anchor to current block: state_getRuntimeVersion: " + unknown.message()},
      {Error("anchor to current block", Error("JSON-RPC error -32000: busy")),
       "anchor to current block: JSON-RPC error -32000: busy"},
      {Error("JSON-RPC error -32000: busy"), "JSON-RPC error -32000: busy"},
      {Error("anchor to current block",
             Error("chain_getFinalizedHead",
                   Error("the node at ws://127.0.0.1:1 is unreachable", Error("connect: Connection refused")))),
       "anchor to current block: the node at ws://127.0.0.1:1 is unreachable: connect: Connection refused"},
      {Error("fetch native cell", Error("state_queryStorageAt",
                                        Error("JSON-RPC connection closed",
                                              Error("the connection answers no request for 10000 ms")))),
       "fetch native cell: JSON-RPC connection closed: the connection answers no request for 10000 ms"},
      {Error("anchor to current block",
             Error("the chain the node serves cannot be told: its genesis hash cannot be asked, and it does not "
                   "hold the finalized block 4 we follow",
                   Error("genesis hash", Error("chain_getBlockHash", Error("JSON-RPC error -32000: busy"))))),
       "anchor to current block: the chain the node serves cannot be told: its genesis hash cannot be asked, and it "
       "does not hold the finalized block 4 we follow: genesis hash: chain_getBlockHash: JSON-RPC error -32000: busy"},
      {Error("decode native agent", Error("3 bytes left over after the value")), "decode native agent"},
      {Error("cell not found at (9,9)"), "cell not found at (9,9)"},
  };
  // The full chain is printed on a failure, so the parts that were left out can be seen.
  for (const Case& c : cases) EXPECT_EQ(backend::read_failure_text(c.error), c.text) << c.error.chain();
}

}  // namespace
}  // namespace vorn
