/*
 * Sends each text through parse_socket_address and, if that succeeds, through check_bind_policy,
 * folding both outcomes into one string so that a single table covers syntax errors, refusals and
 * verdicts.
 */
#include <gtest/gtest.h>

#include "app/bind_policy.hpp"

using namespace vorn::app;

TEST(BindPolicy, AddressesAndVerdicts) {
  struct Case {
    const char* text;
    bool allowed;
    const char* outcome;  // "loopback", "non-local", or the error text
  } cases[] = {
      {"127.0.0.1:8790", false, "loopback"},
      {"127.5.6.7:0", false, "loopback"},
      {"127.5.6.7:8790", true, "loopback"},
      {"[::1]:8790", false, "loopback"},
      {"[::ffff:127.0.0.1]:8790", false,
       "non-loopback bind [::ffff:127.0.0.1]:8790 requires VORN_ALLOW_NON_LOCAL_BIND=true (or --allow-non-local-bind true)"},
      {"0.0.0.0:8790", false,
       "non-loopback bind 0.0.0.0:8790 requires VORN_ALLOW_NON_LOCAL_BIND=true (or --allow-non-local-bind true)"},
      {"0.0.0.0:8790", true, "non-local"},
      {"[::]:80", true, "non-local"},
      {"localhost:8790", false, "invalid socket address syntax"},
      {"127.0.0.1", false, "invalid socket address syntax"},
      {"127.0.0.1:65536", false, "invalid socket address syntax"},
      {"127.0.0.1:-1", false, "invalid socket address syntax"},
      {"127.0.0.1: 80", false, "invalid socket address syntax"},
      {"::1:8790", false, "invalid socket address syntax"},
      {"[::1]", false, "invalid socket address syntax"},
      {"", false, "invalid socket address syntax"},
  };
  for (const auto& c : cases) {
    auto addr = parse_socket_address(c.text);
    std::string got;
    if (!addr) {
      // A text that does not parse never reaches the policy, so its flag has no effect.
      got = addr.error();
    } else {
      auto v = check_bind_policy(*addr, c.allowed);
      got = v ? (*v == BindVerdict::Loopback ? "loopback" : "non-local") : v.error();
    }
    EXPECT_EQ(got, c.outcome) << c.text;
  }
  // Printing must put the brackets back around an IPv6 address, or the port would merge with it.
  EXPECT_EQ(parse_socket_address("[::1]:0")->to_string(), "[::1]:0");
  EXPECT_EQ(parse_socket_address("10.0.0.1:80")->to_string(), "10.0.0.1:80");
}
