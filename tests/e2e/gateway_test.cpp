// The gateway's HTTP API as a client on the wire sees it: dispatch, HEAD,
// the body limit, the Host check, guards and the fresh-start answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harness.hpp"

namespace vorn::e2e {
namespace {

// Sends the bytes on a new connection and gives everything the server sends
// until it closes (or 5 s pass).
std::string raw_roundtrip(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

class E2eGateway : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    Launch launch{.args = {"--chain-backend", "memory", "--bind", "127.0.0.1:0"}};
    for (auto& a : extra) launch.args.push_back(std::move(a));
    process_ = sandbox_.start(std::move(launch));
    ASSERT_TRUE(process_);
    port_ = process_->wait_for_listen_port();
    ASSERT_NE(port_, 0) << process_->err();
    client_ = std::make_unique<HttpClient>("127.0.0.1", port_);
    ASSERT_TRUE(client_->ok());
  }

  // One request as raw bytes on the kept-alive connection, and its answer.
  HttpResponse exchange(const std::string& request) {
    EXPECT_TRUE(client_->send(request));
    auto res = client_->read_response();
    EXPECT_TRUE(res) << "no answer to: " << request.substr(0, 80);
    return res.value_or(HttpResponse{});
  }

  HttpResponse get(const std::string& target) { return exchange("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); }

  HttpResponse post_json(const std::string& target, const std::string& body, bool admin) {
    std::string req = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    if (admin) req += "x-vorn-local-agent: 1\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return exchange(req);
  }

  Sandbox sandbox_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
  std::unique_ptr<HttpClient> client_;
};

TEST_F(E2eGateway, DispatchOnTheWire) {
  start();
  auto health = get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("content-type"), "application/json");
  EXPECT_EQ(health.body, R"({"status":"ok"})");

  for (const char* target : {"/v1/nothing-here", "/health/"}) {
    auto res = get(target);
    EXPECT_EQ(res.status, 404) << target;
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(res.header("content-length"), "0");
  }
  for (const char* method : {"PUT", "OPTIONS"}) {
    auto res = exchange(std::string(method) + " /health HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(res.status, 405) << method;
    EXPECT_EQ(res.header("allow"), "GET,HEAD");
    EXPECT_EQ(res.body, "");
  }

  // A HEAD answer carries the GET answer's headers and length, and no body.
  const std::string head = raw_roundtrip(port_, "HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("\r\nContent-Length: 15\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << head;
}

TEST_F(E2eGateway, FreshStartAnswers) {
  start();
  EXPECT_EQ(get("/v1/identity").body,
            R"({"agent_id_explicit":false,"bound":true,"bound_agent_id":"1","chain_backend":"memory","evm_address":null,)"
            R"("memory_chain_id":"memory","memory_namespace":"memory:memory-dev","resolved_agent_id":null})");
  EXPECT_EQ(get("/v1/runtime/info").body,
            R"({"agent_id":"1","degraded":false,"guidance":null,"last_action":null,"last_error":null,"mode":"gateway",)"
            R"("mode_epoch":0,"paused":false,"tick_count":0,"tick_interval_ms":1200})");
  EXPECT_EQ(get("/v1/mode").body, R"({"mode":"gateway","mode_epoch":0})");
  EXPECT_EQ(post_json("/v1/mode/switch", R"({"mode":"client"})", true).body,
            R"({"previous_mode":"gateway","current_mode":"client","changed":true,"mode_epoch":1})");
  EXPECT_EQ(get("/v1/mode").body, R"({"mode":"client","mode_epoch":1})");
  EXPECT_EQ(get("/v1/agents/1/state").status, 200);
}

TEST_F(E2eGateway, ExplicitAgentIdIsReported) {
  start({"--agent-id", "7"});
  EXPECT_EQ(get("/v1/identity").body,
            R"({"agent_id_explicit":true,"bound":true,"bound_agent_id":"7","chain_backend":"memory","evm_address":null,)"
            R"("memory_chain_id":"memory","memory_namespace":"memory:memory-dev","resolved_agent_id":null})");
  EXPECT_EQ(get("/v1/agents/7").status, 200);
  EXPECT_EQ(get("/v1/agents/1").status, 400);
}

TEST_F(E2eGateway, BodyLimitAtExactly2MiB) {
  start();
  const std::string doc = R"({"mode":"client"})";
  const std::string at_limit = doc + std::string(2'097'152 - doc.size(), ' ');
  auto accepted = post_json("/v1/mode/switch", at_limit, true);
  EXPECT_EQ(accepted.status, 200);
  EXPECT_EQ(accepted.body, R"({"previous_mode":"gateway","current_mode":"client","changed":true,"mode_epoch":1})");

  auto refused = post_json("/v1/mode/switch", at_limit + " ", true);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(refused.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(refused.header("connection"), "close");
}

TEST_F(E2eGateway, HostCheckAndAdminHeader) {
  start();
  auto foreign = exchange("GET /v1/identity HTTP/1.1\r\nHost: rebind.example:" + std::to_string(port_) + "\r\n\r\n");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, R"({"code":"UNAUTHORIZED","message":"host not allowed: rebind.example:)" + std::to_string(port_) + "\"}");
  EXPECT_FALSE(foreign.header("access-control-allow-origin"));
  auto local = exchange("GET /health HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\n\r\n");
  EXPECT_EQ(local.status, 200);

  auto denied = post_json("/v1/mode/switch", R"({"mode":"client"})", false);
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.body, R"({"code":"ADMIN_REQUIRED","message":"missing required header `x-vorn-local-agent: 1`"})");
  auto line = process_->wait_for_line("gateway.auth.denied");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"(WARN vorn_standalone_api::gateway: missing local capability header event=gateway.auth.denied )"
                       R"(actor=local_http target=admin_api result_code=ADMIN_REQUIRED)"),
            std::string::npos)
      << *line;
}

TEST_F(E2eGateway, UnboundGateway) {
  start({"--agent-id", "__unbound__"});
  const std::string unbound =
      R"({"code":"AGENT_UNBOUND","message":"no bound agent_id yet; complete POST /v1/register or set VORN_AGENT_ID before using /v1/agents/:id/*"})";
  for (const char* target : {"/v1/agents/1", "/v1/agents/__unbound__/state", "/v1/snapshots/1", "/v1/agents/1/memory/recent"}) {
    auto res = get(target);
    EXPECT_EQ(res.status, 409) << target;
    EXPECT_EQ(res.body, unbound);
  }
  auto validate = post_json("/v1/actions/validate", R"({"agent_id":"1","action":"move","payload":{}})", false);
  EXPECT_EQ(validate.status, 409);
  EXPECT_EQ(validate.body,
            R"({"code":"AGENT_UNBOUND","message":"validate requires a bound agent_id; register or set VORN_AGENT_ID"})");
  // Extraction comes first: a bad query is refused even here.
  auto query = get("/v1/agents/1/memory/turns?limit=abc");
  EXPECT_EQ(query.status, 400);
  EXPECT_EQ(query.body, "Failed to deserialize query string: invalid digit found in string");
  EXPECT_TRUE(get("/v1/identity").body.starts_with(R"({"agent_id_explicit":true,"bound":false,"bound_agent_id":"__unbound__",)"));
}

}  // namespace
}  // namespace vorn::e2e
