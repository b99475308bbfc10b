#include "gateway/router.hpp"

#include "platform/http/router.hpp"

namespace vorn::gateway {

namespace {

http::Response json_answer(std::uint16_t status, std::string body) {
  http::Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

}  // namespace

std::shared_ptr<http::RequestHandler> build_router(GatewayState state) {
  auto shared = std::make_shared<const GatewayState>(std::move(state));
  auto router = std::make_shared<http::Router>();
  router->get("/health", [shared](const http::Request&, const http::PathParams&) -> boost::asio::awaitable<http::Response> {
    co_return json_answer(200, R"({"status":"ok"})");
  });
  return router;
}

}  // namespace vorn::gateway
