#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/http/extract.hpp"
#include "platform/http/router.hpp"

namespace {

namespace asio = boost::asio;
using vorn::http::PathParams;
using vorn::http::Request;
using vorn::http::Response;
using vorn::http::Router;

// A handler that names its route and the parameters it was given.
vorn::http::RouteHandler named(std::string name) {
  return [name](const Request&, const PathParams& params) -> asio::awaitable<Response> {
    std::string body = name;
    for (const auto& [k, v] : params.entries()) body += " " + k + "=" + v;
    co_return Response{200, {}, body};
  };
}

asio::awaitable<Response> cell(const Request&, const PathParams& params) {
  auto x = vorn::http::path_param_i32(params, "x");
  if (!x) co_return x.error();
  auto y = vorn::http::path_param_i32(params, "y");
  if (!y) co_return y.error();
  co_return Response{200, {}, "cell " + std::to_string(*x) + "," + std::to_string(*y)};
}

Router sample_router() {
  Router r;
  r.get("/health", named("health"))
      .get("/v1/settings", named("get settings"))
      .post("/v1/settings", named("post settings"))
      .get("/v1/meta/knowledge/wiki", named("wiki index"))
      .get("/v1/meta/knowledge/wiki/:doc_id", named("wiki doc"))
      .get("/v1/agents/:id", named("agent"))
      .get("/v1/agents/:id/state", named("agent state"))
      .del("/v1/agents/:id/memory", named("delete memory"))
      .get("/v1/agents/:id/memory/turns", named("turns"))
      .post("/v1/agents/:id/submit", named("submit"))
      .get("/v1/snapshots/:agent_id", named("snapshot"))
      .get("/v1/cells/:x/:y", cell)
      // A literal and a parameter at one place, to check the order and the
      // backtracking from a literal that leads nowhere.
      .get("/t/:x/c", named("param then c"))
      .get("/t/b/d", named("literal b then d"));
  return r;
}

Response run(Router& router, std::string method, std::string target) {
  asio::io_context io;
  Request req;
  req.method = std::move(method);
  req.target = std::move(target);
  auto fut = asio::co_spawn(io, router.handle(req), asio::use_future);
  io.run();
  return fut.get();
}

struct Case {
  const char* method;
  const char* target;
  int status;
  const char* body;
  const char* allow;  // expected Allow header, or nullptr for none
};

class RouterTable : public ::testing::TestWithParam<Case> {};

TEST_P(RouterTable, Dispatches) {
  const Case& c = GetParam();
  Router router = sample_router();
  Response res = run(router, c.method, c.target);
  EXPECT_EQ(res.status, c.status);
  EXPECT_EQ(res.body, c.body);
  auto allow = res.headers.get("allow");
  if (c.allow) {
    ASSERT_TRUE(allow.has_value());
    EXPECT_EQ(*allow, c.allow);
  } else {
    EXPECT_FALSE(allow.has_value());
  }
  if (c.status == 400) {
    EXPECT_EQ(res.headers.get("content-type"), "text/plain; charset=utf-8");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RouterTable,
    ::testing::Values(
        // Literal paths, trailing slash, case, undecoded matching.
        Case{"GET", "/health", 200, "health", nullptr}, Case{"GET", "/health/", 404, "", nullptr},
        Case{"GET", "//health", 404, "", nullptr}, Case{"GET", "/Health", 404, "", nullptr},
        Case{"GET", "/he%61lth", 404, "", nullptr}, Case{"GET", "/health?x=1", 200, "health", nullptr},
        Case{"GET", "/nothing-here", 404, "", nullptr}, Case{"GET", "/", 404, "", nullptr},
        Case{"GET", "*", 404, "", nullptr},
        Case{"GET", "http://localhost:8790/health?q", 200, "health", nullptr},
        // HEAD runs the GET handler; the server drops the body on the wire.
        Case{"HEAD", "/health", 200, "health", nullptr},
        // 405 with the path's methods.
        Case{"PUT", "/health", 405, "", "GET,HEAD"}, Case{"OPTIONS", "/health", 405, "", "GET,HEAD"},
        Case{"get", "/health", 405, "", "GET,HEAD"},
        Case{"GET", "/v1/settings", 200, "get settings", nullptr},
        Case{"POST", "/v1/settings", 200, "post settings", nullptr},
        Case{"DELETE", "/v1/settings", 405, "", "GET,HEAD,POST"},
        Case{"HEAD", "/v1/agents/1/submit", 405, "", "POST"},
        Case{"GET", "/v1/agents/1/memory", 405, "", "DELETE"},
        Case{"DELETE", "/v1/agents/1/memory", 200, "delete memory id=1", nullptr},
        // Parameters: one whole non-empty segment, percent-decoded.
        Case{"GET", "/v1/agents/7", 200, "agent id=7", nullptr},
        Case{"GET", "/v1/agents/%37", 200, "agent id=7", nullptr},
        Case{"GET", "/v1/agents/%207", 200, "agent id= 7", nullptr},
        Case{"GET", "/v1/agents/a%2Fb", 200, "agent id=a/b", nullptr},
        Case{"GET", "/v1/agents/a+b", 200, "agent id=a+b", nullptr},
        Case{"GET", "/v1/agents/100%25", 200, "agent id=100%", nullptr},
        Case{"GET", "/v1/agents/%zz%4", 200, "agent id=%zz%4", nullptr},
        Case{"GET", "/v1/agents/%E2%82%AC", 200, "agent id=\xE2\x82\xAC", nullptr},
        Case{"GET", "/v1/agents/7/state", 200, "agent state id=7", nullptr},
        Case{"GET", "/v1/agents/", 404, "", nullptr}, Case{"GET", "/v1/agents//state", 404, "", nullptr},
        Case{"GET", "/v1/agents/1/memory/turns?limit=3", 200, "turns id=1", nullptr},
        Case{"GET", "/v1/snapshots/__unbound__", 200, "snapshot agent_id=__unbound__", nullptr},
        Case{"GET", "/v1/meta/knowledge/wiki", 200, "wiki index", nullptr},
        Case{"GET", "/v1/meta/knowledge/wiki/rules-1", 200, "wiki doc doc_id=rules-1", nullptr},
        // Not UTF-8 after decoding.
        Case{"GET", "/v1/agents/%FF", 400,
             "Invalid URL: path parameter `id` is not valid UTF-8 after percent-decoding", nullptr},
        Case{"GET", "/v1/agents/%E2%82", 400,
             "Invalid URL: path parameter `id` is not valid UTF-8 after percent-decoding", nullptr},
        Case{"GET", "/v1/agents/%ED%A0%80/state", 400,
             "Invalid URL: path parameter `id` is not valid UTF-8 after percent-decoding", nullptr},
        // The method is checked before the parameters are decoded.
        Case{"PUT", "/v1/agents/%FF", 405, "", "GET,HEAD"},
        // Typed parameters.
        Case{"GET", "/v1/cells/-3/4", 200, "cell -3,4", nullptr},
        Case{"GET", "/v1/cells/%2B3/-2147483648", 200, "cell 3,-2147483648", nullptr},
        Case{"GET", "/v1/cells/a/1", 400,
             "Invalid URL: cannot parse `x` with value `a` to `i32`: invalid digit found in string", nullptr},
        Case{"GET", "/v1/cells/3.5/4", 400,
             "Invalid URL: cannot parse `x` with value `3.5` to `i32`: invalid digit found in string", nullptr},
        Case{"GET", "/v1/cells/2147483648/0", 400,
             "Invalid URL: cannot parse `x` with value `2147483648` to `i32`: number too large to fit in target type",
             nullptr},
        Case{"GET", "/v1/cells/0/-2147483649", 400,
             "Invalid URL: cannot parse `y` with value `-2147483649` to `i32`: number too small to fit in target type",
             nullptr},
        // Literal first, then back to the parameter.
        Case{"GET", "/t/b/d", 200, "literal b then d", nullptr},
        Case{"GET", "/t/b/c", 200, "param then c x=b", nullptr},
        Case{"GET", "/t/z/c", 200, "param then c x=z", nullptr}, Case{"GET", "/t/z/d", 404, "", nullptr}));

TEST(RouterRegistration, ExplicitHeadWinsOverGet) {
  Router r;
  r.get("/x", named("get")).add("HEAD", "/x", named("head"));
  EXPECT_EQ(run(r, "HEAD", "/x").body, "head");
  EXPECT_EQ(*run(r, "PUT", "/x").headers.get("allow"), "GET,HEAD");
}

using RouterRegistrationDeathTest = ::testing::Test;

TEST_F(RouterRegistrationDeathTest, ProgrammingErrorsAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Router().get("/a/:id", named("")).get("/a/:other/b", named("")), "two parameter names");
  EXPECT_DEATH(Router().get("/a", named("")).get("/a", named("")), "method registered twice");
  EXPECT_DEATH(Router().get("a", named("")), "must start with /");
  EXPECT_DEATH(Router().get("/a/:", named("")), "empty parameter name");
}

}  // namespace
