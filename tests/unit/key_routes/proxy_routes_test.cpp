// EVM JSON-RPC forwarding through the in-memory backend, and the faucet
// proxy against a loopback stand-in for the faucet service.
#include <gtest/gtest.h>

#include "key_routes_fixture.hpp"
#include "support/canned_http_server.hpp"

namespace vorn::gateway::testing {
namespace {

using vorn::testing::CannedHttpServer;
using vorn::testing::http_response;

// The body goes in as raw text, so a case can send an array, a bare string or a badly typed field
// as easily as a proper call.
RequestSpec evm(std::string body) { return {.method = "POST", .target = "/v1/chain/evm/jsonrpc", .json_body = body}; }
RequestSpec faucet(std::string body) { return {.method = "POST", .target = "/v1/faucet/claim", .json_body = body}; }

TEST(EvmRoute, InMemoryBackendRefusals) {
  Gateway gw;
  // Three stages show in the statuses. A body that is not an object, or whose `method` is missing
  // or not a string, gives 502. A method name outside the allowed set gives 400, and the match is
  // exact: other letter case or a trailing space is enough to miss. An allowed call gets as far as
  // the backend, which answers 503. The second case has neither `jsonrpc` nor `id` and still gets
  // there, so those fields are not required.
  const struct {
    const char* body;
    int status;
    std::string answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]})", 503,
       error_body("CHAIN_READ_FAILED", "in-memory chain backend has no EVM JSON-RPC")},
      {R"({"method":"eth_sendRawTransaction","params":["0x00"]})", 503,
       error_body("CHAIN_READ_FAILED", "in-memory chain backend has no EVM JSON-RPC")},
      {R"([{"method":"eth_chainId"}])", 502, error_body("CHAIN_READ_FAILED", "JSON-RPC body must be a single JSON object")},
      {R"("eth_chainId")", 502, error_body("CHAIN_READ_FAILED", "JSON-RPC body must be a single JSON object")},
      {R"({"method":7})", 502, error_body("CHAIN_READ_FAILED", "missing JSON-RPC `method` field")},
      {R"({"id":1})", 502, error_body("CHAIN_READ_FAILED", "missing JSON-RPC `method` field")},
      {R"({"method":"eth_accounts"})", 400, error_body("INVALID_PAYLOAD", "json-rpc method not allowed: eth_accounts")},
      {R"({"method":"ETH_CHAINID"})", 400, error_body("INVALID_PAYLOAD", "json-rpc method not allowed: ETH_CHAINID")},
      {R"({"method":"eth_chainId "})", 400, error_body("INVALID_PAYLOAD", "json-rpc method not allowed: eth_chainId ")},
  };
  for (const auto& c : cases) {
    const auto res = gw.call(request(evm(c.body)));
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.answer) << c.body;
    EXPECT_EQ(header(res, "Content-Type"), "application/json");
  }
}

// The faucet's address as the gateway is configured with it: blanks around
// and slashes at the end, all of which the gateway removes.
std::string messy(const CannedHttpServer& s) { return "  " + s.url() + "/\t"; }

// A blank setting counts as a missing one, and blank includes the ideographic space U+3000. The
// base URL is judged before the key: with both absent the message is about the proxy, not the key.
// These are 503 answers given before any connection is tried; a failed connection would give 502
// instead.
TEST(FaucetRoute, UnconfiguredFaucet) {
  const struct {
    std::optional<std::string> base, key;
    std::string message;
  } cases[] = {
      {std::nullopt, std::nullopt,
       "faucet proxy not configured; set VORN_FAUCET_BASE_URL / VORN_FAUCET_API_KEY or build with "
       "`embed-mainnet-defaults`"},
      {" \t ", "k",
       "faucet proxy not configured; set VORN_FAUCET_BASE_URL / VORN_FAUCET_API_KEY or build with "
       "`embed-mainnet-defaults`"},
      {"http://127.0.0.1:1", std::nullopt,
       "faucet API key not configured; set VORN_FAUCET_API_KEY or build with `embed-mainnet-defaults`"},
      {"http://127.0.0.1:1", "\u3000 ",
       "faucet API key not configured; set VORN_FAUCET_API_KEY or build with `embed-mainnet-defaults`"},
  };
  for (const auto& c : cases) {
    Gateway gw({.faucet_base_url = c.base, .faucet_api_key = c.key});
    const auto res = gw.call(request(faucet(R"({"address":"0xabc"})")));
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, error_body("CHAIN_READ_FAILED", c.message));
  }
}

