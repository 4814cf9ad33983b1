#include "engine/api/api_pass.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "engine/api/api_standin_test_fixture.h"

namespace vt::api {
namespace {

using api_standin::ScriptedTokens;
using api_thread::ApiHandle;

// Builds arrays inside one another, so nested(2) is "[[]]", two levels deep.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(RawRequest, RepliesAsTheirJsonValue) {
  const ApiHandle handle = api_standin::test_handle("http://127.0.0.1:9");
  struct Case {
    std::string name;
    std::uint16_t status;
    std::string body;
    std::expected<nlohmann::json, std::string> want;  // error: the message's start
  };
  // The 127 and 128 level cases sit on either side of the reader's depth limit: the first must
  // parse and the second must fail like any other unreadable body.
  const Case cases[] = {
      {"204 empty", 204, "", nlohmann::json(nullptr)},
      {"whitespace around", 200, " \r\n\t{\"a\":[1,-2,3.5,\"x\",true,null]} \n",
       nlohmann::json{{"a", {1, -2, 3.5, "x", true, nullptr}}}},
      {"a later key wins", 200, R"({"k":1,"k":2})", nlohmann::json{{"k", 2}}},
      {"127 levels", 200, nested(127), nlohmann::json::parse(nested(127))},
      {"128 levels", 200, nested(128), std::unexpected("API Server 的回應看不懂:")},
      {"a second value", 200, "{} {}", std::unexpected("API Server 的回應看不懂:")},
      {"not JSON", 201, "ok", std::unexpected("API Server 的回應看不懂:")},
      {"an error status", 404, R"({"error":"not_found","message":"沒有"})", std::unexpected("沒有")},
      {"401 as plain text", 401, "nope", std::unexpected("API Server 回了 401")},
  };
  for (const Case& c : cases) {
    const auto got = raw_request(net::Response{c.status, {}, c.body}, handle);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      // Compares the start only, since the description of the decoding fault follows the fixed
      // text.
      EXPECT_TRUE(got.error().message.starts_with(c.want.error())) << c.name << ": " << got.error().message;
      // A 2xx reply with an unreadable body gives an error without a status; in this table only
      // the 404 and the 401 keep theirs.
      EXPECT_EQ(got.error().status.has_value(), c.status >= 300) << c.name;
    }
  }
  // No reply: the transport's text, no status.
  const auto lost = raw_request(std::unexpected(net::TransportError{net::TransportError::Kind::connect, "refused"}), handle);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code, "unreachable");
  EXPECT_FALSE(lost.error().status);
  EXPECT_NE(lost.error().message.find("refused"), std::string::npos);
  // Location headers are noted from an error reply too.
  (void)raw_request(net::Response{500, {{"x-vantrelo-geo-country", "JP"}}, ""}, handle);
  std::lock_guard hold(handle.shared->geo.lock);
  // An assertion that ends the test here, because the next line dereferences the optional.
  ASSERT_TRUE(handle.shared->geo.geo);
  EXPECT_EQ(handle.shared->geo.geo->country, "JP");
}

class PassThrough : public api_standin::StandinTest {
 protected:
  // Reads the current generation before the call starts, so the sign-in check passes unless the
  // generation changes while the request is running.
  std::expected<nlohmann::json, ApiError> pass(const ApiHandle& handle, Method method, std::string_view path,
                                               std::optional<nlohmann::json> body = std::nullopt) {
    return pass_through(handle, handle.sign_in->generation.load(), method, path, body);
  }
  std::shared_ptr<ScriptedTokens> tokens(std::deque<std::string> t) { return std::make_shared<ScriptedTokens>(std::move(t)); }
};

