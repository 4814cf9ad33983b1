// The room opening, closing and leaving calls against the API stand-in: the requests as the
// server saw them and every status of their tables.
#include "engine/api/api_rooms.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "engine/api/api_call_test_fixture.h"
#include "engine/api/api_room.h"
#include "engine/api/api_tasks.h"
#include "testing/eventually.h"

namespace vt::api {
namespace {

using api_gen::OpenRoomRequest;
using api_gen::RoomRegion;

using api_standin::CallCase;
using RoomCalls = api_standin::CallTest;

TEST_F(RoomCalls, RequestsAsTheServerSeesThem) {
  // A base address with trailing slashes is normalised once, when the context is made.
  const api_thread::ApiHandle handle = api_standin::test_handle(url_ + "//", std::string("band 7"));
  // Each call waits for its answer before the next begins, so the records stand in the order open,
  // leave, close, the same order as the table below.
  ASSERT_TRUE(request_open_room(handle, OpenRoomRequest{3, 120, std::nullopt, false, std::nullopt, std::nullopt}));
  ASSERT_TRUE(request_leave_room(handle, room_));
  ASSERT_TRUE(request_close_room(handle, room_));
  const nlohmann::json all = recorded();
  ASSERT_EQ(all.size(), 3u) << all.dump();
  const std::string id = std::to_string(room_);
  // An empty optional means the header must be absent. The opening's length of 43 is the byte
  // count of its JSON text; the leave is a POST without a body and announces 0, while the DELETE
  // carries no length at all.
  struct Want {
    std::string method, target, body;
    std::optional<std::string> content_type, content_length;
  } want[] = {
      {"POST", "/v1/rooms", R"({"capacity":3,"minutes":120,"public":false})", "application/json", "43"},
      {"POST", "/v1/rooms/" + id + "/leave", "", std::nullopt, "0"},
      {"DELETE", "/v1/rooms/" + id, "", std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    const nlohmann::json& r = all[i];
    EXPECT_EQ(r.value("method", ""), want[i].method);
    EXPECT_EQ(r.value("target", ""), want[i].target);
    // The fallback "?" keeps a record without a body field from passing as an empty body.
    EXPECT_EQ(r.value("body", "?"), want[i].body) << want[i].target;
    EXPECT_EQ(api_standin::header_value(r, "api-version"), "1.0.0") << want[i].target;
    EXPECT_EQ(api_standin::header_value(r, "accept"), "application/json") << want[i].target;
    EXPECT_EQ(api_standin::header_value(r, "x-dev-account"), "band 7") << want[i].target;
    EXPECT_EQ(api_standin::header_value(r, "x-app-features"), "latest-ticket") << want[i].target;
    EXPECT_EQ(api_standin::header_value(r, "content-type"), want[i].content_type) << want[i].target;
    EXPECT_EQ(api_standin::header_value(r, "content-length"), want[i].content_length) << want[i].target;
  }
}

TEST_F(RoomCalls, TheOpeningBodyWithEveryField) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  // The name contains quotes and non-ASCII characters on purpose. In the recorded text the quotes
  // are escaped, the other characters are sent as they are, and the keys stand in alphabetical
  // order, not in the order of these arguments.
  const auto room = request_open_room(handle, OpenRoomRequest{5, 240, "週五\"團練\"", true, RoomRegion::tokyo, "stage"});
  ASSERT_TRUE(room) << text_form(room.error());
  EXPECT_EQ(room->capacity, 5);
  EXPECT_EQ(room->name, "週五\"團練\"");
  EXPECT_EQ(room->region, RoomRegion::tokyo);
  EXPECT_TRUE(room->public_);
  EXPECT_EQ(recorded("/v1/rooms")[0].value("body", ""),
            R"({"capacity":5,"minutes":240,"name":"週五\"團練\"","public":true,"region":"tokyo","theme_id":"stage"})");
}

TEST_F(RoomCalls, AnAlreadyOpenRoomIsNamedAndCanBeLookedUp) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_, std::string("host"));
  const auto first = request_open_room(handle, OpenRoomRequest{4, 60, std::nullopt, false, std::nullopt, std::nullopt});
  ASSERT_TRUE(first);
  // The same account asks again while its first room is open. The refusal carries that room's id,
  // which is enough to look the room up without having kept the first reply.
  const auto second = request_open_room(handle, OpenRoomRequest{4, 60, std::nullopt, false, std::nullopt, std::nullopt});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().status, 409);
  EXPECT_EQ(second.error().code, "room_already_open");
  ASSERT_EQ(second.error().room_id, first->id);
  const auto found = fetch_room(handle, *second.error().room_id);
  ASSERT_TRUE(found) << text_form(found.error());
  EXPECT_EQ(found->code, first->code);
  EXPECT_EQ(found->state, "open");
}

