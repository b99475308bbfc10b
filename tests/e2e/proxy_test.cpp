// EVM JSON-RPC forwarding and the faucet proxy. The in-memory backend never
// forwards, so the running gateway shows its refusals, and the forwarder the
// chain backend plugs in is driven against a loopback stand-in for the node.
// The faucet proxy of the running gateway talks to a loopback stand-in for
// the faucet service.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/evm_forward.hpp"
#include "live_gateway.hpp"
#include "support/canned_http_server.hpp"

namespace vorn::e2e {
namespace {

using vorn::testing::CannedHttpServer;
using vorn::testing::http_response;

// The cast to unsigned char is needed because std::tolower is undefined for a negative value other
// than EOF, which a plain char can hold.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The status tells how a call failed: a body with no readable method gives 502, a method off the
// allowed list 400, and an allowed one the backend's own 503. Names are matched by exact case, so
// `ETH_CHAINID` is refused though `eth_chainId` is allowed.
TEST(E2eEvm, TheInMemoryBackendRefusesEveryCall) {
  LiveGateway gw;
  gw.start();
  const struct {
    const char* body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]})", 503,
       error_body("CHAIN_READ_FAILED", "in-memory chain backend has no EVM JSON-RPC")},
      {R"({"jsonrpc":"2.0","id":2,"method":"eth_accounts"})", 400,
       error_body("INVALID_PAYLOAD", "json-rpc method not allowed: eth_accounts")},
      {R"({"method":"ETH_CHAINID"})", 400, error_body("INVALID_PAYLOAD", "json-rpc method not allowed: ETH_CHAINID")},
      {R"([{"method":"eth_chainId"}])", 502, error_body("CHAIN_READ_FAILED", "JSON-RPC body must be a single JSON object")},
      {R"({"method":7})", 502, error_body("CHAIN_READ_FAILED", "missing JSON-RPC `method` field")},
  };
  for (const auto& c : cases) {
    const auto res = gw.call(post("/v1/chain/evm/jsonrpc", c.body));
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.answer) << c.body;
  }
  // The final `false` turns an otherwise allowed call into one that must get the admin answer and
  // not the 503 above, so the admin check comes before the backend's.
  EXPECT_EQ(gw.call(post("/v1/chain/evm/jsonrpc", R"({"method":"eth_chainId"})", false)).body, kAdminRequired);
  // Without a faucet configured the claim names what is missing.
  const auto faucet = gw.call(post("/v1/faucet/claim", R"({"address":"0x1"})"));
  EXPECT_EQ(faucet.status, 503);
  EXPECT_EQ(faucet.body, error_body("CHAIN_READ_FAILED",
                                    "faucet proxy not configured; set VORN_FAUCET_BASE_URL / VORN_FAUCET_API_KEY or "
                                    "build with `embed-mainnet-defaults`"));
}

TEST(E2eEvm, TheForwarderAgainstAStandInNode) {
  CannedHttpServer node(http_response(200, "OK", ""));
  const std::string endpoint = node.url() + "rpc/v1";
  // The keys stand out of order at both levels, so the sorted body compared below shows the
  // writer's work and not the input's order.
  const json::Value call = *json::parse(R"({"params":[{"to":"0x1","data":"0x"},"latest"],"method":"eth_call","id":7,"jsonrpc":"2.0"})");
  // A JSON-RPC error object under HTTP 200 counts as a successful forward and goes back to the
  // caller. The last two rows show that the body is parsed before the status is judged: 500 with a
  // JSON body reports the status, while 502 with HTML reports the parse error and no status.
  const struct {
    std::string response;
    std::string outcome;  // the answer as compact JSON, or "error: " and the error's display form
  } cases[] = {
      {http_response(200, "OK", R"({"jsonrpc":"2.0","id":7,"result":{"z":1,"a":[{"y":2,"b":3}]}})"),
       R"({"id":7,"jsonrpc":"2.0","result":{"a":[{"b":3,"y":2}],"z":1}})"},
      {http_response(200, "OK", R"({"jsonrpc":"2.0","id":7,"error":{"message":"execution reverted","code":3}})"),
       R"({"error":{"code":3,"message":"execution reverted"},"id":7,"jsonrpc":"2.0"})"},
      {http_response(500, "Internal Server Error", R"({"error":"node down"})"),
       R"(error: chain read failed: node HTTP 500 Internal Server Error: {"error":"node down"})"},
      {http_response(502, "Bad Gateway", "<html><body>bad gateway</body></html>"),
       "error: chain read failed: evm json-rpc not json: expected value at line 1 column 1; body: "
       "<html><body>bad gateway</body></html>"},
  };
  for (const auto& c : cases) {
    node.set_response(c.response);
    const auto got = backend::forward_evm_json_rpc(endpoint, call);
    EXPECT_EQ(got ? json::to_compact(*got) : "error: " + got.error().display(), c.outcome) << c.response;
    // Sent unchanged to the endpoint's own path, keys as the writer sorts them.
    const std::string sent = node.last_request();
    EXPECT_TRUE(sent.starts_with("POST /rpc/v1 HTTP/1.1\r\n")) << sent;
    // Header names ignore case in HTTP, so the request is lowered first. The leading line break
    // ties the match to the start of a header line.
    EXPECT_NE(lower(sent).find("\r\ncontent-type: application/json\r\n"), std::string::npos) << sent;
    EXPECT_TRUE(sent.ends_with(
        R"({"id":7,"jsonrpc":"2.0","method":"eth_call","params":[{"data":"0x","to":"0x1"},"latest"]})"))
        << sent;
  }
  // Without an HTTP answer the error has a prefix of its own, `evm json-rpc http: `, and only that
  // prefix is compared.
  const RefusingPort refusing;
  const auto down = backend::forward_evm_json_rpc("http://127.0.0.1:" + std::to_string(refusing.port()) + "/", call);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().display().starts_with("chain read failed: evm json-rpc http: ")) << down.error().display();
}