TEST_F(PassThrough, TheRequestAsThePageSentIt) {
  const ApiHandle handle = api_standin::test_handle(url_);
  struct Case {
    Method method;
    std::string path;
    std::optional<nlohmann::json> body;
    std::string target;
    std::string sent_body;
  };
  // Each row pairs the path given with the target the server must see. In "%zz%4" neither "%"
  // starts an escape, one lacking hexadecimal digits and the other too short, so both become "%25"
  // and the result is "%25zz%254".
  const Case cases[] = {
      {Method::get, "/v1/me/blocks", std::nullopt, "/v1/me/blocks", ""},
      {Method::put, "/v1/me/blocks/acc 1", std::nullopt, "/v1/me/blocks/acc%201", ""},
      {Method::delete_, "/v1/me/blocks/帳號", std::nullopt, "/v1/me/blocks/%E5%B8%B3%E8%99%9F", ""},
      {Method::put, "/v1/me/blocks/a%2Fb%20c", std::nullopt, "/v1/me/blocks/a%2Fb%20c", ""},
      {Method::put, "/v1/me/blocks/100%", std::nullopt, "/v1/me/blocks/100%25", ""},
      {Method::put, "/v1/me/blocks/%zz%4", std::nullopt, "/v1/me/blocks/%25zz%254", ""},
      {Method::put, "/v1/me/skin", nlohmann::json{{"skin", {"h=1"}}}, "/v1/me/skin", R"({"skin":["h=1"]})"},
      {Method::post, "/v1/things/x,y;z=1&w", nlohmann::json::object(), "/v1/things/x,y;z=1&w", "{}"},
      // The query goes on as a query: its escapes kept, a blank and other scripts encoded.
      {Method::get, "/v1/rooms?x=1&y=a%20b&z=台北 c", std::nullopt, "/v1/rooms?x=1&y=a%20b&z=%E5%8F%B0%E5%8C%97%20c", ""},
      {Method::get, "/v1/rooms?", std::nullopt, "/v1/rooms?", ""},
  };
  for (const Case& c : cases) {
    // Empties the record for this round; otherwise the count of one below would fail from the
    // second case on.
    command(R"({"cmd":"clear"})");
    (void)pass(handle, c.method, c.path, c.body);
    // The reply to the call above is ignored, as this loop is about the request alone.
    const nlohmann::json sent = recorded();
    ASSERT_EQ(sent.size(), 1u) << c.path;
    EXPECT_EQ(sent[0].value("method", ""), method_word(c.method)) << c.path;
    EXPECT_EQ(sent[0].value("target", ""), c.target) << c.path;
    EXPECT_EQ(sent[0].value("body", ""), c.sent_body) << c.path;
    EXPECT_EQ(api_standin::header_value(sent[0], "x-dev-account"), "tester") << c.path;
    EXPECT_EQ(api_standin::header_value(sent[0], "x-app-features"), "latest-ticket") << c.path;
    EXPECT_TRUE(api_standin::header_values(sent[0], "api-version").empty()) << c.path;
    EXPECT_EQ(api_standin::header_values(sent[0], "content-type").empty(), !c.body) << c.path;
    // PUT is enough here: the one POST in the table has a body, and a bodiless GET or DELETE must
    // carry no content-length at all.
    const bool zero = !c.body && c.method == Method::put;
    if (zero) {
      EXPECT_EQ(api_standin::header_value(sent[0], "content-length"), "0") << c.path;
    }
    if (c.method == Method::get || c.method == Method::delete_) {
      EXPECT_TRUE(api_standin::header_values(sent[0], "content-length").empty()) << c.path;
    }
  }
  // The reply's JSON comes back as it is.
  command_ok(R"({"cmd":"script","method":"GET","path":"/v1/items","status":200,"body":{"items":[{"id":1}]}})");
  // In the expected value the innermost braces are a key and its value, the next pair makes the
  // object and the one around it the array, giving {"items":[{"id":1}]}.
  EXPECT_EQ(pass(handle, Method::get, "/v1/items"), (nlohmann::json{{"items", {{{"id", 1}}}}}));
  command_ok(R"({"cmd":"script","method":"DELETE","path":"/v1/items/1","status":204})");
  EXPECT_EQ(pass(handle, Method::delete_, "/v1/items/1"), nlohmann::json(nullptr));
}

TEST_F(PassThrough, A401IsRetriedOnceAfterARefreshWhateverItsBody) {
  // The first token goes with the first request and the second becomes current after the refresh,
  // so the two authorization headers recorded below show which attempt used which.
  auto source = tokens({"stale", "fresh"});
  const ApiHandle handle = api_standin::test_handle(url_, source);
  command_ok(R"({"cmd":"script","method":"GET","path":"/v1/x","status":401,"body_text":"expired"})");
  command_ok(R"({"cmd":"script","method":"GET","path":"/v1/x","status":200,"body":[1]})");
  // The scripted replies are used in order, 401 and then 200. The 401 has a plain text body, which
  // shows that the retry depends on the status and not on an error code.
  EXPECT_EQ(pass(handle, Method::get, "/v1/x"), nlohmann::json::array({1}));
  EXPECT_EQ(source->refreshes.load(), 1);
  const nlohmann::json sent = recorded("/v1/x");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(api_standin::header_value(sent[0], "authorization"), "Bearer stale");
  EXPECT_EQ(api_standin::header_value(sent[1], "authorization"), "Bearer fresh");

  // A second 401 is the outcome; the refresh ran once more for this call only.
  command_ok(R"({"cmd":"script","method":"GET","path":"/v1/y","status":401,"count":2,"body":{"error":"unauthenticated","message":"不行"}})");
  // The third token is a spare: a second refresh would have one to move on to, so the count of one
  // shows that the call stopped by itself.
  source = tokens({"a", "b", "c"});
  const ApiHandle again = api_standin::test_handle(url_, source);
  EXPECT_EQ(pass(again, Method::get, "/v1/y").error(), (ApiError{401, "unauthenticated", "不行", {}, {}}));
  EXPECT_EQ(source->refreshes.load(), 1);

  // A development account gets no refresh.
  command_ok(R"({"cmd":"script","method":"GET","path":"/v1/z","status":401,"body_text":"no"})");
  // This handle is made without a token source, so its 401 is final and a single request is
  // recorded.
  const ApiHandle dev = api_standin::test_handle(url_);
  EXPECT_EQ(pass(dev, Method::get, "/v1/z").error().status, 401);
  EXPECT_EQ(recorded("/v1/z").size(), 1u);
}

