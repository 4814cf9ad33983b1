// The seat change and the account update against the API stand-in.
#include "engine/api/api_seat.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/api/api_call_test_fixture.h"

namespace vt::api {
namespace {

using api_gen::SeatChangeRequest;
using control::SeatKind;

using api_standin::CallCase;

// CallTest supplies room_, url_, script, recorded and check, which the tests below share.
class SeatAndAccount : public api_standin::CallTest {
 protected:
  // Built from room_ on each use, so scripted replies and recorded requests are looked up under
  // one and the same path.
  std::string seat_path() const { return "/v1/rooms/" + std::to_string(room_) + "/seat"; }
};

// Makes three calls first and inspects what was sent afterwards, so the refused call has to appear
// in the recording as well.
TEST_F(SeatAndAccount, SeatRequestsAndTheStandinsAnswers) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  // No code is given here, yet the answer below carries ABC234: the code in a reply comes from the
  // server and is not an echo of the request.
  const auto audience = request_seat_change(handle, room_, SeatChangeRequest{std::nullopt, SeatKind::audience});
  ASSERT_TRUE(audience) << text_form(audience.error());
  EXPECT_EQ(audience->seat, SeatKind::audience);
  EXPECT_EQ(audience->code, "ABC234");
  const auto player = request_seat_change(handle, room_, SeatChangeRequest{"ABC234", SeatKind::player});
  ASSERT_TRUE(player);
  EXPECT_EQ(player->seat, SeatKind::player);
  // The server refuses a code that is not the room's.
  const auto wrong = request_seat_change(handle, room_, SeatChangeRequest{"ZZZZZZ", SeatKind::foh});
  // The refusal keeps the server's own status and code, so a caller can tell wrong_code from a
  // failure to reach the server.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().status, 400);
  EXPECT_EQ(wrong.error().code, "wrong_code");

  const nlohmann::json sent = recorded(seat_path());
  // Stops the test unless there are exactly three entries, because the loop below indexes sent and
  // bodies together.
  ASSERT_EQ(sent.size(), 3u);
  // The exact text matters: a nullopt code is left out of the body, not sent as null, and code
  // comes before seat when both are present.
  const std::string bodies[] = {R"({"seat":"audience"})", R"({"code":"ABC234","seat":"player"})",
                                R"({"code":"ZZZZZZ","seat":"foh"})"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].value("method", ""), "PUT");
    EXPECT_EQ(sent[i].value("target", ""), seat_path());
    EXPECT_EQ(sent[i].value("body", ""), bodies[i]);
    EXPECT_EQ(api_standin::header_value(sent[i], "content-type"), "application/json");
    EXPECT_EQ(api_standin::header_value(sent[i], "api-version"), "1.0.0");
    EXPECT_EQ(api_standin::header_value(sent[i], "accept"), "application/json");
    // The account is the default authentication of test_handle, since this test passes none.
    EXPECT_EQ(api_standin::header_value(sent[i], "x-dev-account"), "tester");
  }
}

TEST_F(SeatAndAccount, SeatReplies) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  // The request is the same every time, so only the scripted reply can change the outcome.
  const auto seat_change = [&] { return request_seat_change(handle, room_, SeatChangeRequest{std::nullopt, SeatKind::player}); };
  // Replies that must decode: a code that is absent or null gives nullopt, an unknown field such
  // as more is ignored, and an array is read by position, so [null,"audience"] means no code and
  // the audience seat.
  struct Decoded {
    std::string reply;
    api_gen::SeatChanged want;
  } decoded[] = {
      {R"("status":200,"body":{"seat":"foh"})", {std::nullopt, SeatKind::foh}},
      {R"("status":200,"body":{"code":null,"seat":"player"})", {std::nullopt, SeatKind::player}},
      {R"("status":200,"body":{"seat":"player","code":"ABC234","more":[1]})", {"ABC234", SeatKind::player}},
      {R"("status":200,"body":[null,"audience"])", {std::nullopt, SeatKind::audience}},
  };
  for (const auto& d : decoded) {
    script("PUT", seat_path(), d.reply);
    const auto got = seat_change();
    ASSERT_TRUE(got) << d.reply << ": " << text_form(got.error());
    EXPECT_EQ(*got, d.want) << d.reply;
  }
  const std::string error_body = R"("body":{"error":"e","message":"m"})";
  const std::string undecodable = "API Server 的回應看不懂:";
  // An undecodable body gives unreachable with no status, even for a documented refusal: a 409
  // with the text taken loses its 409. An undocumented status with plain text keeps it, as 405
  // does, while 402 with an error body yields the server's e and m. A 201 is refused although its
  // body would decode. The duplicate field is sent as body_text because a parsed JSON object
  // cannot hold one key twice.
  const CallCase cases[] = {
      {R"("status":200,"body":{"seat":"Player"})", std::nullopt, "unreachable", {}, {}, {}, undecodable + "unknown variant"},
      {R"("status":200,"body":{"code":"ABC234"})", std::nullopt, "unreachable", {}, {}, {},
       undecodable + "missing field `seat`"},
      {R"("status":200,"body_text":"{\"seat\":\"foh\",\"seat\":\"foh\"}")", std::nullopt, "unreachable", {}, {}, {},
       undecodable + "duplicate field `seat`"},
      {R"("status":400,)" + error_body, 400, "e", "m"},
      {R"("status":403,)" + error_body, 403, "e", "m"},
      {R"("status":404,)" + error_body, 404, "e", "m"},
      {R"("status":409,)" + error_body, 409, "e", "m"},
      {R"("status":410,)" + error_body, 410, "e", "m"},
      {R"("status":409,"body_text":"taken")", std::nullopt, "unreachable", {}, {}, {}, undecodable},
      {R"("status":201,"body":{"seat":"foh"})", 201, "unreachable", "API Server 回了 201"},
      {R"("status":204)", 204, "unreachable", "API Server 回了 204"},
      {R"("status":402,)" + error_body, 402, "e", "m"},
      {R"("status":405,"body_text":"no")", 405, "unreachable", "API Server 回了 405"},
      {R"("status":503,"headers":{"Retry-After":"9"},)" + error_body, 503, "e", "m", 9},
  };
  for (const auto& c : cases) {
    // Scripted anew before each call, so every row meets its own reply.
    script("PUT", seat_path(), c.reply);
    check(seat_change(), c);
  }
}

