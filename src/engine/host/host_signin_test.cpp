// An engine in production mode (no development account) signs in through "account.sign_in"
// against the sign-in stand-in, and its REST calls then carry the identity service's ID token.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/account/signin.h"
#include "engine/host/host_test_fixture.h"
#include "testing/env_var.h"

namespace vt::host::testing {
namespace {

class HostSignIn : public EngineFixture {};

TEST_F(HostSignIn, AccountSignInOpensTheBrowserAndEveryCallThenCarriesTheToken) {
  start_signin();
  ASSERT_FALSE(HasFatalFailure());
  start_api();
  ::unsetenv("VANTRELO_DEV_ACCOUNT");
  vt::testing::EnvVar k("VANTRELO_FIREBASE_API_KEY", "standin-key/+");
  vt::testing::EnvVar i("VANTRELO_GOOGLE_CLIENT_ID", "standin-client.apps");
  vt::testing::EnvVar s("VANTRELO_GOOGLE_CLIENT_SECRET", "standin secret/+");
  // A session bus that does not exist: the test never reaches a keyring of this machine.
  vt::testing::EnvVar bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vt-no-bus");
  auto r = create(config());
  ASSERT_TRUE(r) << r.error().full();
  handle_ = std::move(*r);
  const SignedIn done = sign_in(1);
  EXPECT_TRUE(done.url.starts_with(signin_base_ + "/auth?")) << done.url;
  EXPECT_EQ(done.page.value("status", 0), 302) << done.page;
  auto service = signin::service();
  ASSERT_TRUE(service);
  EXPECT_TRUE(signin::status(*service));
  const auto issued = nlohmann::json::parse(signin_.request(R"({"cmd":"issued"})", 5s).value_or("{}"), nullptr, false);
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
}  // namespace vt::host::testing
