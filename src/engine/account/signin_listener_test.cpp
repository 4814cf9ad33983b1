#include "engine/account/signin_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/eventually.h"

namespace vt::signin {
namespace {

using namespace std::chrono_literals;
using vt::testing::eventually;

TEST(SignInListener, QueryValuesDecodeTheFirstMatch) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> value;
  };
  // "%4a" and "%4A" are both 4 * 16 + 10 = 74, "J". "%4" is too short and "%zz1" not hex, so both
  // stay as written. In "state&state=" the first piece has no "=" and is skipped, and the second
  // gives an empty value, which differs from none.
  const Case cases[] = {
      {"a=%4a%4A", "a", "JJ"},
      {"a=x+y", "a", "x y"},
      {"a=%4", "a", "%4"},
      {"a=%zz1", "a", "%zz1"},
      {"state=1&state=2", "state", "1"},
      {"st%61te=1", "state", std::nullopt},  // names are not decoded
      {"state&state=", "state", ""},
      {"", "state", std::nullopt},
      {"a=%FF", "a", "\xEF\xBF\xBD"},  // invalid UTF-8 becomes U+FFFD
  };
  for (const Case& c : cases) EXPECT_EQ(query_value(c.query, c.name), c.value) << c.query;
}

TEST(SignInListener, TheFailurePageEscapesItsText) {
  // The "&" of an entity just written must not be escaped again, and the quotes come through
  // unchanged.
  EXPECT_EQ(html_escape("a<b>&\"c\""), "a&lt;b&gt;&amp;\"c\"");
  const std::string page = failure_page("x<&");
  const std::string body =
      "<!doctype html><meta charset=utf-8><title>Vantrelo</title>"
      "<body style=\"background:#1b1b22;color:#e6e8ec;font:20px system-ui;padding:48px\">"
      "<h1 style=\"color:#ffe066\">登入沒有完成</h1><p>x&lt;&amp;</p>";
  // The length is taken from size(), in bytes: the Chinese heading counts three for each
  // character.
  EXPECT_EQ(page, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  // Only the endings are compared, since the site in front of them is set by the build.
  EXPECT_TRUE(signed_in_page(std::nullopt).ends_with("/signed-in/"));
  EXPECT_TRUE(signed_in_page(std::string("ab")).ends_with("/signed-in/#app=ab"));
}

// An attempt against the sign-in stand-in, whose scripted browser drives the listener.
class SignInFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_ = child_process::Child::start(child_process::standin_command(VT_PYTHON, VT_SOURCE_DIR, "signin_standin.py"));
    ASSERT_TRUE(standin_.ok()) << standin_.error();
    url_ = child_process::string_field(standin_.ready_line(), "url").value_or("");
    auto made = start_service(Keys{"standin-key/+", "standin-client.apps", "standin secret/+"}, endpoints_for(url_),
                              credentials::memory_store(), {}, [this](std::string_view line) {
                                // The service logs from the thread "sign-in" while a test may be
                                // reading, so both sides take lines_lock_.
                                std::lock_guard h(lines_lock_);
                                lines_ += std::string(line) + "\n";
                              });
    ASSERT_TRUE(made);
    service_ = *made;
    // The service reads its stored credentials in the background; a test that began earlier could
    // see its state change underneath it.
    ASSERT_TRUE(eventually([&] { return !service_->storage_state->reading.load(); }));
  }
  void TearDown() override {
    // stopping_ is null after the test that drops it, and there the expired flag ends the listener
    // instead. service_ is null when SetUp failed early, as TearDown runs even then.
    if (stopping_) stopping_->store(true);
    if (!service_) return;
    // The listener ends before the fixture its log writes to goes away.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard h(service_->cancel_lock);
      return service_->listener_cancel == nullptr;
    }));
  }

  // No reply within 30 seconds becomes an empty object. Tests then read fields with a default
  // chosen to fail, such as 99.0 seconds against an upper bound.
  nlohmann::json command(const nlohmann::json& cmd) {
    return nlohmann::json::parse(standin_.request(cmd.dump(), 30s).value_or("{}"), nullptr, false);
  }

  // Starts an attempt; the port its URL names.
  std::string start() {
    auto url = start_sign_in(service_, [this] { ++signed_in_; }, stopping_, "https://web.example/signed-in/");
    EXPECT_TRUE(url) << (url ? "" : url.error());
    return url.value_or("");
  }
  static int port_of(const std::string& url) {
    // "localhost%3A" is 12 characters long, so the number starts at `at` + 12, and stoi stops at
    // the "%" of the "%2F" behind it. A URL without the marker gives 0.
    const auto at = url.find("localhost%3A");
    return at == std::string::npos ? 0 : std::stoi(url.substr(at + 12));
  }
  nlohmann::json raw(int port, const std::string& text, double wait_s = 10) {
    return command({{"cmd", "raw"}, {"port", port}, {"text", text}, {"wait_s", wait_s}});
  }
  static std::string get(std::string_view target, int port, std::string_view host = {}) {
    return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " +
           (host.empty() ? "127.0.0.1:" + std::to_string(port) : std::string(host)) + "\r\n\r\n";
  }
  std::string lines() {
    std::lock_guard h(lines_lock_);
    return lines_;
  }

  child_process::Child standin_;
  std::string url_;
  std::shared_ptr<SignInService> service_;
  std::shared_ptr<std::atomic<bool>> stopping_ = std::make_shared<std::atomic<bool>>(false);
  // Atomic because the callback counts on the thread "sign-in" while the test reads it.
  std::atomic<int> signed_in_{0};
  std::mutex lines_lock_;
  std::string lines_;
};

