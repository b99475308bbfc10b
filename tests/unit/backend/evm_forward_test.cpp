/*
 * Runs forward_evm_json_rpc against a local server with canned answers and checks three outcomes:
 * requests refused before anything is sent, an answer handed back as JSON, and failures turned
 * into an error text.
 */
#include <gtest/gtest.h>

#include "backend/evm_forward.hpp"
#include "platform/json/reader.hpp"
#include "support/canned_http_server.hpp"

using namespace vorn;
using vorn::testing::CannedHttpServer;
using vorn::testing::http_response;

namespace {
json::Value body(const char* text) { return *json::parse(text); }
}  // namespace

TEST(EvmForward, RefusalsBeforeAnyRequest) {
  struct Case {
    // Absent means that no endpoint is configured. That row's body, 7, is not an object either, so
    // the expected text shows that the endpoint is checked first.
    std::optional<std::string> endpoint;
    const char* body;
    const char* display;
  } cases[] = {
      {std::nullopt, "7",
       "EVM JSON-RPC unavailable: EVM JSON-RPC: set SUBSTRATE_WS_URL to ws:// or wss:// so HTTP can be derived for eth_* forwarding"},
      {"http://127.0.0.1:1/", R"([{"method":"eth_call"}])", "chain read failed: JSON-RPC body must be a single JSON object"},
      {"http://127.0.0.1:1/", R"({"id":1})", "chain read failed: missing JSON-RPC `method` field"},
      {"http://127.0.0.1:1/", R"({"method":" eth_call"})", "EVM JSON-RPC method not allowed:  eth_call"},
  };
  for (const auto& c : cases) {
    auto got = backend::forward_evm_json_rpc(c.endpoint, body(c.body));
    ASSERT_FALSE(got) << c.body;
    // A request that was really sent to port 1 would give a transport error, so these texts also
    // prove that nothing went out. The method is matched untrimmed: " eth_call" is refused.
    EXPECT_EQ(got.error().display(), c.display);
  }
}

TEST(EvmForward, RelaysTheNodeAnswer) {
  CannedHttpServer node(http_response(200, "OK", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"x"}})"));
  auto got = backend::forward_evm_json_rpc(node.url(), body(R"({"method":"eth_chainId","id":1,"params":[]})"));
  ASSERT_TRUE(got) << got.error().display();
  // An error object inside the node's answer still counts as a successful forward. Keys come out
  // sorted, here and in the request body below.
  EXPECT_EQ(json::to_compact(*got), R"({"error":{"code":-32000,"message":"x"},"id":1,"jsonrpc":"2.0"})");
  std::string req = node.last_request();
  EXPECT_TRUE(req.starts_with("POST / HTTP/1.1\r\n")) << req;
  EXPECT_NE(req.find("\r\n\r\n{\"id\":1,\"method\":\"eth_chainId\",\"params\":[]}"), std::string::npos) << req;
}

TEST(EvmForward, NodeFailures) {
  {
    CannedHttpServer node(http_response(404, "Not Found", "<html>nope</html>"));
    auto got = backend::forward_evm_json_rpc(node.url(), body(R"({"method":"eth_call"})"));
    ASSERT_FALSE(got);
    // With a body that is not JSON, the parse failure is reported and the 404 is not mentioned.
    EXPECT_EQ(got.error().display(),
              "chain read failed: evm json-rpc not json: expected value at line 1 column 1; body: <html>nope</html>");
  }
  {
    CannedHttpServer node(http_response(500, "Oops", R"({"e":1})"));
    auto got = backend::forward_evm_json_rpc(node.url(), body(R"({"method":"eth_call"})"));
    ASSERT_FALSE(got);
    // The phrase follows from the code 500, not from the "Oops" the server sent.
    EXPECT_EQ(got.error().display(), R"(chain read failed: node HTTP 500 Internal Server Error: {"e":1})");
  }
  auto down = backend::forward_evm_json_rpc("http://127.0.0.1:1/", body(R"({"method":"eth_call"})"));
  ASSERT_FALSE(down);
  // Only the prefix is compared, since the rest depends on the system's connection error.
  EXPECT_TRUE(down.error().text.starts_with("evm json-rpc http: ")) << down.error().text;
}