// The gateway rebuilds both directions instead of copying them. Outbound, the address is trimmed
// and `extra` is dropped. Inbound, 201 becomes 200 and the JSON is written again with sorted keys,
// so `tx, amount, ok` comes back as `amount, ok, tx`.
TEST(FaucetRoute, SendsTheTrimmedClaimAndNeverLogsTheKey) {
  const std::string key = "faucet-secret-4711";
  CannedHttpServer service(http_response(201, "Created", R"({"tx":"0x1","amount":"5","ok":true})"));
  // Declared before the gateway, so that its lifetime covers the gateway's construction as well as
  // the call.
  CapturedLog log;
  Gateway gw({.faucet_base_url = messy(service), .faucet_api_key = "  " + key + "\n"});
  const auto res = gw.call(request(faucet(R"({"address":"  0xAbC \n","extra":1})")));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"amount":"5","ok":true,"tx":"0x1"})");
  EXPECT_EQ(header(res, "Content-Type"), "application/json");

  const std::string sent = service.last_request();
  EXPECT_TRUE(sent.starts_with("POST /claim HTTP/1.1\r\n")) << sent;
  // The line breaks on both sides are part of the search, so blanks left over from the configured
  // key would make it fail.
  EXPECT_NE(sent.find("\r\nX-Faucet-Api-Key: " + key + "\r\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << sent;
  // Matching from the blank line that ends the headers pins the whole body, so an additional field
  // could not slip through.
  EXPECT_TRUE(sent.ends_with("\r\n\r\n{\"address\":\"0xAbC\"}")) << sent;
  EXPECT_EQ(log.text().find(key), std::string::npos) << log.text();
}

// "/claim" is added to the base URL's path, not after its query.
TEST(FaucetRoute, TheClaimGoesAtTheEndOfThePath) {
  // In the second case both slashes before the query go, `/claim` is added and the query follows
  // unchanged: `/api//?key=abc&x=1` becomes `/api/claim?key=abc&x=1`. A fragment is dropped.
  const struct {
    const char* base_tail;
    const char* target;
  } cases[] = {
      {"/api?key=abc", "/api/claim?key=abc"},
      {"/api//?key=abc&x=1", "/api/claim?key=abc&x=1"},
      {"?key=abc", "/claim?key=abc"},
      {"/api/", "/api/claim"},
      {"/api#part", "/api/claim"},
  };
  for (const auto& c : cases) {
    CannedHttpServer service(http_response(200, "OK", "{}"));
    // Cuts the slash that ends url(), so that each tail follows the port directly. Without the
    // cut, `?key=abc` would not test a base URL that has no path at all.
    const std::string origin = service.url().substr(0, service.url().size() - 1);
    Gateway gw({.faucet_base_url = origin + c.base_tail, .faucet_api_key = "k"});
    EXPECT_EQ(gw.call(request(faucet(R"({"address":"0x1"})"))).status, 200) << c.base_tail;
    const std::string sent = service.last_request();
    EXPECT_TRUE(sent.starts_with("POST " + std::string(c.target) + " HTTP/1.1\r\n")) << c.base_tail << "\n" << sent;
  }
}

TEST(FaucetRoute, ServiceAnswers) {
  // The answer's status picks the branch once its body has parsed. 2xx becomes 200 with the JSON
  // rewritten in compact, sorted form. 400 to 599 keeps its status, and the message is the `error`
  // field if that is a string, otherwise the whole body as compact JSON. Anything else becomes
  // 502. A body that does not parse gives 502 whatever the status, which is why the 500 with HTML
  // is not relayed as 500. Error columns count from 1: in `{"a":1} x` the stray `x` is the ninth
  // character.
  const struct {
    std::string response;
    int status;
    std::string answer;
  } cases[] = {
      {http_response(200, "OK", R"({"b":{"y":1,"x":2},"a":[3]})"), 200, R"({"a":[3],"b":{"x":2,"y":1}})"},
      {http_response(299, "Whatever", "[1,2]"), 200, "[1,2]"},
      {http_response(429, "Too Many Requests", R"({"error":"slow down","retry":5})"), 429,
       error_body("CHAIN_READ_FAILED", "slow down")},
      {http_response(400, "Bad Request", R"({"error":{"why":"bad","code":2}})"), 400,
       error_body("CHAIN_READ_FAILED", R"({"error":{"code":2,"why":"bad"}})")},
      {http_response(404, "Not Found", R"("gone")"), 404, error_body("CHAIN_READ_FAILED", R"("gone")")},
      {http_response(599, "Odd", R"({"error":"edge"})"), 599, error_body("CHAIN_READ_FAILED", "edge")},
      {http_response(503, "Service Unavailable", R"({"error":"dry"})"), 503, error_body("CHAIN_READ_FAILED", "dry")},
      // Not error statuses: never relayed as they came.
      {http_response(302, "Found", R"({"error":"moved"})"), 502,
       error_body("CHAIN_READ_FAILED", "faucet answered HTTP 302 Found: moved")},
      {http_response(304, "Not Modified", ""), 502,
       error_body("CHAIN_READ_FAILED", "faucet response is not JSON: EOF while parsing a value at line 1 column 0")},
      {http_response(600, "Beyond", R"({"k":1})"), 502,
       error_body("CHAIN_READ_FAILED", R"(faucet answered HTTP 600 <unknown status code>: {"k":1})")},
      // The body is read before the status is looked at.
      {http_response(500, "Internal Server Error", "<html>down</html>"), 502,
       error_body("CHAIN_READ_FAILED", "faucet response is not JSON: expected value at line 1 column 1")},
      {http_response(200, "OK", "{\"a\":1} x"), 502,
       error_body("CHAIN_READ_FAILED", "faucet response is not JSON: trailing characters at line 1 column 9")},
  };
  for (const auto& c : cases) {
    CannedHttpServer service(c.response);
    Gateway gw({.faucet_base_url = service.url(), .faucet_api_key = "k"});
    const auto res = gw.call(request(faucet(R"({"address":"0x1"})")));
    EXPECT_EQ(res.status, c.status) << c.response;
    EXPECT_EQ(res.body, c.answer) << c.response;
  }
}

TEST(FaucetRoute, TransportFailures) {
  {
    // Relies on nothing listening on loopback port 1. The text after the prefix comes from the
    // transport, so just the prefix is compared.
    Gateway gw({.faucet_base_url = "http://127.0.0.1:1", .faucet_api_key = "k"});
    const auto res = gw.call(request(faucet(R"({"address":"0x1"})")));
    EXPECT_EQ(res.status, 502);
    EXPECT_TRUE(res.body.starts_with(R"({"code":"CHAIN_READ_FAILED","message":"faucet request failed: )")) << res.body;
  }
  {
    // A URL with a scheme other than HTTP ends in the same 502 as a refused connection, not in a
    // configuration error.
    Gateway gw({.faucet_base_url = "file:///etc", .faucet_api_key = "k"});
    const auto res = gw.call(request(faucet(R"({"address":"0x1"})")));
    EXPECT_EQ(res.status, 502);
    EXPECT_TRUE(res.body.starts_with(R"({"code":"CHAIN_READ_FAILED","message":"faucet request failed: )")) << res.body;
  }
  {
    // A key that would add header lines of its own is never sent.
    CannedHttpServer service(http_response(200, "OK", "{}"));
    // The line break sits inside the key, where trimming the ends cannot remove it, so the header
    // value itself has to be refused. The message names the header but does not repeat the value.
    Gateway gw({.faucet_base_url = service.url(), .faucet_api_key = "k\r\nX-Injected: 1"});
    const auto res = gw.call(request(faucet(R"({"address":"0x1"})")));
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(res.body,
              error_body("CHAIN_READ_FAILED", "faucet request failed: invalid X-Faucet-Api-Key header value"));
    // A working server is running here, so an empty last request shows that the refusal came
    // before anything was sent.
    EXPECT_EQ(service.last_request(), "");
  }
}

}  // namespace
}  // namespace vorn::gateway::testing
