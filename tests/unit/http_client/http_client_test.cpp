#include <gtest/gtest.h>

#include "platform/http_client/http_client.hpp"

using namespace vorn::http_client;

TEST(HttpClient, ReasonPhrases) {
  EXPECT_EQ(reason_phrase(502), "Bad Gateway");
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  EXPECT_EQ(reason_phrase(299), "<unknown status code>");
}

TEST(HttpClient, LossyUtf8ReplacesEachBadSequenceOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},
      {"a\xffz", "a\xEF\xBF\xBDz"},
      {"\xe4\xb8z", "\xEF\xBF\xBDz"},           // truncated 3-byte sequence: one replacement
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xf0\x9f\x98", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(HttpClient, RefusesNonWebSchemesAndReportsUnreachableHosts) {
  Request r;
  r.url = "file:///etc/passwd";
  auto got = send(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().stage, Stage::Send);
  // Port 1 on loopback is closed on any sane test machine.
  r.url = "http://127.0.0.1:1/";
  r.total_timeout = std::chrono::milliseconds(2000);
  got = send(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().stage, Stage::Send);
  EXPECT_FALSE(got.error().message.empty());
}

// curl resolves names under "localhost" itself, so no lookup leaves the
// machine; its message names the host, whose key-like label is hidden there.
TEST(HttpClient, AKeyAsAHostLabelIsHiddenInTheFailure) {
  Request r;
  r.url = "http://9f3b2c7d1e8a4f6b0c5d2e7f1a3b8c4d.localhost:1/spec.json";
  r.total_timeout = std::chrono::milliseconds(2000);
  auto got = send(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message.find("9f3b2c7d"), std::string::npos) << got.error().message;
  EXPECT_NE(got.error().message.find("***.localhost port 1"), std::string::npos) << got.error().message;
}
