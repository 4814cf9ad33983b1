#include "engine/api/https.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "engine/api/api_standin_test_fixture.h"

namespace vt::https {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using api_thread::Task;
using net::TransportError;

class Https : public api_standin::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    auto w = api_thread::spawn();
    ASSERT_TRUE(w);
    worker_ = *w;
    // One value is empty on purpose: curl drops a header written as "name:", so this shows whether
    // the other spelling gets through.
    client_.default_headers = {{"x-app-version", ""}, {"x-app-platform", "linux"}, {"x-app-features", "latest-ticket"}};
  }

  // Carries out one request from start to end. The outer result says whether the worker answered
  // within 10 seconds, the inner one how the transfer went; a missing answer is recorded as a test
  // failure and also returned as an error, so callers need to check only one.
  Result run(net::Request request, net::HttpClient client) {
    auto r = api_thread::call_and_wait<Result>(
        *worker_, [client = std::move(client), request = std::move(request)]() mutable { return send(client, request); },
        Clock::now() + 10s);
    EXPECT_TRUE(r);
    if (!r) return std::unexpected(TransportError{TransportError::Kind::failed, "no reply"});
    return std::move(*r);
  }
  Result run(net::Request request) { return run(std::move(request), client_); }

  // Tests that need other limits change a copy, so these defaults hold for each plain run.
  net::HttpClient client_;
  std::shared_ptr<api_thread::ApiThread> worker_;
};