TEST_F(RoomCalls, OpeningStatuses) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  const std::string error_body = R"("body":{"error":"e","message":"m","room_id":9})";
  // The rows fall into three groups. A listed status with an error record gives the record's code
  // and message. An unlisted one, such as 500 with an empty body, keeps its status and gets a
  // message made from it. A listed one whose body does not decode, such as 429 with "slow down",
  // loses its status and is reported as an unreadable reply; there the last field is the start of
  // the message.
  const CallCase cases[] = {
      {R"("status":400,)" + error_body, 400, "e", "m", std::nullopt, 9},
      {R"("status":401,)" + error_body, 401, "e", "m", std::nullopt, 9},
      {R"("status":403,)" + error_body, 403, "e", "m", std::nullopt, 9},
      {R"("status":409,)" + error_body, 409, "e", "m", std::nullopt, 9},
      {R"("status":429,"headers":{"Retry-After":"30"},)" + error_body, 429, "e", "m", 30, 9},
      {R"("status":503,"headers":{"Retry-After":"5"},)" + error_body, 503, "e", "m", 5, 9},
      // Not the opening's success: the raw reply, read as an ErrorBody where it is one.
      {R"("status":200,"body":{"error":"odd","message":"x"})", 200, "odd", "x"},
      {R"("status":201,"body_text":"created")", 201, "unreachable", "API Server 回了 201"},
      {R"("status":500,"body_text":"")", 500, "unreachable", "API Server 回了 500"},
      // A listed status whose body does not decode.
      {R"("status":202,"body":{"id":1})", std::nullopt, "unreachable", std::nullopt, std::nullopt, std::nullopt,
       "API Server 的回應看不懂:"},
      {R"("status":429,"body_text":"slow down")", std::nullopt, "unreachable", std::nullopt, std::nullopt, std::nullopt,
       "API Server 的回應看不懂:"},
  };
  for (const auto& c : cases) {
    // The reply is scripted anew before each call, so a row does not depend on what the row before
    // it left behind.
    script("POST", "/v1/rooms", c.reply);
    check(request_open_room(handle, OpenRoomRequest{2, 60, std::nullopt, false, std::nullopt, std::nullopt}), c);
  }
}

TEST_F(RoomCalls, LookupStatuses) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  const std::string path = "/v1/rooms/" + std::to_string(room_);
  // The 404 with an empty body ends without a status here, whereas closing and leaving report the
  // same reply as 404. The 500 keeps its status because the lookup does not list it.
  const CallCase cases[] = {
      {R"("status":401,"body":{"error":"unauthenticated","message":"誰","room_id":4})", 401, "unauthenticated", "誰",
       std::nullopt, 4},
      {R"("status":404,"body":{"error":"no_room","message":"沒有"},"headers":{"Retry-After":"8"})", 404, "no_room", "沒有",
       8},
      {R"("status":403,"body":{"error":"hidden","message":"不給看"})", 403, "hidden", "不給看"},
      {R"("status":500,"body_text":"oops")", 500, "unreachable", "API Server 回了 500"},
      // The lookup has no by-status reading: a listed status needs its record.
      {R"("status":404,"body_text":"")", std::nullopt, "unreachable", std::nullopt, std::nullopt, std::nullopt,
       "API Server 的回應看不懂:"},
      {R"("status":200,"body":{"id":1})", std::nullopt, "unreachable", std::nullopt, std::nullopt, std::nullopt,
       "API Server 的回應看不懂:missing field `capacity`"},
  };
  for (const auto& c : cases) {
    script("GET", path, c.reply);
    check(fetch_room(handle, room_), c);
  }
}

