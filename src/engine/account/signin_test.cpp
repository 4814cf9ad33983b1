#include "engine/account/signin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/account/signin_test_fixture.h"
#include "engine/api/api_standin_test_fixture.h"
#include "engine/api/api_tasks.h"
#include "platform/keyring/keyring.h"
#include "testing/child_process.h"
#include "testing/eventually.h"

namespace vt::signin {
namespace {

using namespace std::chrono_literals;
using testing::LoggedStore;
using testing::StoreLog;
using vt::testing::eventually;

// Milliseconds. The service's clock starts here, so expiry times can be checked exactly: a
// lifetime of 1800 s must give kNow + 1,800,000.
constexpr std::uint64_t kNow = 1'700'000'000'000;

TEST(SignInEndpoints, TheBaseLosesItsTrailingSlashesAndGivesTheFourPaths) {
  const SignInEndpoints plain = endpoints_for(std::string("http://127.0.0.1:9/x"));
  EXPECT_EQ(plain, (SignInEndpoints{"http://127.0.0.1:9/x/auth", "http://127.0.0.1:9/x/token",
                                    "http://127.0.0.1:9/x/signInWithIdp", "http://127.0.0.1:9/x/refresh"}));
  EXPECT_EQ(endpoints_for(std::string("http://127.0.0.1:9/x///")), plain);
  // An empty base is still a base and gives bare paths; only nullopt selects the built-in
  // addresses below.
  EXPECT_EQ(endpoints_for(std::string("")), (SignInEndpoints{"/auth", "/token", "/signInWithIdp", "/refresh"}));
  const SignInEndpoints built_in = endpoints_for(std::nullopt);
  EXPECT_TRUE(built_in.authorize.starts_with("https://") && built_in.authorize.ends_with("/o/oauth2/v2/auth"));
  EXPECT_TRUE(built_in.token.ends_with("/token") && built_in.refresh.ends_with("/v1/token"));
  EXPECT_TRUE(built_in.sign_in.ends_with("/v1/accounts:signInWithIdp"));
}

TEST(SignInRequests, BodiesAreExactAndEveryValueIsPercentEncoded) {
  // Encoding works byte by byte with uppercase hex, so one three-byte UTF-8 character becomes
  // three escapes. A space becomes %20 and not +, while ~ - . _ stay as they are.
  EXPECT_EQ(percent_encode("a b/+~-._\xE4\xB8\x80"), "a%20b%2F%2B~-._%E4%B8%80");
  EXPECT_EQ(percent_encode(""), "");
  // A bare + in a form body would be read back as a space, so a token holding one has to travel as
  // %2B to arrive unchanged.
  EXPECT_EQ(refresh_form("r/1+2"), "grant_type=refresh_token&refresh_token=r%2F1%2B2");
  EXPECT_EQ(google_token_form(Keys{"k", "id 1", "s/2"}, "c+3", "v", "http://localhost:5/auth/google"),
            "code=c%2B3&client_id=id%201&client_secret=s%2F2&redirect_uri=http%3A%2F%2Flocalhost%3A5%2Fauth%2Fgoogle"
            "&grant_type=authorization_code&code_verifier=v");
  // This body is JSON: the quote in the token is escaped for JSON, while / and + pass through
  // unchanged. The comparison is on the text, so the order of the members counts too.
  EXPECT_EQ(firebase_sign_in_body("g.t/+\"", "http://localhost:5/auth/google"),
            R"({"postBody":"id_token=g.t/+\"&providerId=google.com","requestUri":"http://localhost:5/auth/google",)"
            R"("returnIdpCredential":true,"returnSecureToken":true})");
}

// Surrounding blanks and one leading plus are accepted; a sign alone, a minus or a trailing unit
// is not. The largest 64-bit value, 18446744073709551615, still parses, and one more gives no
// value instead of wrapping round to 0.
TEST(SignInRequests, TheLifetimeIsAPlainDecimalNumber) {
  struct Case {
    const char* text;
    // No value means the text was refused, which must stay distinct from a valid lifetime of 0.
    std::optional<std::uint64_t> seconds;
  };
  const Case cases[] = {
      {"1800", 1800},         {" 1800\t", 1800},   {"+1800", 1800}, {"0", 0},
      {"", std::nullopt},     {"+", std::nullopt}, {"-5", std::nullopt}, {"10s", std::nullopt},
      {"abc", std::nullopt},  {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(lifetime_seconds(c.text), c.seconds) << c.text;
}

// The kind matters more than the text, because a rejected refresh signs the user out and an
// unreachable one does not. 400, 401 and 403 are rejections, but 408 and 429 count as unreachable
// along with 502. The 502 row carries invalid_grant in its body to show that the body is then
// ignored.
TEST(SignInRequests, RepliesAreJudgedByStatusAndBody) {
  struct Case {
    const char* name;
    std::uint16_t status;
    const char* body;
    std::optional<SignInFailure> failure;  // none: the record decodes
  };
  using K = FailureKind;
  const Case cases[] = {
      {"a refusal with a text error", 400, R"({"error":"invalid_grant"})", SignInFailure{K::rejected, "HTTP 400 invalid_grant"}},
      {"a refusal with a message", 400, R"({"error":{"message":"INVALID_REFRESH_TOKEN"}})",
       SignInFailure{K::rejected, "HTTP 400 INVALID_REFRESH_TOKEN"}},
      {"an HTML refusal", 401, "<html>no</html>", SignInFailure{K::rejected, "HTTP 401 "}},
      {"an error object without message", 400, R"({"error":{"code":400}})", SignInFailure{K::rejected, "HTTP 400 "}},
      {"a message that is no text", 403, R"({"error":{"message":5}})", SignInFailure{K::rejected, "HTTP 403 "}},
      {"a bad gateway", 502, R"({"error":"invalid_grant"})", SignInFailure{K::unreachable, "HTTP 502"}},
      {"a request time-out", 408, "", SignInFailure{K::unreachable, "HTTP 408"}},
      {"a throttle", 429, "", SignInFailure{K::unreachable, "HTTP 429"}},
      {"extra members", 200, R"({"id_token":"i","refresh_token":"r","expires_in":"60","user_id":[1]})", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto r = judge_refresh(c.status, c.body);
    if (!c.failure) {
      // Has to be fatal, since the next lines dereference r.
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->id_token, "i");
      EXPECT_EQ(r->refresh_token, "r");
      EXPECT_EQ(r->expires_in, "60");
    } else {
      // Compares kind and message together; a reply that decoded by mistake is unequal as well.
      EXPECT_EQ(r, std::unexpected(*c.failure)) << c.name;
    }
  }
}

// A 200 with a body that cannot be decoded is unreachable and not rejected, so a garbled reply
// does not cost the user the sign-in.
TEST(SignInRequests, AnUndecodableReplyIsUnreachableAndSaysWhy) {
  struct Case {
    const char* name;
    const char* body;
    // Only a part of the message: the full text has a fixed prefix, checked separately, and may go
    // on after this part.
    const char* says;
  };
  const Case cases[] = {
      {"a missing member", R"({"idToken":"i","expiresIn":"60"})", "missing field `refreshToken` in struct FirebaseSignIn"},
      {"a number for a text", R"({"idToken":"i","refreshToken":"r","expiresIn":3600})", "expected a string for `expiresIn`"},
      {"a repeated member", R"({"idToken":"i","idToken":"j","refreshToken":"r","expiresIn":"1"})", "duplicate field `idToken`"},
      {"no object", R"(["idToken"])", "expected struct FirebaseSignIn"},
      {"trailing text", R"({"idToken":"i","refreshToken":"r","expiresIn":"1"} x)", "line 1"},
  };
  for (const Case& c : cases) {
    const auto r = judge_firebase_sign_in(200, c.body);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, FailureKind::unreachable) << c.name;
    EXPECT_TRUE(r.error().message.starts_with("回應看不懂:")) << r.error().message;
    EXPECT_NE(r.error().message.find(c.says), std::string::npos) << c.name << ": " << r.error().message;
  }
  // Member order and surrounding blanks make no difference, and the unknown access_token in the
  // next reply is skipped.
  EXPECT_TRUE(judge_firebase_sign_in(200, R"( {"expiresIn":"1","refreshToken":"r","idToken":"i"} )"));
  EXPECT_EQ(judge_google_token(200, R"({"id_token":"g","access_token":"a"})")->id_token, "g");
}

// Log lines kept for the test to read.
struct Lines {
  // Guards lines, because the sink may be called from a service thread while the test reads.
  std::mutex lock;
  std::vector<std::string> lines;
  // The returned function holds a plain pointer to this object, so the object must outlive every
  // service that logs through it.
  Log sink() {
    return [this](std::string_view line) {
      std::lock_guard h(lock);
      lines.emplace_back(line);
    };
  }
  // Each line gets its own line break, so an untouched log compares equal to the empty string and
  // a single entry to its text plus one line break.
  std::string all() {
    std::lock_guard h(lock);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

// The sign-in stand-in for one test, and services toward it with a clock the test drives.
class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = child_process::Child::start(child_process::standin_command(VT_PYTHON, VT_SOURCE_DIR, "signin_standin.py"));
    ASSERT_TRUE(standin_.ok()) << standin_.error();
    url_ = child_process::string_field(standin_.ready_line(), "url").value_or("");
    ASSERT_FALSE(url_.empty());
  }

  nlohmann::json command(const nlohmann::json& cmd) {
    // With no answer inside 20 s the result is an empty object, so a caller's value("ok", false)
    // gives false and its assertion fails there.
    const auto line = standin_.request(cmd.dump(), 20s);
    return nlohmann::json::parse(line.value_or("{}"), nullptr, false);
  }

  // The requests the stand-in recorded at `path`.
  nlohmann::json recorded(std::string_view path) {
    return command({{"cmd", "requests"}, {"path", std::string(path)}}).value("requests", nlohmann::json::array());
  }

  // A signed-in service: a token set from the stand-in's own sign-in, stored as the desktop
  // sign-in stores it.
  std::shared_ptr<SignInService> make(Keys keys = {"standin-key/+", "standin-client.apps", "standin secret/+"}) {
    // The service starts with only what store_ holds; tests that need a token set call sign_in
    // afterwards. The clock and the sink both point into the fixture.
    auto made = start_service(std::move(keys), endpoints_for(url_), std::make_unique<LoggedStore>(store_),
                              [this] { return clock_.load(); }, lines_.sink());
    EXPECT_TRUE(made) << (made ? "" : made.error());
    auto s = std::move(*made);
    // The store is read in the background. Without this wait a test could get waiting_storage from
    // id_token, or sign in while the read is still under way.
    EXPECT_TRUE(eventually([&] { return !s->storage_state->reading.load(); }));
    return s;
  }

  void sign_in(SignInService& s, std::string id = "id-0", std::string refresh = "refresh-0",
               std::string_view lifetime = "3600") {
    // The generation is read right before use, so the sign-in belongs to the current state of the
    // service. A failed assertion here ends only this helper and not the calling test.
    ASSERT_TRUE(complete_sign_in(s, s.generation()->generation.load(), FirebaseSignIn{id, refresh, std::string(lifetime)}));
  }

  child_process::Child standin_;
  std::string url_;
  // Shared with the LoggedStore that the service owns, so the test can inspect the calls and set
  // failures from outside.
  std::shared_ptr<StoreLog> store_ = std::make_shared<StoreLog>();
  // The tests here leave it at kNow and vary the token's expiry or lifetime instead.
  std::atomic<std::uint64_t> clock_{kNow};
  Lines lines_;
};

TEST_F(SignInTest, TheTokenIsReusedOnlyWhileValidForMoreThanTheMargin) {
  auto s = make();
  sign_in(*s, "id-0", "ref-0", "300");
  // Scripted up front, but only the second case reaches it: the first must be served from the
  // token in memory.
  ASSERT_TRUE(command({{"cmd", "script"}, {"path", "/refresh"}, {"status", 200},
                       {"body", {{"id_token", "id-1"}, {"refresh_token", "ref-1"}, {"expires_in", "3600"}}}})
                  .value("ok", false));
  struct Case {
    std::uint64_t expires_at;
    bool refreshes;
  };
  // Both sides of the limit: with one millisecond more than the margin left the token is reused,
  // with exactly the margin left it is refreshed.
  for (const Case c : {Case{kNow + kRefreshMarginMs + 1, false}, Case{kNow + kRefreshMarginMs, true}}) {
    {
      // The lock is needed to change id, and the block ends before id_token, which has to read the
      // same value.
      std::lock_guard h(s->id_lock);
      s->id->expires_at_ms = c.expires_at;
    }
    const std::size_t before = recorded("/refresh").size();
    const auto token = s->id_token();
    EXPECT_EQ(recorded("/refresh").size() - before, c.refreshes ? 1u : 0u) << c.expires_at - kNow;
    if (!c.refreshes) {
      EXPECT_EQ(token, "id-0");
    }
  }
}

TEST_F(SignInTest, ARefreshStoresTheNewSetAndQueuesItsWrite) {
  auto s = make();
  const auto generation = s->generation()->generation.load();
  ASSERT_TRUE(command({{"cmd", "script"}, {"path", "/refresh"}, {"status", 200},
                       {"body", {{"id_token", "id-1"}, {"refresh_token", "ref/1+"}, {"expires_in", " +1800 "}}}})
                  .value("ok", false));
  // No ID token is set: a refresh needs nothing but the refresh token.
  s->refresh_token->set("ref/0+");
  ASSERT_TRUE(s->refresh());
  const auto sent = recorded("/refresh");
  ASSERT_EQ(sent.size(), 1u);
  // The key "standin-key/+" goes into the query percent-encoded, as the refresh token does in the
  // body.
  EXPECT_EQ(sent[0]["target"], "/refresh?key=standin-key%2F%2B");
  EXPECT_EQ(sent[0]["body"], "grant_type=refresh_token&refresh_token=ref%2F0%2B");
  EXPECT_EQ(api_standin::header_value(sent[0], "content-type"), "application/x-www-form-urlencoded");
  {
    std::lock_guard h(s->id_lock);
    ASSERT_TRUE(s->id);
    EXPECT_EQ(s->id->token, "id-1");
    // The reply said " +1800 " in seconds; blanks and plus are dropped and the rest is added to
    // the clock in milliseconds.
    EXPECT_EQ(s->id->expires_at_ms, kNow + 1800 * 1000);
  }
  EXPECT_EQ(s->refresh_token->get(), "ref/1+");
  EXPECT_EQ(s->generation()->generation.load(), generation);  // a refresh keeps the generation
  // The write is queued, so it is awaited. back() always has an element here, because make()
  // returns only after the store's "read" was recorded.
  EXPECT_TRUE(eventually([&] { return store_->seen().back() == "write:ref/1+"; }));
  EXPECT_EQ(lines_.all(), "");
}

// The refresh fault table: only the service's refusal of the token signs out.
TEST_F(SignInTest, RefreshFaultsGiveTheirTexts) {
  struct Case {
    const char* name;
    nlohmann::json script;
    // The status of the resulting error, not of the reply: the refused token answers 400 but is
    // reported as 401, and the unreachable cases carry none, even the one answered with 502.
    std::optional<std::uint16_t> status;
    const char* code;
    const char* message;
    const char* log;
    bool signed_out;
  };
  const Case cases[] = {
      {"the token refused", {{"status", 400}, {"body", {{"error", {{"message", "TOKEN_EXPIRED"}}}}}}, 401,
       "unauthenticated", "登入已失效,請重新登入", "refresh token 被拒絕:HTTP 400 TOKEN_EXPIRED", true},
      {"a bad gateway", {{"status", 502}, {"body_text", "<html>"}}, std::nullopt, "unreachable",
       "連不上登入服務,檢查網路後再試", "連不上登入服務:HTTP 502", false},
      {"a throttle", {{"status", 429}, {"body_text", ""}}, std::nullopt, "unreachable", "連不上登入服務,檢查網路後再試",
       "連不上登入服務:HTTP 429", false},
      {"a malformed reply", {{"status", 200}, {"body_text", R"({"id_token":"x"})"}}, std::nullopt, "unreachable",
       "連不上登入服務,檢查網路後再試", "連不上登入服務:回應看不懂:missing field `refresh_token`", false},
  };
  for (const Case& c : cases) {
    // Each case gets a new service, but lines_ and store_ carry on from case to case. The log is
    // searched for a text that belongs to one case alone, so an earlier entry cannot satisfy a
    // later check.
    auto s = make();
    sign_in(*s, "id-0", "ref-0");
    const auto generation = s->generation()->generation.load();
    nlohmann::json script = c.script;
    script["cmd"] = "script";
    script["path"] = "/refresh";
    ASSERT_TRUE(command(script).value("ok", false));
    const auto r = s->refresh();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().status, c.status) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_NE(lines_.all().find(c.log), std::string::npos) << c.name << ": " << lines_.all();
    EXPECT_EQ(s->login_error->get(), c.message) << c.name;
    EXPECT_EQ(status(*s), !c.signed_out) << c.name;
    // Only the refusal moves the generation on, which marks work begun under the old sign-in as
    // outdated.
    EXPECT_EQ(s->generation()->generation.load(), generation + (c.signed_out ? 1 : 0)) << c.name;
    // After a passing fault the refresh token must survive, or the user would have to sign in
    // again because of a network problem.
    EXPECT_EQ(s->refresh_token->get(), c.signed_out ? std::nullopt : std::optional<std::string>("ref-0")) << c.name;
    if (c.signed_out) {
      EXPECT_TRUE(eventually([&] { return store_->seen().back() == "remove"; })) << c.name;
    }
  }
  // No token, key or secret ever reaches the log.
  for (const char* secret : {"ref-0", "id-0", "standin-key", "standin secret"})
    EXPECT_EQ(lines_.all().find(secret), std::string::npos) << secret;
}

TEST_F(SignInTest, AHangingRefreshEndsAtTheClientsLimit) {
  auto s = make();
  sign_in(*s, "id-0", "ref-0");
  // The client's limit, 1 s here instead of its 10 s; the reply would come after 30 s.
  s->http.timeout = 1s;
  ASSERT_TRUE(command({{"cmd", "script"}, {"path", "/refresh"}, {"status", 200}, {"delay_ms", 30000},
                       {"body", {{"id_token", "late"}, {"refresh_token", "late"}, {"expires_in", "1"}}}})
                  .value("ok", false));
  const auto started = std::chrono::steady_clock::now();
  const auto r = s->refresh();
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "unreachable");
  // The lower bound shows that the refresh really waited for its limit and did not fail at once.
  // The upper one leaves room for a slow machine but stays below the 30 s delay, so the late reply
  // cannot have been awaited.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 25s);
  EXPECT_EQ(s->refresh_token->get(), "ref-0");
}

