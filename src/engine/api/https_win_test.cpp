// The Windows build's libcurl, as the dependency script builds it: HTTPS through the system's
// own TLS, with the features the transfers count on.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <string>
#include <string_view>

namespace vt::https {
namespace {

TEST(HttpsWindowsLibrary, SpeaksHttpsThroughTheSystemsTls) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  bool http = false, https = false;
  for (const char* const* p = info->protocols; *p; ++p) {
    http = http || std::string_view(*p) == "http";
    https = https || std::string_view(*p) == "https";
  }
  EXPECT_TRUE(http);
  EXPECT_TRUE(https);
  ASSERT_NE(info->ssl_version, nullptr);
  EXPECT_NE(std::string(info->ssl_version).find("Schannel"), std::string::npos) << info->ssl_version;
  EXPECT_TRUE(info->features & CURL_VERSION_SSL);
  // Names are resolved beside the transfer, never blocking the thread that drives them.
  EXPECT_TRUE(info->features & CURL_VERSION_ASYNCHDNS);
  EXPECT_TRUE(info->features & CURL_VERSION_IPV6);
}

}  // namespace
}  // namespace vt::https