TEST(E2eFaucet, ClaimsThroughAStandInService) {
  const std::string key = "faucet-key-4711";
  // Held by pointer so that the service can be destroyed midway, while the gateway keeps running,
  // to test a claim that finds nobody listening.
  auto service = std::make_unique<CannedHttpServer>(http_response(201, "Created", R"({"tx":"0xfeed","amount":"5"})"));
  LiveGateway gw;
  // Blanks around the base URL and its trailing slashes are dropped, and so
  // are blanks around the key.
  gw.start({"--faucet-base-url", fmt::format(" {}/ ", service->url())},
           {{"VORN_FAUCET_API_KEY", fmt::format("  {}\t", key)}});

  // The `\n` sits in a raw string, so it travels as a JSON escape and becomes a line break only
  // when the body is parsed. The address loses its outer blanks but keeps its letter case.
  const auto ok = gw.call(post("/v1/faucet/claim", R"({"address":"  0xAbC1 \n"})"));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"amount":"5","tx":"0xfeed"})");
  const std::string sent = service->last_request();
  EXPECT_TRUE(sent.starts_with("POST /claim HTTP/1.1\r\n")) << sent;
  EXPECT_NE(sent.find("\r\nX-Faucet-Api-Key: " + key + "\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << sent;
  EXPECT_TRUE(sent.ends_with("\r\n\r\n{\"address\":\"0xAbC1\"}")) << sent;

  // A 4xx status is passed on. A string under `error` becomes the message, while an object there
  // makes the whole body the message. A body that is not JSON gives 502, under the service's 500
  // and 200 alike.
  const struct {
    std::string response;
    int status;
    std::string answer;
  } cases[] = {
      {http_response(429, "Too Many Requests", R"({"error":"one claim per day","retry_after":3600})"), 429,
       error_body("CHAIN_READ_FAILED", "one claim per day")},
      {http_response(400, "Bad Request", R"({"error":{"field":"address"}})"), 400,
       error_body("CHAIN_READ_FAILED", R"({"error":{"field":"address"}})")},
      {http_response(500, "Internal Server Error", "<html>oops</html>"), 502,
       error_body("CHAIN_READ_FAILED", "faucet response is not JSON: expected value at line 1 column 1")},
      {http_response(200, "OK", "claimed"), 502,
       error_body("CHAIN_READ_FAILED", "faucet response is not JSON: expected value at line 1 column 1")},
  };
  for (const auto& c : cases) {
    service->set_response(c.response);
    const auto res = gw.call(post("/v1/faucet/claim", R"({"address":"0x1"})"));
    EXPECT_EQ(res.status, c.status) << c.response;
    EXPECT_EQ(res.body, c.answer) << c.response;
  }

  service.reset();
  const auto down = gw.call(post("/v1/faucet/claim", R"({"address":"0x1"})"));
  EXPECT_EQ(down.status, 502);
  EXPECT_TRUE(down.body.starts_with(R"({"code":"CHAIN_READ_FAILED","message":"faucet request failed: )")) << down.body;

  // With the service gone, a claim let through would end in the 502 above, so the admin answer
  // shows that the check comes before the call out.
  EXPECT_EQ(gw.call(post("/v1/faucet/claim", R"({"address":"0x1"})", false)).body, kAdminRequired);
  // Searched last, so that the output of the successful claim, the refusals and the failed
  // connection is covered.
  EXPECT_EQ(gw.process().out().find(key), std::string::npos);
  EXPECT_EQ(gw.process().err().find(key), std::string::npos);
}

}  // namespace
}  // namespace vorn::e2e
