/*
 * Checks which base addresses the remote API may use: HTTPS to a host off the public list, or
 * plain HTTP to a few loopback hosts. Each address is parsed first, and the policy then judges the
 * parsed form.
 */
#include "route_rules/remote_api_policy.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvan::route_rules {
namespace {

TEST(RemoteApiPolicy, OnlyHttpsOrAnExactLoopbackHostPassesAndNeverThePublicHosts) {
  const std::vector<std::string> public_hosts = {"quorvan.example", "www.quorvan.example"};
  struct Case {
    const char* base;
    const char* refusal;  // none: accepted
  } cases[] = {
      {"http://192.168.1.10/", "remote V1 API requires HTTPS"},
      {"http://localhost:8080/", nullptr},
      {"http://127.0.0.1:1/api/", nullptr},
      {"http://[::1]/", nullptr},
      {"https://api.other.example/", nullptr},
      {"https://quorvan.example/",
       "V1 development must use an isolated API, not the live public backend"},
      {"https://WWW.Quorvan.Example/",
       "V1 development must use an isolated API, not the live public backend"},
      {"http://quorvan.example/",
       "V1 development must use an isolated API, not the live public backend"},
      {"http://127.0.0.2/", "remote V1 API requires HTTPS"},
      {"http://localhost.example/", "remote V1 API requires HTTPS"},
      {"http://api.other.example/", "remote V1 API requires HTTPS"},
  };
  for (const auto& c : cases) {
    auto url = parse_api_url(c.base);
    ASSERT_TRUE(url.ok()) << c.base;
    auto checked = check_remote_api_policy(*url, public_hosts);
    if (c.refusal) {
      // The error may be read only after a failure, so this check has to stop the test.
      ASSERT_FALSE(checked.ok()) << c.base;
      EXPECT_EQ(checked.error().message, c.refusal) << c.base;
    } else {
      EXPECT_TRUE(checked.ok()) << c.base;
    }
  }
}

}  // namespace
}  // namespace quorvan::route_rules