TEST_F(SignInFlow, TheAuthorizationUrlCarriesPkceAndState) {
  const std::string url = start();
  ASSERT_TRUE(url.starts_with(url_ + "/auth?client_id=standin-client.apps&redirect_uri=http%3A%2F%2Flocalhost%3A")) << url;
  EXPECT_NE(url.find("%2Fauth%2Fgoogle&response_type=code&scope=openid%20email%20profile&code_challenge="), std::string::npos);
  const auto state = query_value(url.substr(url.find('?') + 1), "state");
  const auto challenge = query_value(url.substr(url.find('?') + 1), "code_challenge");
  ASSERT_TRUE(state && challenge);
  // Base64 carries 6 bits a character: 16 random bytes are 128 bits and need 22 characters, the
  // 32-byte SHA-256 digest 256 bits and 43.
  EXPECT_EQ(state->size(), 22u);
  EXPECT_EQ(challenge->size(), 43u);
  for (const char c : *state + *challenge) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
  // The state appears unescaped: its URL-safe alphabet has no character that needs
  // percent-encoding.
  EXPECT_TRUE(url.ends_with("&code_challenge_method=S256&state=" + *state + "&prompt=select_account"));
  std::lock_guard h(service_->pending_lock);
  ASSERT_TRUE(service_->pending);
  EXPECT_EQ(service_->pending->state, *state);
  EXPECT_EQ(service_->pending->redirect_uri, "http://localhost:" + std::to_string(port_of(url)) + "/auth/google");
}

