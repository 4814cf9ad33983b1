// An engine in production mode (no development account) signs in through "account.sign_in"
// against the sign-in stand-in, and its REST calls then carry the identity service's ID token.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/account/signin.h"
#include "engine/host/host_test_fixture.h"
#include "testing/env_var.h"

namespace vt::host_test {
namespace {

class HostSignIn : public EngineFixture {};

TEST_F(HostSignIn, AccountSignInOpensTheBrowserAndEveryCallThenCarriesTheToken) {
  auto signin = child_process::Child::start(child_process::standin_command(VT_PYTHON, VT_SOURCE_DIR, "signin_standin.py"), 15s);
  ASSERT_TRUE(signin.ok()) << signin.error();
  const std::string base = child_process::string_field(signin.ready_line(), "url").value_or("");
  start_api();
  ::unsetenv("VANTRELO_DEV_ACCOUNT");
  testing::EnvVar b("VANTRELO_SIGNIN_BASE", base.c_str());
  testing::EnvVar k("VANTRELO_FIREBASE_API_KEY", "standin-key/+");
  testing::EnvVar i("VANTRELO_GOOGLE_CLIENT_ID", "standin-client.apps");
  testing::EnvVar s("VANTRELO_GOOGLE_CLIENT_SECRET", "standin secret/+");
  // A session bus that does not exist: the test never reaches a keyring of this machine.
  testing::EnvVar bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vt-no-bus");
  auto r = create(config());
  ASSERT_TRUE(r) << r.error().full();
  handle_ = std::move(*r);
  handle_->command_sender->send({1, R"({"cmd":"account.sign_in"})"});
  std::string url;
  ASSERT_TRUE(sink_.wait_for([&](const std::vector<std::string>& texts) {
    for (const auto& t : texts) {
      const auto v = nlohmann::json::parse(t, nullptr, false);
      if (v.value("type", "") == "open_url") url = v["data"].value("url", "");
    }
    return !url.empty();
  }, 10s));
  EXPECT_TRUE(url.starts_with(base + "/auth?"));
  const auto page = nlohmann::json::parse(
      signin.request(nlohmann::json{{"cmd", "browse"}, {"url", url}}.dump(), 30s).value_or("{}"), nullptr, false);
  EXPECT_EQ(page.value("status", 0), 302) << page;
  auto service = signin::service();
  ASSERT_TRUE(service);
  EXPECT_TRUE(signin::status(*service));
  const auto issued = nlohmann::json::parse(signin.request(R"({"cmd":"issued"})", 5s).value_or("{}"), nullptr, false);
  ASSERT_EQ(issued["id_tokens"].size(), 1u);
  const std::string token = issued["id_tokens"][0];
  // A REST call of the engine: the rename goes out with the new ID token.
  handle_->command_sender->send({2, R"({"cmd":"account.rename","args":{"name":"Ann"}})"});
  const auto sent = nlohmann::json::parse(
      api_.request(R"({"cmd":"wait_request","method":"PUT","path":"/v1/me","timeout_ms":10000})", 15s).value_or("{}"),
      nullptr, false);
  ASSERT_TRUE(sent.contains("request")) << sent;
  bool bearer = false;
  for (const auto& h : sent["request"]["headers"])
    if (h[0].get<std::string>() == "authorization" || h[0].get<std::string>() == "Authorization")
      bearer = h[1].get<std::string>() == "Bearer " + token;
  EXPECT_TRUE(bearer) << sent;
  handle_.reset();
  // No token, key or secret the stand-ins issued reached the engine log.
  const std::string text = log();
  for (const std::string& secret : {token, std::string("standin-key"), std::string("standin secret"),
                                    issued["refresh_tokens"][0].get<std::string>()})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace vt::host_test
