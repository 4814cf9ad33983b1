/*
 * Checks the address rules through tables of accepted and refused hosts and bases, then checks
 * that a refusal's text leaves out the query.
 */
#include "engine/api/net.h"

#include <gtest/gtest.h>

#include <string>

namespace vt::net {
namespace {

TEST(HttpsAddresses, LoopbackHostsAndUsableBases) {
  const struct {
    const char* host;
    bool loopback;
  } hosts[] = {{"127.0.0.1", true},  {"127.255.3.4", true}, {"localhost", true}, {"LocalHost", true},
               {"[::1]", true},      {"::1", true},         {"128.0.0.1", false}, {"10.0.0.1", false},
               {"localhost.evil", false}, {"[::2]", false}, {"", false},
               {"127.0.0.1.evil", false}, {"::1%1", false},      {"[::1", false}};
  for (const auto& h : hosts) EXPECT_EQ(loopback_host(h.host), h.loopback) << h.host;
  const struct {
    const char* base;
    bool usable;
  } bases[] = {{"https://api.example.com", true}, {"http://127.0.0.1:8080", true}, {"http://localhost", true},
               {"http://[::1]:9", true},           {"http://api.example.com", false}, {"", false},
               {"HTTP://10.1.1.1", false},         {"file:///etc/passwd", false}};
  for (const auto& b : bases) EXPECT_EQ(usable_base(b.base).has_value(), b.usable) << b.base;
  // A refusal names scheme and host only, never the path or query.
  const auto refused = usable_url("http://collect.example.com/mp?api_secret=s3cr3t");
  // Has to stop the test on failure, since error() may not be called on a result that holds a
  // value.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().find("s3cr3t"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace vt::net