TEST_F(SignInFlow, StrayRequestsGet404AndTheSignInGoesOn) {
  // Planted so that the check after start() shows a real clearing and not a value that was empty
  // all along.
  service_->login_error->set("an earlier failure");
  const std::string url = start();
  EXPECT_EQ(service_->login_error->get(), std::nullopt);  // a new attempt clears it
  const int port = port_of(url);
  const std::string not_found(kNotTheCallback);
  EXPECT_EQ(raw(port, get("/favicon.ico", port))["answer"], not_found);
  // The path is right here and in the next two, so each 404 has one cause: the host's letter case,
  // a foreign port, then the method.
  EXPECT_EQ(raw(port, get("/auth/google?state=x", port, "LOCALHOST:" + std::to_string(port)))["answer"], not_found);
  EXPECT_EQ(raw(port, get("/auth/google?state=x", port, "127.0.0.1:1"))["answer"], not_found);
  EXPECT_EQ(raw(port, "POST /auth/google HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n")["answer"], not_found);
  const auto idle = raw(port, "", 5);
  EXPECT_EQ(idle["answer"], not_found);
  // The bounds sit around the 2-second receive limit: an answer much sooner would mean the
  // listener did not wait, a later one that the limit did not end the silence.
  EXPECT_GE(idle.value("seconds", 0.0), 1.8);
  EXPECT_LT(idle.value("seconds", 0.0), 4.0);
  // A wrong or missing state gets the mismatch page; the attempt is not used up.
  const auto wrong = raw(port, get("/auth/google?state=nope&code=c", port));
  EXPECT_NE(wrong.value("answer", "").find(html_escape(kStateMismatch)), std::string::npos) << wrong;
  // Upper-case "HOST" with "localhost" is accepted, so this request gets past the 404 and fails
  // only for its missing state.
  EXPECT_NE(raw(port, "GET /auth/google HTTP/1.1\r\nHOST: localhost:" + std::to_string(port) + "\r\n\r\n")
                .value("answer", "")
                .find(html_escape(kStateMismatch)),
            std::string::npos);
  EXPECT_EQ(service_->login_error->get(), std::nullopt);
  // The real callback still completes: the stand-in's browser follows the redirect.
  const auto done = command({{"cmd", "browse"}, {"url", url}});
  EXPECT_EQ(done.value("status", 0), 302) << done;
  EXPECT_EQ(done["headers"].value("location", ""), "https://web.example/signed-in/");
  // Has to be awaited: the redirect goes out first, and the callback runs only after the socket is
  // closed and the cancel flag cleared.
  EXPECT_TRUE(eventually([&] { return signed_in_.load() == 1; }));
  EXPECT_TRUE(status(*service_));
  EXPECT_EQ(service_->generation()->generation.load(), 1u);
  const auto issued = command({{"cmd", "issued"}});
  EXPECT_EQ(service_->refresh_token->get(), issued["refresh_tokens"][0].get<std::string>());
  EXPECT_EQ(service_->id_token(), issued["id_tokens"][0].get<std::string>());
  // The listener has ended: the same address answers no more.
  EXPECT_TRUE(eventually([&] { return raw(port, get("/auth/google", port), 1).value("refused", false); }));
  // Neither the stray requests, the mismatches nor the success may write to the log.
  EXPECT_EQ(lines(), "");
}

TEST_F(SignInFlow, ACallbackWithAnErrorEndsTheAttempt) {
  const std::string url = start();
  const int port = port_of(url);
  const std::string state = *query_value(url.substr(url.find('?') + 1), "state");
  // The state is the right one, so the attempt is claimed before the error is looked at; with a
  // wrong state the attempt would have gone on.
  const auto page = raw(port, get("/auth/google?state=" + state + "&error=access_denied", port));
  EXPECT_NE(page.value("answer", "").find(std::string(kTryAgain)), std::string::npos) << page;
  // Needs no waiting, because login_error is set before the page is sent.
  EXPECT_EQ(service_->login_error->get(), std::string(kTryAgain));
  EXPECT_TRUE(eventually([&] { return raw(port, get("/", port), 1).value("refused", false); }));
  EXPECT_EQ(signed_in_.load(), 0);
  EXPECT_FALSE(status(*service_));
}

TEST_F(SignInFlow, ARefusedExchangeShowsTheRetryPage) {
  const std::string url = start();
  ASSERT_TRUE(command({{"cmd", "script"}, {"path", "/token"}, {"status", 400}, {"body", {{"error", "invalid_grant"}}}})
                  .value("ok", false));
  const auto done = command({{"cmd", "browse"}, {"url", url}});
  EXPECT_NE(done.value("body", "").find(std::string(kTryAgain)), std::string::npos) << done;
  // The reason from the server appears in the log line only; the page and login_error carry the
  // general text.
  EXPECT_EQ(lines(), "登入被拒絕:HTTP 400 invalid_grant\n");
  EXPECT_EQ(service_->login_error->get(), std::string(kTryAgain));
  EXPECT_FALSE(status(*service_));
}

TEST_F(SignInFlow, ASecondSignInEndsTheFirstListener) {
  const std::string first = start();
  const std::string second = start();
  // The second port is bound before the first attempt is cancelled, so both are open for a moment
  // and cannot be the same.
  EXPECT_NE(port_of(first), port_of(second));
  EXPECT_NE(query_value(first.substr(first.find('?') + 1), "state"), query_value(second.substr(second.find('?') + 1), "state"));
  EXPECT_TRUE(eventually([&] { return raw(port_of(first), "", 1).value("refused", false); }));
  const auto done = command({{"cmd", "browse"}, {"url", second}});
  EXPECT_EQ(done.value("status", 0), 302) << done;
}