TEST_F(PassThrough, AFailedRefreshIsTheOutcomeWithoutFlagsOrSignInCheck) {
  auto source = tokens({"stale"});
  source->refresh_error = ApiError{std::nullopt, "banned", "連不上登入服務,檢查網路後再試", {}, {}};
  const ApiHandle handle = api_standin::test_handle(url_, source);
  command_ok(R"({"cmd":"script","method":"GET","path":"/v1/x","status":401,"body_text":"expired"})");
  // Called with a generation that is no longer current: no "signed_out", the refresh's error.
  EXPECT_EQ(pass_through(handle, 7, Method::get, "/v1/x", std::nullopt), std::unexpected(*source->refresh_error));
  // ~0ull is the value while no ban is recorded; 0 could not serve, being a real generation, as
  // the next test shows.
  EXPECT_EQ(handle.shared->banned_generation.load(), ~0ull);
}

TEST_F(PassThrough, FlagsAndLocalRefusals) {
  const ApiHandle handle = api_standin::test_handle(url_);
  command_ok(R"({"cmd":"script","method":"GET","path":"/v1/x","status":403,"body":{"error":"banned","message":"停權"}})");
  EXPECT_EQ(pass(handle, Method::get, "/v1/x").error(), (ApiError{403, "banned", "停權", {}, {}}));
  EXPECT_EQ(handle.shared->banned_generation.load(), 0u);
  // The same code as before but a different message: this text is the local refusal's, not the
  // server's. The count below confirms that the second call sent nothing.
  EXPECT_EQ(pass(handle, Method::get, "/v1/x").error(), (ApiError{403, "banned", "這個帳號已被停權", {}, {}}));
  EXPECT_EQ(recorded("/v1/x").size(), 1u);

  // "banned" under a sign-in that is gone is not recorded.
  const ApiHandle other = api_standin::test_handle(url_);
  other.sign_in->generation.store(3);
  command_ok(R"({"cmd":"script","method":"GET","path":"/v1/y","status":403,"body":{"error":"banned","message":"停權"}})");
  // The handle is at generation 3 and the call is made for 2, so the request still goes out, but
  // its 403 is replaced by "signed_out".
  EXPECT_EQ(pass_through(other, 2, Method::get, "/v1/y", std::nullopt).error().code, "signed_out");
  EXPECT_EQ(other.shared->banned_generation.load(), ~0ull);

  command_ok(R"({"cmd":"script","method":"POST","path":"/v1/z","status":426,"body":{"error":"app_outdated","message":"舊了"}})");
  EXPECT_EQ(pass(other, Method::post, "/v1/z").error().code, "app_outdated");
  // The 426 marked the handle as outdated, so this repeat is refused locally with its own message,
  // and the server has still seen one request.
  EXPECT_EQ(pass(other, Method::post, "/v1/z").error(), (ApiError{426, "app_outdated", "這個 App 太舊了,要更新才能繼續用", {}, {}}));
  EXPECT_EQ(recorded("/v1/z").size(), 1u);
}

TEST_F(PassThrough, ASignOutDuringTheRequestAndAClosedWorker) {
  const ApiHandle handle = api_standin::test_handle(url_);
  // "hold" keeps the reply back until the release command, which leaves time to change the sign-in
  // while the request is out.
  command_ok(R"({"cmd":"script","method":"GET","path":"/v1/slow","status":200,"body":{"data":1},"hold":true})");
  std::expected<nlohmann::json, ApiError> r;
  // pass blocks until its reply is released, so it needs a thread of its own.
  std::thread caller([&] { r = pass(handle, Method::get, "/v1/slow"); });
  // Once the request has arrived, pass must have read its generation. Raising the generation
  // earlier could let the call start under the new one and succeed.
  const bool arrived = wait_recorded("/v1/slow");
  handle.sign_in->generation.fetch_add(1);
  command_ok(R"({"cmd":"release"})");
  caller.join();
  // Asserted after the join, because leaving the test with the thread still joinable would
  // terminate the program.
  ASSERT_TRUE(arrived);
  EXPECT_EQ(r, std::unexpected(ApiError{std::nullopt, "signed_out", "已經登出了", {}, {}}));

  api_thread::close(*handle.worker);
  // A closed worker ends the call with an error instead of leaving it waiting, and nothing reaches
  // the server.
  EXPECT_EQ(pass(handle, Method::get, "/v1/me").error().message, "引擎正在結束");
  EXPECT_EQ(recorded("/v1/me").size(), 0u);
}

}  // namespace
}  // namespace vt::api