TEST_F(SignInTest, WithoutTokensNothingIsSent) {
  auto s = make();
  EXPECT_EQ(s->id_token(), std::unexpected(unauthenticated_error("請先登入")));
  // An expiring ID token without a refresh token is dropped, login_error untouched.
  {
    std::lock_guard h(s->id_lock);
    s->id = IdToken{"old", kNow + 1000};
  }
  s->login_error->set("earlier");
  EXPECT_EQ(s->id_token(), std::unexpected(unauthenticated_error("登入已失效,請重新登入")));
  EXPECT_FALSE(status(*s));
  EXPECT_EQ(s->login_error->get(), "earlier");
  // Without the web API key a refresh is not sent, and the sign-in stays.
  auto keyless = make(Keys{"", "standin-client.apps", "x"});
  // A lifetime of 0 expires at kNow, so id_token must try a refresh straight away. The missing key
  // then gives unreachable and not unauthenticated, and status stays true.
  sign_in(*keyless, "id-0", "ref-0", "0");
  const auto r = keyless->id_token();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "unreachable");
  EXPECT_TRUE(status(*keyless));
  EXPECT_EQ(recorded("/").size(), 0u);
}

TEST_F(SignInTest, ASignOutDuringARefreshWins) {
  auto s = make();
  sign_in(*s, "id-0", "ref-0");
  // The 3 s delay opens the window in which the sign-out has to land.
  ASSERT_TRUE(command({{"cmd", "script"}, {"path", "/refresh"}, {"status", 200}, {"delay_ms", 3000},
                       {"body", {{"id_token", "id-1"}, {"refresh_token", "ref-1"}, {"expires_in", "60"}}}})
                  .value("ok", false));
  // The sign-out comes while the stand-in holds the request.
  std::thread out([&] {
    EXPECT_TRUE(eventually([&] { return recorded("/refresh").size() == 1; }));
    s->sign_out();
  });
  const auto r = s->refresh();
  // Must come before the fatal assertion: returning from the test with a joinable thread would
  // terminate the whole process.
  out.join();
  ASSERT_FALSE(r);
  // The reply itself was a good 200, yet its tokens are dropped because the sign-out came first.
  EXPECT_EQ(r.error().code, "signed_out");
  EXPECT_FALSE(status(*s));
  // Two sign-outs: each moves the generation on and queues its delete.
  const auto g = s->generation()->generation.load();
  // Signing out while already signed out still counts. With the one from the thread this makes two
  // "remove" calls in the store.
  s->sign_out();
  EXPECT_EQ(s->generation()->generation.load(), g + 1);
  EXPECT_TRUE(eventually([&] {
    const auto calls = store_->seen();
    return std::count(calls.begin(), calls.end(), "remove") == 2;
  }));
}