TEST_F(SignInFlow, TheEnginesStopEndsTheListener) {
  const std::string url = start();
  stopping_->store(true);
  EXPECT_TRUE(eventually([&] { return raw(port_of(url), "", 1).value("refused", false); }));
}

// A request that never ends (a byte every 1.5 s, no blank line) is answered when the
// connection's time is up, and the attempt goes on.
TEST_F(SignInFlow, AConnectionThatNeverEndsIsAnsweredWhenItsTimeIsUp) {
  const std::string url = start();
  const int port = port_of(url);
  // 30 bytes of request plus 20 are 50 bytes, one every 1.5 seconds. Each arrives inside the
  // 2-second receive limit, so only the 10-second connection limit can end this.
  const std::string drip = "GET /favicon.ico HTTP/1.1\r\nX: " + std::string(20, 'x');  // 75 s of it
  const auto slow = command({{"cmd", "raw"}, {"port", port}, {"text", drip}, {"every_s", 1.5}, {"wait_s", 10}});
  EXPECT_EQ(slow.value("answer", ""), std::string(kNotTheCallback)) << slow;
  // Well above the 10-second limit to allow for a slow machine, yet far below the 75 seconds of
  // the full drip.
  EXPECT_LT(slow.value("seconds", 99.0), 20.0) << slow;
  // The attempt still completes.
  EXPECT_EQ(command({{"cmd", "browse"}, {"url", url}}).value("status", 0), 302);
}

// The engine's stop flag ends a listener even while it serves a connection that never ends.
TEST_F(SignInFlow, TheEnginesStopEndsTheListenerWhileItServes) {
  const std::string url = start();
  const int port = port_of(url);
  const std::string drip = "GET /favicon.ico HTTP/1.1\r\nX: " + std::string(30, 'x');  // 90 s of it
  // Written without waiting for the reply, unlike command(), since the test must set the stop flag
  // while the drip is still running. The reply is read further down.
  ASSERT_TRUE(standin_.write_line(nlohmann::json{{"cmd", "raw"}, {"port", port}, {"text", drip}, {"every_s", 1.5}, {"wait_s", 10}}.dump()));
  // By then the drip's first bytes have long been taken in; had they not, the flag would end
  // the listener before it, all the same.
  std::this_thread::sleep_for(1s);
  stopping_->store(true);
  const auto slow = nlohmann::json::parse(standin_.read_line(60s).value_or("{}"), nullptr, false);
  // Below the 10-second connection limit, so passing shows that the flag ended the connection and
  // not the time limit.
  EXPECT_LT(slow.value("seconds", 99.0), 8.0) << slow;
  EXPECT_TRUE(eventually([&] { return raw(port, "", 1).value("refused", false); }));
}

// The listener holds the engine's stop flag, and with it the engine, only weakly: an engine
// that is gone ends it.
TEST_F(SignInFlow, TheListenerDoesNotKeepTheEngineAlive) {
  const std::string url = start();
  const std::weak_ptr<std::atomic<bool>> engine = stopping_;
  stopping_.reset();  // the engine goes, its flag never set
  // Awaited, not checked once: the listener's poll may hold the flag through a short-lived shared
  // pointer at this very moment.
  EXPECT_TRUE(eventually([&] { return engine.expired(); }, 2s));
  EXPECT_TRUE(eventually([&] { return raw(port_of(url), "", 1).value("refused", false); }));
}

TEST_F(SignInFlow, MissingConfigurationIsRefusedBeforeAnything) {
  auto made = start_service(Keys{"", "standin-client.apps", "x"}, endpoints_for(url_), credentials::memory_store());
  ASSERT_TRUE(made);
  auto url = start_sign_in(*made, {}, stopping_, "p");
  EXPECT_EQ(url, std::unexpected(std::string("還沒設定 Google 登入(VANTRELO_GOOGLE_CLIENT_ID、VANTRELO_FIREBASE_API_KEY)")));
  std::lock_guard h((*made)->pending_lock);
  // The refusal comes after the port is opened but before the verifier, the state and the thread,
  // so nothing is pending and no listener has to be waited for.
  EXPECT_FALSE((*made)->pending);
}

}  // namespace
}  // namespace vt::signin