TEST_F(RoomCalls, ClosingStatuses) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  const std::string path = "/v1/rooms/" + std::to_string(room_);
  // A row with neither status nor code stands for success. The two bare 404 rows are the reason
  // for the relaxed reading in closing: the status survives although the code is "unreachable".
  // The last row shows that the relaxation covers 404 alone, since an empty 403 still loses its
  // status.
  const CallCase cases[] = {
      {R"("status":204)", std::nullopt, ""},
      {R"("status":403,"body":{"error":"not_host","message":"只有房主能關房"})", 403, "not_host", "只有房主能關房"},
      {R"("status":404,"body":{"error":"no_room","message":"找不到","room_id":3},"headers":{"Retry-After":"2"})", 404,
       "no_room", "找不到", 2, 3},
      // A 404 without the error record is still a 404.
      {R"("status":404)", 404, "unreachable", "API Server 回了 404"},
      {R"("status":404,"body_text":"Not Found")", 404, "unreachable", "API Server 回了 404"},
      // Undocumented for the closing: read from the raw reply.
      {R"("status":410,"body":{"error":"room_closed","message":"關了"})", 410, "room_closed", "關了"},
      {R"("status":200,"body_text":"ok")", 200, "unreachable", "API Server 回了 200"},
      // A documented status other than 404 still needs its record.
      {R"("status":403,"body_text":"")", std::nullopt, "unreachable"},
  };
  for (const auto& c : cases) {
    script("DELETE", path, c.reply);
    check(request_close_room(handle, room_), c);
  }
  // Unscripted: the stand-in closes the room.
  ASSERT_TRUE(request_close_room(handle, room_));
  EXPECT_EQ(fetch_room(handle, room_)->state, "closed");
}

TEST_F(RoomCalls, LeavingStatuses) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  const std::string path = "/v1/rooms/" + std::to_string(room_) + "/leave";
  // Here 410 belongs to the statuses read by number, so "Gone" as plain text still yields 410, and
  // a caller can count it as having left. A record without a message keeps its code and takes the
  // message from the status. The final 401 has no record and is not relaxed, so its status is
  // lost.
  const CallCase cases[] = {
      {R"("status":204)", std::nullopt, ""},
      {R"("status":404,"body":{"error":"no_room","message":"找不到"})", 404, "no_room", "找不到"},
      {R"("status":410,"body":{"error":"room_closed","message":"關了","room_id":7})", 410, "room_closed", "關了",
       std::nullopt, 7},
      {R"("status":401,"body":{"error":"unauthenticated","message":"誰"})", 401, "unauthenticated", "誰"},
      // 404 and 410 are read by their status whatever the body.
      {R"("status":404)", 404, "unreachable", "API Server 回了 404"},
      {R"("status":410,"body_text":"Gone")", 410, "unreachable", "API Server 回了 410"},
      {R"("status":410,"body":{"error":"room_closed"})", 410, "room_closed", "API Server 回了 410"},  // no message: the status
      // Undocumented for the leaving.
      {R"("status":403,"body":{"error":"banned_here","message":"不行"})", 403, "banned_here", "不行"},
      {R"("status":400,"body_text":"bad")", 400, "unreachable", "API Server 回了 400"},
      {R"("status":200)", 200, "unreachable", "API Server 回了 200"},
      {R"("status":401,"body_text":"who")", std::nullopt, "unreachable"},
  };
  for (const auto& c : cases) {
    script("POST", path, c.reply);
    check(request_leave_room(handle, room_), c);
  }
  // A 401 with a development account: one request, no refresh.
  command(R"({"cmd":"clear"})");
  script("POST", path, R"("status":401,"body":{"error":"unauthenticated","message":"誰"})");
  EXPECT_EQ(request_leave_room(handle, room_).error().status, 401);
  EXPECT_EQ(recorded(path).size(), 1u);
}

TEST_F(RoomCalls, ANegativeRoomIdGoesOutWithItsMinusSign) {
  const api_thread::ApiHandle handle = api_standin::test_handle(url_);
  // The id is turned into text without a range check, so -5 and 0 both reach the server and the
  // refusal is the server's own 404.
  const auto left = request_leave_room(handle, -5);
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().status, 404);  // the stand-in knows no such room
  const auto closed = request_close_room(handle, 0);
  EXPECT_EQ(closed.error().status, 404);
  const nlohmann::json all = recorded();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].value("target", ""), "/v1/rooms/-5/leave");
  EXPECT_EQ(all[1].value("target", ""), "/v1/rooms/0");
}

TEST_F(RoomCalls, ATokenRefreshLeadsToSuccessAndBothRepliesNoteTheirLocation) {
  // The source hands out "old" first and "new" after the refresh. Two replies are scripted for the
  // same path and used in turn: the 401 answers the first attempt and the 204 answers the repeated
  // one.
  auto tokens = std::make_shared<api_standin::ScriptedTokens>(std::deque<std::string>{"old", "new"});
  const api_thread::ApiHandle handle = api_standin::test_handle(url_, tokens);
  command(R"({"cmd":"expire_token","token":"old"})");
  const std::string path = "/v1/rooms/" + std::to_string(room_) + "/leave";
  script("POST", path,
         R"("status":401,"body":{"error":"unauthenticated","message":"舊"},"headers":{"x-vantrelo-geo-city":"台中"})");
  command_ok(R"({"cmd":"script","method":"POST","path":")" + path + R"(","status":204,"headers":{"x-vantrelo-geo-country":"TW"}})");
  ASSERT_TRUE(request_leave_room(handle, room_));
  EXPECT_EQ(tokens->refreshes.load(), 1);
  const nlohmann::json sent = recorded(path);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(api_standin::header_value(sent[1], "authorization"), "Bearer new");
  // The location is shared with the worker, so it is read under its lock. The first reply named a
  // city and the second a country alone; the missing city shows that the record is replaced as a
  // whole and not merged field by field.
  const std::lock_guard hold(handle.shared->geo.lock);
  ASSERT_TRUE(handle.shared->geo.geo);
  EXPECT_EQ(handle.shared->geo.geo->country, "TW");  // the second reply replaced the first's
  EXPECT_FALSE(handle.shared->geo.geo->city);
}