TEST_F(SignInTest, AClosedWorkerSendsNothing) {
  auto s = make();
  sign_in(*s, "id-0", "ref-0");
  api_thread::close(*s->worker);
  // Called directly, below refresh(), so the failure arrives as a SignInFailure and not yet as an
  // API error.
  const auto r = request_refresh(*s, "ref-0");
  EXPECT_EQ(r, std::unexpected(SignInFailure{FailureKind::unreachable, "引擎正在結束"}));
  EXPECT_EQ(recorded("/").size(), 0u);
}

TEST_F(SignInTest, TheStoredTokenIsRestoredAtStart) {
  // Has to be set before make(), because the store is read as the service starts.
  store_->stored = "stored/1";
  auto s = make();
  EXPECT_EQ(s->refresh_token->get(), "stored/1");
  // A restored refresh token alone counts as signed in; no ID token has been fetched yet.
  EXPECT_TRUE(status(*s));
  EXPECT_EQ(s->login_error->get(), std::nullopt);
}

TEST_F(SignInTest, AFailedReadSignsOutWithItsText) {
  store_->read_failure = "no keyring";
  // Both store directions fail, yet the log may hold only the line about the read.
  store_->write_fails = true;
  auto s = make();
  EXPECT_FALSE(status(*s));
  EXPECT_EQ(s->login_error->get(), "讀不到登入資料,請重新登入");
  sign_in(*s);  // the sign-in works for this run; the store's failure was said once
  // The two calls are the read and the write of the sign-in. Waiting for the write means the log
  // is compared after the second call has reached the store.
  EXPECT_TRUE(eventually([&] { return store_->seen().size() == 2; }));
  EXPECT_EQ(lines_.all(), "讀不到鑰匙圈:no keyring\n");
  EXPECT_EQ(s->id_token(), "id-0");
}

