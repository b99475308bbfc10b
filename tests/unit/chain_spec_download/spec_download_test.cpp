#include <gtest/gtest.h>

#include "chain/upstream_config.hpp"
#include "support/canned_http_server.hpp"

using namespace vorn;
using vorn::testing::CannedHttpServer;
using vorn::testing::http_response;

namespace {
chain::UpstreamConfig url_config(const std::string& url) {
  chain::UpstreamConfig c;
  c.chain_spec_url = url;
  return c;
}
}  // namespace

TEST(SpecDownload, BodyStatusAndTransport) {
  {
    CannedHttpServer server(http_response(200, "OK", "{\"id\":\"x\",\"n\":\"\xff\"}"));
    auto spec = chain::load_chain_spec(url_config(server.url()), chain::http_spec_downloader());
    ASSERT_TRUE(spec) << spec.error().chain();
    EXPECT_EQ(**spec, "{\"id\":\"x\",\"n\":\"\xEF\xBF\xBD\"}");
    EXPECT_TRUE(server.last_request().starts_with("GET / HTTP/1.1\r\n"));
  }
  {
    CannedHttpServer server(http_response(404, "Not Found", "gone"));
    auto spec = chain::load_chain_spec(url_config(server.url()), chain::http_spec_downloader());
    ASSERT_FALSE(spec);
    EXPECT_EQ(spec.error().message(), "chain spec http status " + server.url());
    ASSERT_NE(spec.error().cause(), nullptr);
    EXPECT_NE(spec.error().cause()->message().find("404 Not Found"), std::string::npos);
  }
  auto down = chain::load_chain_spec(url_config("http://127.0.0.1:1/spec.json"), chain::http_spec_downloader());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "download chain spec http://127.0.0.1:1/spec.json");
}