TEST_F(RoomCalls, LocalRefusalsSendNothing) {
  const api_thread::ApiHandle outdated = api_standin::test_handle(url_);
  // Copies of a handle point to the same shared state, so setting the flag here affects the calls
  // made through it. The second handle is created separately and starts without the flag.
  outdated.shared->outdated.store(true);
  EXPECT_EQ(request_close_room(outdated, room_).error(),
            (ApiError{426, "app_outdated", "這個 App 太舊了,要更新才能繼續用", {}, {}}));
  const api_thread::ApiHandle banned = api_standin::test_handle(url_);
  // The ban is stored as a sign-in generation, and it applies here because it equals the current
  // one.
  banned.shared->banned_generation.store(banned.sign_in->generation.load());
  EXPECT_EQ(request_leave_room(banned, room_).error(), (ApiError{403, "banned", "這個帳號已被停權", {}, {}}));
  EXPECT_EQ(request_open_room(banned, {}).error().code, "banned");
  // Both handles talk to the same server, so one count covers the three refused calls.
  EXPECT_EQ(recorded().size(), 0u);
}

// An ID token that takes a call of its own: a task on another worker that itself waits for a
// step of the blocking pool, as a token refresh through the sign-in service's worker does.
class NestedTokens final : public api::TokenSource {
 public:
  explicit NestedTokens(api_thread::ApiHandle inner) : inner_(std::move(inner)) {}
  std::expected<std::string, ApiError> id_token() override {
    // This blocks the calling thread until the task on the inner worker ends, so `inner_` must
    // belong to a worker other than the one that waits. The lambda captures nothing, so its
    // coroutine has no captures that could be gone when it resumes.
    return blocking_call(inner_, [](api_thread::ApiHandle, std::uint64_t) -> api_thread::Task<std::expected<std::string, ApiError>> {
      auto step = [] {
        // The pause makes the steps of many calls overlap, so that their demand for pool threads
        // really meets.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return std::string("nested");
      };
      auto token = co_await api_thread::run_blocking(std::move(step));
      // A step that could not run reports plain text, which is wrapped as an "unreachable" error
      // to fit the type of the token call.
      if (!token) co_return std::unexpected(unreachable_error(std::move(token.error())));
      co_return std::move(*token);
    });
  }
  std::expected<void, ApiError> refresh() override { return std::unexpected(unreachable_error_str("no refresh")); }

 protected:
  // No token is kept between calls, so there is nothing to drop.
  void forget_tokens() override {}

 private:
  api_thread::ApiHandle inner_;
};

TEST_F(RoomCalls, NestedBlockingStepsOfManyCallsAtOnceDoNotStarveEachOther) {
  const api_thread::ApiHandle handle =
      api_standin::test_handle(url_, std::make_shared<NestedTokens>(api_standin::test_handle(url_)));
  // Suppose the pool stopped at 24 threads: all of them could be waiting in id_token, none would
  // be left to run the inner steps, and no call would ever finish.
  constexpr int kCalls = 24;  // each holds a pool thread while its token's own pool step waits
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kCalls; ++i) {
    // The threads are detached and may outlive the test if the wait below gives up. They therefore
    // hold copies of the handle and the room id and share ownership of the counter, and do not
    // touch the fixture.
    std::thread([handle, done, room = room_] {
      if (request_leave_room(handle, room)) done->fetch_add(1);
    }).detach();
  }
  // Only successful leaves are counted, so a single failed or stuck call keeps the total below 24
  // and the wait runs out.
  EXPECT_TRUE(vt::testing::eventually([&] { return done->load() == kCalls; }));
  const nlohmann::json sent = recorded("/v1/rooms/" + std::to_string(room_) + "/leave");
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(api_standin::header_value(sent[0], "authorization"), "Bearer nested");
}

}  // namespace
}  // namespace vt::api