TEST_F(SignInTest, WhileReadingTheStoreCallsWaitAndANewerSignInWins) {
  store_->stored = "old";
  // Set before the start so that the very first read blocks. make() cannot be used here, as it
  // waits for that read to end. The store gives up holding after 10 s by itself.
  store_->hold_read = true;
  auto made = start_service(Keys{"k", "c", "s"}, endpoints_for(url_), std::make_unique<LoggedStore>(store_),
                            [this] { return clock_.load(); }, lines_.sink());
  ASSERT_TRUE(made);
  SignInService& s = **made;
  const auto waiting = s.id_token();
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().code, "waiting_storage");
  // In seconds: the caller is told to come back soon, since the state is only not known yet.
  EXPECT_EQ(waiting.error().retry_after, 1u);
  sign_in(s, "id-new", "ref-new");
  EXPECT_EQ(s.id_token(), "id-new");  // a valid token is handed out at once
  store_->release();
  EXPECT_TRUE(eventually([&] { return !s.storage_state->reading.load(); }));
  EXPECT_EQ(s.refresh_token->get(), "ref-new");  // the read's "old" was dropped
  // The full list is compared: the write follows the held read, and "old" is neither written back
  // nor removed.
  EXPECT_TRUE(eventually([&] { return store_->seen() == std::vector<std::string>{"read", "write:ref-new"}; }));
}

}  // namespace
}  // namespace vt::signin