TEST_F(Https, DefaultHeadersGoWithTheRequestAndItsOwnHeadersWin) {
  // The platform header differs from the default in case as well as value, so the default is
  // replaced only if names are compared without regard to case.
  auto reply = run({"POST", url_ + "/v1/rooms/5/leave",
                    {{"x-dev-account", "tester"}, {"X-App-Platform", "mine"}, {"content-length", "0"}}, ""});
  ASSERT_TRUE(reply) << reply.error().description;
  // Nothing is scripted for this path. The 404 still counts as a reply, since an HTTP error status
  // is not a transport error.
  EXPECT_EQ(reply->status, 404);
  const std::string log = requests();
  EXPECT_NE(log.find(R"(["x-app-features","latest-ticket"])"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(["x-app-version",""])"), std::string::npos) << log;  // an empty value is still sent
  EXPECT_NE(log.find(R"(["X-App-Platform","mine"])"), std::string::npos) << log;
  // The default's value must be gone altogether, not sent as a second header beside the request's
  // own.
  EXPECT_EQ(log.find(R"("linux")"), std::string::npos) << log;
  // The request's own content-length, not a second one of curl's.
  EXPECT_NE(log.find(R"(["content-length","0"])"), std::string::npos) << log;
  // The search minds case: curl would write its own header with capitals, while the request's is
  // in lower case and does not match.
  EXPECT_EQ(log.find("Content-Length"), std::string::npos) << log;
  EXPECT_EQ(log.find("Content-Type"), std::string::npos) << log;  // none of curl's own
  EXPECT_EQ(log.find("Accept"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("target":"/v1/rooms/5/leave")"), std::string::npos) << log;
}

// Follows one scripted reply back through the callbacks: the server sends "X-Test", and
// keep_header stores it as "x-test" with the spaces around the value trimmed and the one inside
// kept.
TEST_F(Https, TheReplyCarriesStatusLowerCaseHeadersAndBody) {
  command(R"({"cmd":"script","method":"PUT","path":"/v1/me","status":201,"body":{"a":1},"headers":{"X-Test":"v 1"}})");
  auto reply = run({"PUT", url_ + "/v1/me", {{"content-type", "application/json"}}, R"({"display_name":"x"})"});
  ASSERT_TRUE(reply) << reply.error().description;
  EXPECT_EQ(reply->status, 201);
  EXPECT_EQ(reply->body, R"({"a":1})");
  EXPECT_NE(std::find(reply->headers.begin(), reply->headers.end(), std::pair<std::string, std::string>("x-test", "v 1")),
            reply->headers.end());
  // The log is JSON that holds the body as a string, hence the escaped quotes in the pattern.
  EXPECT_NE(requests().find(R"("body":"{\"display_name\":\"x\"}")"), std::string::npos) << requests();
}

// The reply is held for 3000 ms, so a limit of 300 or 200 ms has to end the transfer long before
// it comes.
TEST_F(Https, TheClientsTimeLimitHoldsForEveryRequest) {
  command(R"({"cmd":"script","path":"/v1/me","delay_ms":3000,"count":0})");
  net::HttpClient quick = client_;
  quick.timeout = 300ms;
  auto reply = run({"GET", url_ + "/v1/me", {}, ""}, quick);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, TransportError::Kind::timed_out) << reply.error().description;
  // The long-poll limit applies to long polls only.
  quick.long_timeout = 200ms;
  // Now longer than the delay: if the long poll went by this limit instead of long_timeout, the
  // reply would arrive and the test would fail.
  quick.timeout = 10s;
  reply = run({"GET", url_ + "/v1/me", {}, "", true}, quick);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, TransportError::Kind::timed_out);
}

// Tries both caps from either side. A body of exactly 1000 bytes passes and 1001 fails, as
// keep_body refuses only what goes past the cap.
TEST_F(Https, ARepliesBodyOrHeadersPastTheirCapsFailTheRequest) {
  net::HttpClient capped = client_;
  capped.max_body_bytes = 1000;
  capped.max_header_bytes = 2000;
  // The strings go into the JSON unescaped, which works because the cases use only runs of one
  // letter.
  const auto script = [&](const std::string& body, const std::string& header) {
    command(R"({"cmd":"script","path":"/v1/me","status":200,"body_text":")" + body + R"(","headers":{"X-Big":")" + header +
            R"("}})");
  };
  struct Case {
    const char* name;
    // Lengths of the scripted body and of the X-Big value alone. The status line and the other
    // headers count towards the cap too, so the passing case stays well below 2000.
    std::size_t body, header;
    bool long_poll;
    const char* fault;  // empty: the reply arrives whole
  };
  const Case cases[] = {
      {"at both caps", 1000, 1000, false, ""},
      {"body one byte past", 1001, 10, false, "回應太大:內容超過 1000 位元組"},
      {"a long poll's body past", 5000, 10, true, "回應太大:內容超過 1000 位元組"},
      {"headers past", 10, 2100, false, "回應太大:標頭超過 2000 位元組"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(std::string(c.body, 'b'), std::string(c.header, 'h'));
    auto reply = run({"GET", url_ + "/v1/me", {{"x-dev-account", "tester"}}, "", c.long_poll}, capped);
    // Tests the first character, which is the terminating NUL for an empty string.
    if (!*c.fault) {
      ASSERT_TRUE(reply) << reply.error().description;
      EXPECT_EQ(reply->body.size(), c.body);
      continue;
    }
    ASSERT_FALSE(reply) << reply->body.size();
    EXPECT_EQ(reply.error().kind, TransportError::Kind::failed);
    EXPECT_EQ(reply.error().description, c.fault);
  }
  // The road stays open for the next reply.
  auto reply = run({"GET", url_ + "/v1/me", {{"x-dev-account", "tester"}}, ""}, capped);
  ASSERT_TRUE(reply) << reply.error().description;
  EXPECT_EQ(reply->status, 200);
}

// The server closes without answering. kind_of has no case for that, so it comes back as failed
// and not as connect, which is for connections that were never made.
TEST_F(Https, ADroppedConnectionIsATransportError) {
  command(R"({"cmd":"script","path":"/v1/me","drop":true})");
  auto reply = run({"GET", url_ + "/v1/me", {{"x-dev-account", "tester"}}, ""});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, TransportError::Kind::failed) << reply.error().description;
  // The next request gets through on a fresh connection.
  reply = run({"GET", url_ + "/v1/me", {{"x-dev-account", "tester"}}, ""});
  ASSERT_TRUE(reply) << reply.error().description;
  EXPECT_EQ(reply->status, 200);
}

// Each request starts after the one before has ended, so a socket left unwatched between two
// transfers would show up as a request that hangs.
TEST_F(Https, ConsecutiveRequestsAllArrive) {
  for (int i = 0; i < 20; ++i) {
    auto reply = run({"GET", url_ + "/v1/me", {{"x-dev-account", "tester"}}, ""});
    ASSERT_TRUE(reply) << i << " " << reply.error().description;
    EXPECT_EQ(reply->status, 200);
  }
}

TEST_F(Https, ABodyCanArriveInPiecesThroughRedirectsAndBeStopped) {
  // Far more than curl hands over in one call, at most 16384 bytes by default, so on_body has to
  // be called at least 19 times.
  const std::string big(300000, 'z');
  // Three redirects are scripted because three requests below go to the old path: one that does
  // not follow, one that does and one that is stopped.
  command(R"({"cmd":"script","method":"GET","path":"/v1/old","count":3,"status":302,"body_text":"",)"
          R"("headers":{"Location":"/v1/new"}})");
  command(R"({"cmd":"script","method":"GET","path":"/v1/new","count":3,"status":200,"body_text":")" + big + R"("})");
  // Without following, the redirect itself is the reply.
  auto plain = run({"GET", url_ + "/v1/old", {}, ""});
  ASSERT_TRUE(plain) << plain.error().description;
  EXPECT_EQ(plain->status, 302);

  net::HttpClient client = client_;
  client.follow_redirects = true;
  // Shared because the request, and on_body with it, is copied for each run. The worker's thread
  // fills them, and they are read here only after run has returned.
  auto got = std::make_shared<std::vector<std::pair<std::uint16_t, std::size_t>>>();
  auto bytes = std::make_shared<std::string>();
  net::Request request{"GET", url_ + "/v1/old", {}, ""};
  request.on_body = [got, bytes](std::uint16_t status, std::string_view piece) {
    got->emplace_back(status, piece.size());
    bytes->append(piece);
    return true;
  };
  auto reply = run(request, client);
  ASSERT_TRUE(reply) << reply.error().description;
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->body.empty());  // it went to on_body
  EXPECT_EQ(*bytes, big);
  ASSERT_GT(got->size(), 1u);
  // No piece may carry 302: the body of a redirect that is followed does not reach the receiver.
  for (const auto& [status, n] : *got) EXPECT_EQ(status, 200);

  // A receiver that says no ends the transfer as failed.
  request.on_body = [](std::uint16_t, std::string_view) { return false; };
  auto stopped = run(request, client);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, TransportError::Kind::failed);
}