TEST_F(SeatAndAccount, ARefreshedTokenGivesTheSeat) {
  // Three tokens allow exactly two refreshes, since ScriptedTokens refuses one when fewer than two
  // tokens are left.
  auto tokens = std::make_shared<api_standin::ScriptedTokens>(std::deque<std::string>{"old", "new", "newer"});
  const api_thread::ApiHandle handle = api_standin::test_handle(url_, tokens);
  command(R"({"cmd":"expire_token","token":"old"})");
  // The first attempt with old gets a 401, one refresh moves on to new, and the repeat succeeds:
  // two requests for one call.
  ASSERT_TRUE(request_seat_change(handle, room_, SeatChangeRequest{std::nullopt, SeatKind::audience}));
  EXPECT_EQ(tokens->refreshes.load(), 1);
  // A 401 after the repeat is the outcome.
  command(R"({"cmd":"expire_token","token":"new"})");
  // Both remaining tokens must be expired, otherwise the repeat after the refresh would succeed.
  command(R"({"cmd":"expire_token","token":"newer"})");
  const auto again = request_seat_change(handle, room_, SeatChangeRequest{std::nullopt, SeatKind::player});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().status, 401);
  // One refresh per call, two in total. A second refresh within the last call would raise this to
  // three.
  EXPECT_EQ(tokens->refreshes.load(), 2);
  // Two calls with two attempts each make four requests; a fifth would mean that the call was
  // repeated more than once.
  EXPECT_EQ(recorded(seat_path()).size(), 4u);
}

TEST_F(SeatAndAccount, AccountUpdateRequestsAndReplies) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  const auto me = request_account_update(handle, {"ABC"});
  ASSERT_TRUE(me) << text_form(me.error());
  EXPECT_EQ(me->display_name, "ABC");
  // A quote, a backslash and a non-ASCII character must survive both directions: writing the
  // request and reading the reply.
  const auto quoted = request_account_update(handle, {"阿\"明\\"});
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->display_name, "阿\"明\\");
  const nlohmann::json sent = recorded("/v1/me");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].value("method", ""), "PUT");
  EXPECT_EQ(sent[0].value("target", ""), "/v1/me");
  EXPECT_EQ(sent[0].value("body", ""), R"({"display_name":"ABC"})");
  EXPECT_EQ(sent[1].value("body", ""), R"({"display_name":"阿\"明\\"})");
  EXPECT_EQ(api_standin::header_value(sent[0], "content-type"), "application/json");
  EXPECT_EQ(api_standin::header_value(sent[0], "api-version"), "1.0.0");

  const std::string error_body = R"("body":{"error":"e","message":"m"})";
  // The documented refusals here are 400 and 401, so the text bad under 400 counts as undecodable
  // and loses its status, while the text no under 403 keeps it. The handle uses a fixed account
  // and no token source, and the 401 row expects the server's own error. The last 200 row lacks
  // account_id, so a partial account is refused, not filled in.
  const CallCase cases[] = {
      {R"("status":400,)" + error_body, 400, "e", "m"},
      {R"("status":401,)" + error_body, 401, "e", "m"},
      {R"("status":403,"body_text":"no")", 403, "unreachable", "API Server 回了 403"},  // undocumented
      {R"("status":404,)" + error_body, 404, "e", "m"},                                 // undocumented
      {R"("status":204)", 204, "unreachable", "API Server 回了 204"},
      {R"("status":500,"body_text":"")", 500, "unreachable", "API Server 回了 500"},
      {R"("status":200,"body":{"display_name":"x"})", std::nullopt, "unreachable", {}, {}, {},
       "API Server 的回應看不懂:missing field `account_id`"},
      {R"("status":400,"body_text":"bad")", std::nullopt, "unreachable", {}, {}, {}, "API Server 的回應看不懂:"},
  };
  for (const auto& c : cases) {
    script("PUT", "/v1/me", c.reply);
    // The name sent does not matter here, because the scripted reply decides the result.
    check(request_account_update(handle, {"x"}), c);
  }
}

}  // namespace
}  // namespace vt::api