namespace vt::signin {
namespace {

// A REST call whose ID token the API refuses refreshes once through the identity service and
// goes out again with the new token.
TEST_F(SignInTest, A401LeadsToExactlyOneRefresh) {
  auto api = child_process::Child::start(child_process::standin_command(VT_PYTHON, VT_SOURCE_DIR, "api_standin.py"));
  ASSERT_TRUE(api.ok()) << api.error();
  const std::string api_url = child_process::string_field(api.ready_line(), "url").value_or("");
  // Both tokens belong to the same account, and id-0 is then expired at the API only. The service
  // still sees an hour left on it, so the refresh can only come from the 401 and not from the
  // expiry margin.
  ASSERT_TRUE(api.request(R"({"cmd":"token","token":"id-0","account":"ann"})", 5s));
  ASSERT_TRUE(api.request(R"({"cmd":"token","token":"id-1","account":"ann"})", 5s));
  ASSERT_TRUE(api.request(R"({"cmd":"expire_token","token":"id-0"})", 5s));
  auto s = make();
  sign_in(*s, "id-0", "ref-0");
  ASSERT_TRUE(command({{"cmd", "script"}, {"path", "/refresh"}, {"status", 200},
                       {"body", {{"id_token", "id-1"}, {"refresh_token", "ref-1"}, {"expires_in", "3600"}}}})
                  .value("ok", false));
  // The sign-in service itself is the handle's token source, so the API call and the refresh work
  // on the same token set.
  const api_thread::ApiHandle handle = api_standin::test_handle(api_url, std::shared_ptr<api::TokenSource>(s));
  const auto me = api::blocking_call(handle, [](api_thread::ApiHandle h, std::uint64_t g) { return api::get_me(std::move(h), g); });
  ASSERT_TRUE(me) << api::text_form(me.error());
  EXPECT_EQ(recorded("/refresh").size(), 1u);
  const auto listed = nlohmann::json::parse(api.request(R"({"cmd":"requests","path":"/v1/me"})", 5s).value_or("{}"));
  // One refused request and one repeat; the headers below show that the repeat carried the new
  // token.
  ASSERT_EQ(listed["requests"].size(), 2u);
  EXPECT_EQ(api_standin::header_value(listed["requests"][0], "authorization"), "Bearer id-0");
  EXPECT_EQ(api_standin::header_value(listed["requests"][1], "authorization"), "Bearer id-1");
  api_thread::close(*handle.worker);
}

}  // namespace
}  // namespace vt::signin