// Each case must fail in prepare, either at the URL check or at header_safe.
TEST_F(Https, RefusedBeforeAnythingIsSent) {
  const struct {
    const char* name;
    net::Request request;
  } cases[] = {
      {"http to a remote host", {"GET", "http://192.0.2.10/v1/me", {}, ""}},
      {"http to a name", {"GET", "http://example.com/v1/me", {}, ""}},
      {"http to a remote v6 host", {"GET", "http://[2001:db8::1]/v1/me", {}, ""}},
      {"another scheme", {"GET", "ftp://127.0.0.1/x", {}, ""}},
      {"not a URL", {"GET", "::", {}, ""}},
      {"a line break in a header", {"GET", url_ + "/v1/me", {{"x-dev-account", "a\r\nx-evil: 1"}}, ""}},
  };
  for (const auto& c : cases) {
    auto reply = run(c.request);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error().kind, TransportError::Kind::refused) << c.name << ": " << reply.error().description;
  }
  EXPECT_EQ(requests().find("\"method\""), std::string::npos) << requests();
}

// The first half shows that a usable local address does no harm, the second that the setting
// really reaches curl, since an address this machine lacks makes the transfer fail.
TEST_F(Https, BindsToTheClientsLocalAddress) {
  net::HttpClient bound = client_;
  bound.local_address = "127.0.0.1";
  auto reply = run({"GET", url_ + "/v1/me", {{"x-dev-account", "tester"}}, ""}, bound);
  ASSERT_TRUE(reply) << reply.error().description;
  EXPECT_EQ(reply->status, 200);
  bound.local_address = "192.0.2.1";  // not an address of this machine: nothing can be bound
  reply = run({"GET", url_ + "/v1/me", {{"x-dev-account", "tester"}}, ""}, bound);
  ASSERT_FALSE(reply);
  // The bind fails before there is a connection; kind_of puts curl's code for it among the connect
  // errors.
  EXPECT_EQ(reply.error().kind, TransportError::Kind::connect) << reply.error().description;
}

// Cancels a transfer while the server holds the reply back for 5000 ms. The call blocks, so it
// runs in a thread of its own and leaves this one free to abort.
TEST_F(Https, ACancelledTransferEndsAtOnce) {
  command(R"({"cmd":"script","path":"/v1/me","delay_ms":5000})");
  // Starts as timed_out, a value the test does not expect, so the check below passes only if the
  // call really came back with no_reply.
  std::expected<Result, api_thread::WaitFailure> outcome = std::unexpected(api_thread::WaitFailure::timed_out);
  std::thread caller([&] {
    outcome = api_thread::call_and_wait<Result>(
        *worker_, [this]() { return send(client_, {"GET", url_ + "/v1/me", {{"x-dev-account", "t"}}, ""}); },
        Clock::now() + 10s);
  });
  // Makes sure that the request has reached the server, so that the abort meets a transfer in
  // flight and not one still to be started.
  ASSERT_TRUE(wait_recorded("/v1/me"));
  const auto begin = Clock::now();
  api_thread::abort_all(*worker_);
  // After the join the other thread is done with outcome, and it can be read here without a lock.
  caller.join();
  EXPECT_EQ(outcome, std::unexpected(api_thread::WaitFailure::no_reply));
  EXPECT_LT(Clock::now() - begin, 3s);  // well before the held reply
  // The runtime serves the next request as usual.
  auto reply = run({"GET", url_ + "/v1/rooms/1", {{"x-dev-account", "t"}}, ""});
  ASSERT_TRUE(reply) << reply.error().description;
  EXPECT_EQ(reply->status, 404);
}

}  // namespace
}  // namespace vt::https