namespace vt::signin {
namespace {

// Set by testing/keyring_session.sh: a private D-Bus session with its own gnome-keyring.
bool private_keyring() {
  // Unset or any value other than exactly "1" means no private session.
  const char* v = std::getenv("VT_KEYRING_SESSION");
  return v && std::string_view(v) == "1";
}

// A sign-in stored through the Secret Service is found by the next service, as by the next
// run of the application; a sign-out deletes it there too.
TEST_F(SignInTest, ARestartFindsTheSignInInTheKeyring) {
  if (!private_keyring()) GTEST_SKIP() << "runs inside testing/keyring_session.sh";
  const std::string name = "com.tolvane.vantrelo.restart-test";
  // Each call builds a new service over the same keyring entry, which stands for one run of the
  // application.
  const auto started = [&] {
    auto made = start_service(Keys{"standin-key/+", "standin-client.apps", "x"}, endpoints_for(url_),
                              keyring::store(name), [this] { return clock_.load(); }, lines_.sink());
    EXPECT_TRUE(made);
    auto s = std::move(*made);
    EXPECT_TRUE(eventually([&] { return !s->storage_state->reading.load(); }));
    return s;
  };
  {
    // The first service goes out of scope with this block, so the second can learn the token only
    // from the keyring.
    auto first = started();
    EXPECT_FALSE(status(*first));
    sign_in(*first, "id-0", "ref/0+");
    EXPECT_TRUE(eventually([&] {
      // Reads through a separate store object, because the service queues its write and the entry
      // may appear a little later.
      const auto read = keyring::store(name)->read();
      return read && *read == std::optional<std::string>("ref/0+");
    }));
  }
  auto second = started();
  EXPECT_EQ(second->refresh_token->get(), "ref/0+");
  EXPECT_TRUE(status(*second));
  second->sign_out();
  EXPECT_TRUE(eventually([&] {
    const auto read = keyring::store(name)->read();
    // The read must succeed and find nothing; a failing read does not count as a deletion.
    return read && !*read;
  }));
  EXPECT_EQ(lines_.all(), "");
}

}  // namespace
}  // namespace vt::signin
