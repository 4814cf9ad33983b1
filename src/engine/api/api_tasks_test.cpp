#include "engine/api/api_tasks.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "engine/api/api_standin_test_fixture.h"
#include "engine/util/channel.h"
#include "testing/eventually.h"

namespace vt::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using api_thread::ApiHandle;
using api_thread::Task;

ApiHandle handle_for(std::string base) { return api_standin::test_handle(std::move(base)); }

// Waits on a timer of the coroutine's own executor instead of sleeping, so the worker's thread
// stays free and can still react to a close.
Task<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The leave operation on the worker, through the wrapper and the blocking road.
std::expected<void, ApiError> leave(const ApiHandle& handle, std::int64_t room) {
  return blocking_call(handle, [room](ApiHandle h, std::uint64_t generation) -> Task<std::expected<void, ApiError>> {
    auto op = [room](const ApiClient& client) { return api_calls::leave_room(client, room); };
    // This overload takes the HTTPS client from the handle itself. Its reply also carries headers,
    // which the leave has no use for, so the lines below keep just success or the error.
    auto r = co_await guarded_call(std::move(h), generation, std::move(op));
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::expected<void, ApiError>{};
  });
}

class BlockingCall : public api_standin::StandinTest {
 protected:
  std::int64_t add_room() {
    // A reply without an id gives -1 instead of ending the test here.
    return child_process::int_field(command(R"({"cmd":"add_room","code":"ABC234"})"), "id").value_or(-1);
  }
};

TEST_F(BlockingCall, AValueComesBackAndTheServerSawTheRequest) {
  const ApiHandle handle = handle_for(url_);
  const std::int64_t room = add_room();
  EXPECT_TRUE(leave(handle, room));
  const std::string log = requests();
  EXPECT_NE(log.find("\"target\":\"/v1/rooms/" + std::to_string(room) + "/leave\""), std::string::npos) << log;
  // The handle has no token source, so the request names a development account instead of carrying
  // a bearer token.
  EXPECT_NE(log.find(R"(["x-dev-account","tester"])"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(["x-app-features","latest-ticket"])"), std::string::npos) << log;
}

// The room is closed on the server, so the leave is answered with 410. Status and code must pass
// through both guarded_call and blocking_call without being turned into one of the wait's own
// errors.
TEST_F(BlockingCall, TheCallsOwnErrorComesBackUnchanged) {
  const ApiHandle handle = handle_for(url_);
  const std::int64_t room = add_room();
  command(R"({"cmd":"set_room","id":)" + std::to_string(room) + R"(,"state":"closed"})");
  const auto r = leave(handle, room);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 410);
  EXPECT_EQ(r.error().code, "room_closed");
}

TEST_F(BlockingCall, AClosedWorkerAnswersAtOnceWithoutARequest) {
  const ApiHandle handle = handle_for(url_);
  api_thread::close(*handle.worker);
  const auto r = leave(handle, add_room());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "unreachable");
  EXPECT_EQ(r.error().message, "引擎正在結束");
  // No status, because the failure comes from the wait and not from a server reply.
  EXPECT_FALSE(r.error().status);
  EXPECT_EQ(requests().find("/leave"), std::string::npos);
}

TEST_F(BlockingCall, ClosingTheWorkerDuringASlowReplyEndsTheCallPromptly) {
  const ApiHandle handle = handle_for(url_);
  const std::int64_t room = add_room();
  // The prefix covers the leave path whatever id the room got.
  command(R"({"cmd":"script","method":"POST","prefix":"/v1/rooms/","delay_ms":5000})");
  std::expected<void, ApiError> r;
  std::thread caller([&] { r = leave(handle, room); });
  // Closing before the request has arrived would test a call that never started, which is the case
  // above.
  ASSERT_TRUE(wait_recorded("/v1/rooms/" + std::to_string(room) + "/leave"));
  const auto begin = Clock::now();
  api_thread::close(*handle.worker);
  caller.join();
  // The reply is held for 5 s, so returning in under 3 s shows that the close ended the wait and
  // not the reply.
  EXPECT_LT(Clock::now() - begin, 3s);  // well before the held reply
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "引擎正在結束");
}

// blocking_call reads generation 0 before it starts the task, and the task raises it to 1. After
// the wait check_account compares the 0 it kept with the 1 now stored, so the finished value 42 is
// dropped for "signed_out".
TEST(BlockingCallSignIn, ASignOutDuringTheCallWinsOverItsValue) {
  ApiHandle handle = handle_for("http://127.0.0.1:9");
  auto sign_in = handle.sign_in;
  const auto r = blocking_call(handle, [sign_in](ApiHandle, std::uint64_t generation) -> Task<std::expected<int, ApiError>> {
    EXPECT_EQ(generation, 0u);
    sign_in->generation.fetch_add(1);  // the user signs out while the call runs
    co_return 42;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "signed_out");
  EXPECT_EQ(r.error().message, "已經登出了");
  // The next call carries the new generation and gets its value.
  EXPECT_EQ(blocking_call(handle, [](ApiHandle, std::uint64_t g) -> Task<std::expected<std::uint64_t, ApiError>> { co_return g; }),
            1u);
}

// Two reasons to fail hold at once. blocking_call_on checks the sign-in before it looks at why the
// wait failed, so the sign-out is the one reported.
TEST(BlockingCallSignIn, ASignOutAndAClosedWorkerTogetherGiveSignedOut) {
  ApiHandle handle = handle_for("http://127.0.0.1:9");
  auto sign_in = handle.sign_in;
  std::expected<int, ApiError> r;
  std::thread caller([&] {
    r = blocking_call(handle, [](ApiHandle, std::uint64_t) -> Task<std::expected<int, ApiError>> {
      // Long enough that the task cannot finish by itself before the close.
      co_await pause(30s);
      co_return 1;
    });
  });
  // Bounded; the close below ends the caller either way.
  EXPECT_TRUE(vt::testing::eventually([&] { return handle.worker->recorded_tasks() > 0; }));
  // The generation has to move before the close: the close wakes the caller, which could otherwise
  // check the account while it still matched and report the engine's end instead.
  sign_in->generation.fetch_add(1);
  api_thread::close(*handle.worker);
  caller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "signed_out");
}

// The clone is a separate handle, but it points at the same shared state. A flag set through it,
// such as "outdated", therefore reaches the other handles, which later calls rely on to be refused
// locally.
TEST(BlockingCallSignIn, TheCallGetsAClone) {
  ApiHandle handle = handle_for("http://127.0.0.1:9");
  const auto r = blocking_call(handle, [](ApiHandle clone, std::uint64_t) -> Task<std::expected<bool, ApiError>> {
    clone.shared->outdated.store(true);
    co_return true;
  });
  EXPECT_TRUE(r);
  EXPECT_TRUE(handle.shared->outdated.load());  // seen through the handle it was cloned from
}

// ---- the call wrapper ------------------------------------------------------------------

using api_standin::ScriptedTokens;
using TicketReply = std::expected<api_gen::Reply<api_gen::Ticket>, ApiError>;

class GuardedCall : public api_standin::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    room_ = child_process::int_field(command(R"({"cmd":"add_room","code":"ABC234"})"), "id").value_or(-1);
  }
  // The entry-ticket call through the wrapper and the blocking road.
  TicketReply ticket(const ApiHandle& handle) {
    return blocking_call(handle, [](ApiHandle h, std::uint64_t generation) { return ticket_call(std::move(h), generation); });
  }
  // Not a coroutine: it hands back guarded_call's task, which can run after this frame is gone, so
  // the handle and the operation are moved into it. Being static, it ties the task to no fixture
  // object.
  static api_thread::Task<TicketReply> ticket_call(ApiHandle h, std::uint64_t generation) {
    auto op = [](const ApiClient& client) { return api_calls::issue_ticket(client, "ABC234"); };
    return guarded_call(std::move(h), generation, std::move(op));
  }
  std::size_t ticket_requests() { return recorded("/v1/rooms/ABC234/tickets").size(); }
  // `reply` is the tail of a JSON object without its braces, for example "status":429 followed by
  // a body. Without a count the script serves one request, and the next one gets the server's
  // normal answer.
  void script_tickets(const std::string& reply) {
    command_ok(R"({"cmd":"script","method":"POST","path":"/v1/rooms/ABC234/tickets",)" + reply + "}");
  }
  std::shared_ptr<ScriptedTokens> tokens(std::deque<std::string> t) { return std::make_shared<ScriptedTokens>(std::move(t)); }
  std::int64_t room_ = -1;
};

// local_refusal runs before a client is built, so the outdated flag wins over the missing sign-in.
// With the order reversed the user would be told to sign in first.
TEST_F(GuardedCall, AnOutdatedAppIsRefusedAtOnceEvenWhenSignedOut) {
  auto source = tokens({});  // nobody signed in
  const ApiHandle handle = api_standin::test_handle(url_, source);
  handle.shared->outdated.store(true);
  EXPECT_EQ(ticket(handle), std::unexpected(ApiError{426, "app_outdated", "這個 App 太舊了,要更新才能繼續用", {}, {}}));
  EXPECT_EQ(source->token_calls.load(), 0);  // not even an ApiClient was built
  EXPECT_EQ(recorded().size(), 0u);
}

TEST_F(GuardedCall, ASuspendedAccountIsRefusedLocallyUntilTheSignInChanges) {
  const ApiHandle at5 = api_standin::test_handle(url_);
  // A number other than the initial 0 shows that the caller's generation is what gets stored: 5 is
  // suspended, 6 is not.
  at5.sign_in->generation.store(5);
  script_tickets(R"("status":403,"body":{"error":"banned","message":"停權了"})");
  EXPECT_EQ(ticket(at5), std::unexpected(ApiError{403, "banned", "停權了", {}, {}}));
  EXPECT_EQ(at5.shared->banned_generation.load(), 5u);
  // Refused locally now: nothing more reaches the server.
  EXPECT_EQ(ticket(at5), std::unexpected(ApiError{403, "banned", "這個帳號已被停權", {}, {}}));
  EXPECT_EQ(ticket_requests(), 1u);
  // After a sign-out the calls go out again.
  at5.sign_in->generation.store(6);
  EXPECT_TRUE(ticket(at5));
  EXPECT_EQ(ticket_requests(), 2u);
}

TEST_F(GuardedCall, ASuspensionLearnedAfterASignOutIsNotStored) {
  const ApiHandle handle = api_standin::test_handle(url_);
  handle.sign_in->generation.store(5);
  script_tickets(R"("status":403,"body":{"error":"banned","message":"停權了"})");
  // The call was made under generation 4.
  auto r = api_thread::call_and_wait<TicketReply>(*handle.worker, [handle] { return ticket_call(handle, 4); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error().code, "banned");
  // Still the value that stands for no suspension: 4 is not the current generation 5, so the
  // account now signed in is not blocked for the earlier one.
  EXPECT_EQ(handle.shared->banned_generation.load(), ~0ull);
}

TEST_F(GuardedCall, AppOutdatedUnderAnyStatusSticks) {
  const ApiHandle handle = api_standin::test_handle(url_);
  // The flag follows the error code and not the status. The first call reports the server's 409,
  // the second the local 426, and the server sees one request.
  script_tickets(R"("status":409,"body":{"error":"app_outdated","message":"請更新","min_version":"3.17.0"})");
  EXPECT_EQ(ticket(handle), std::unexpected(ApiError{409, "app_outdated", "請更新", {}, {}}));
  EXPECT_TRUE(handle.shared->outdated.load());
  EXPECT_EQ(ticket(handle).error().status, 426);
  EXPECT_EQ(ticket_requests(), 1u);
}

// The first attempt sends old-token and gets a 401; after one refresh the loop builds a new
// client, which picks up new-token. Reusing the first client would send the expired token again.
TEST_F(GuardedCall, A401WithAnOldTokenIsRefreshedOnceAndRepeatedWithTheNewOne) {
  auto source = tokens({"old-token", "new-token"});
  const ApiHandle handle = api_standin::test_handle(url_, source);
  command(R"({"cmd":"expire_token","token":"old-token"})");
  const auto r = ticket(handle);
  ASSERT_TRUE(r) << text_form(r.error());
  EXPECT_EQ(r->value.room_id, room_);
  EXPECT_EQ(source->refreshes.load(), 1);
  const nlohmann::json sent = recorded("/v1/rooms/ABC234/tickets");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(api_standin::header_value(sent[0], "authorization"), "Bearer old-token");
  EXPECT_EQ(api_standin::header_value(sent[1], "authorization"), "Bearer new-token");
  EXPECT_TRUE(api_standin::header_values(sent[1], "x-dev-account").empty());
}

// The third token must stay unused. After the first refresh `repeated` is true, so the second 401
// skips the refresh branch and is returned, which keeps a server that refuses every token from
// causing an endless loop.
TEST_F(GuardedCall, ASecond401IsFinal) {
  auto source = tokens({"old-token", "new-token", "third"});
  const ApiHandle handle = api_standin::test_handle(url_, source);
  command(R"({"cmd":"expire_token","token":"old-token"})");
  command(R"({"cmd":"expire_token","token":"new-token"})");
  const auto r = ticket(handle);
  EXPECT_EQ(r, std::unexpected(ApiError{401, "unauthenticated", "登入已失效", {}, {}}));
  EXPECT_EQ(source->refreshes.load(), 1);
  EXPECT_EQ(ticket_requests(), 2u);
}

TEST_F(GuardedCall, A401IsFinalAtOnceWithADevelopmentAccountOrWithoutAnErrorRecord) {
  // This handle holds no token source, so there is nothing to refresh and the 401 is returned
  // after one request.
  const ApiHandle dev = api_standin::test_handle(url_);
  script_tickets(R"("status":401,"body":{"error":"unauthenticated","message":"誰"})");
  EXPECT_EQ(ticket(dev), std::unexpected(ApiError{401, "unauthenticated", "誰", {}, {}}));
  EXPECT_EQ(ticket_requests(), 1u);

  // A 401 whose body is not an Error record has no status, so no refresh.
  auto source = tokens({"a", "b"});
  const ApiHandle signed_in = api_standin::test_handle(url_, source);
  script_tickets(R"("status":401,"body_text":"nope")");
  const auto r = ticket(signed_in);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "unreachable");
  EXPECT_FALSE(r.error().status);
  EXPECT_TRUE(r.error().message.starts_with("API Server 的回應看不懂:")) << r.error().message;
  EXPECT_EQ(source->refreshes.load(), 0);
  // One request from each handle, as the log covers the whole test.
  EXPECT_EQ(ticket_requests(), 2u);
}

TEST_F(GuardedCall, AFailedRefreshEndsTheCallWithItsOwnErrorAndNoFlags) {
  auto source = tokens({"old-token"});
  // The code "banned" gives the flag check below its meaning: a refresh error returns before
  // note_error_flags, so it must not mark the account as suspended.
  source->refresh_error = ApiError{std::nullopt, "banned", "連不上登入服務,檢查網路後再試", {}, {}};
  const ApiHandle handle = api_standin::test_handle(url_, source);
  command(R"({"cmd":"expire_token","token":"old-token"})");
  EXPECT_EQ(ticket(handle), std::unexpected(*source->refresh_error));
  EXPECT_EQ(handle.shared->banned_generation.load(), ~0ull);
  EXPECT_EQ(ticket_requests(), 1u);
}

// Both cases fail while the client is being built. A missing token keeps its own "unauthenticated"
// error, while an exception from the token source becomes "unreachable" with its text in the
// message.
TEST_F(GuardedCall, NoAuthenticationHeaderMeansNoRequest) {
  auto nobody = tokens({});
  EXPECT_EQ(ticket(api_standin::test_handle(url_, nobody)),
            std::unexpected(ApiError{std::nullopt, "unauthenticated", "請先登入", {}, {}}));
  auto broken = tokens({"t"});
  broken->throw_in_token = true;
  const auto r = ticket(api_standin::test_handle(url_, broken));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "unreachable");
  EXPECT_FALSE(r.error().status);
  EXPECT_NE(r.error().message.find("token store broke"), std::string::npos) << r.error().message;
  EXPECT_EQ(recorded().size(), 0u);
}

TEST_F(GuardedCall, ErrorRepliesCarryRetryAfterAndLocationHeadersAreNoted) {
  const ApiHandle handle = api_standin::test_handle(url_);
  command(R"({"cmd":"set","geo":{"country":"TW","region":"臺北市","city":"台北"}})");
  ASSERT_TRUE(ticket(handle));
  {
    // The lock is held for this block alone, since the next call's reply updates the same record.
    std::lock_guard hold(handle.shared->geo.lock);
    ASSERT_TRUE(handle.shared->geo.geo);
    EXPECT_EQ(handle.shared->geo.geo->region, "臺北市");
    EXPECT_EQ(handle.shared->geo.geo->city, "台北");
  }
  // An error reply with only the city header replaces the record.
  command(R"({"cmd":"set","geo":{}})");
  script_tickets(R"("status":429,"body":{"error":"rate_limited","message":"慢"},"headers":{"Retry-After":"7","x-vantrelo-geo-city":"高雄"})");
  // The Retry-After text "7" arrives as the number 7 in the error's fourth field.
  EXPECT_EQ(ticket(handle), std::unexpected(ApiError{429, "rate_limited", "慢", 7, {}}));
  {
    std::lock_guard hold(handle.shared->geo.lock);
    // The record is replaced as a whole, not merged: the earlier region 臺北市 is gone although the
    // new reply named none.
    EXPECT_EQ(handle.shared->geo.geo, (control::Geo{std::nullopt, std::nullopt, "高雄", std::nullopt, std::nullopt}));
  }
  // A reply without any location header, and a dropped connection, leave it.
  ASSERT_TRUE(ticket(handle));
  script_tickets(R"("drop":true,"count":0)");  // curl retries once on a reused connection
  // If the retry got through, it would receive a normal ticket and the call would succeed.
  const auto dropped = ticket(handle);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().code, "unreachable");
  std::lock_guard hold(handle.shared->geo.lock);
  ASSERT_TRUE(handle.shared->geo.geo);
  EXPECT_EQ(handle.shared->geo.geo->city, "高雄");
}

// ---- the teardown's leave ----------------------------------------------------------------

class LeaveVariant : public api_standin::StandinTest {
 protected:
  void SetUp() override {
    StandinTest::SetUp();
    room_ = child_process::int_field(command(R"({"cmd":"add_room","code":"ABC234"})"), "id").value_or(-1);
  }
  // Starts the leave as the teardown does and waits for its result at most `wait`.
  std::expected<std::expected<void, ApiError>, channel::Wait> leave(const ApiHandle& handle,
                                                                   std::chrono::milliseconds wait = 5s) {
    auto [reply, receiver] = channel::make_channel<std::expected<void, ApiError>>();
    // Client and generation are fixed here, when the job is built, so a sign-out before the task
    // runs is noticed as well.
    LeaveJob job{std::move(reply), handle, current_client(handle), handle.sign_in->generation.load(), room_};
    api_thread::submit(*handle.worker, [job = std::move(job)]() mutable { return leave_room_variant(std::move(job)); });
    // The outer expected tells how the wait ended, the inner one how the leave did. On a closed
    // worker nothing is sent and the wait ends with Wait::closed instead of using up its time.
    return receiver.recv_until(Clock::now() + wait);
  }
  std::string path() const { return "/v1/rooms/" + std::to_string(room_) + "/leave"; }
  void script(const std::string& reply) {
    command_ok(R"({"cmd":"script","method":"POST","path":")" + path() + "\"," + reply + "}");
  }
  std::int64_t room_ = -1;
};

TEST_F(LeaveVariant, Only204IsSuccess) {
  const ApiHandle handle = api_standin::test_handle(url_);
  EXPECT_EQ(leave(handle), (std::expected<void, ApiError>{}));
  struct Case {
    int status;
    ApiError want;
  };
  const Case cases[] = {
      {200, ApiError{200, "unreachable", "API Server 回了 200", {}, {}}},
      {400, ApiError{400, "nope", "不行", {}, {}}},  // undocumented: read as an ErrorBody
      {403, ApiError{403, "nope", "不行", {}, {}}},
      {410, ApiError{410, "nope", "不行", {}, {}}},  // documented: read as an Error
  };
  for (const Case& c : cases) {
    script(R"("status":)" + std::to_string(c.status) + (c.status == 200 ? R"(,"body_text":"ok")" : R"(,"body":{"error":"nope","message":"不行"})"));
    EXPECT_EQ(leave(handle), (std::expected<void, ApiError>(std::unexpected(c.want)))) << c.status;
  }
  // A documented status whose body lacks the message is undecodable.
  script(R"("status":404,"body":{"error":"nope"})");
  const auto r = leave(handle);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error().code, "unreachable");
  // Unlike the cases above the status is lost too: a body that cannot be decoded gives no usable
  // error, even though the server did answer 404.
  EXPECT_FALSE(r->error().status);
}

TEST_F(LeaveVariant, ASignOutDuringTheRequestTurnsEvenA204IntoSignedOut) {
  const ApiHandle handle = api_standin::test_handle(url_);
  script(R"("hold":true)");
  std::expected<std::expected<void, ApiError>, channel::Wait> r;
  std::thread teardown([&] { r = leave(handle); });
  // Kept and asserted after the join, because leaving the test with the thread still running would
  // end the process.
  const bool arrived = wait_recorded(path());
  handle.sign_in->generation.fetch_add(1);
  // Released after the generation has moved, so the 204 can only reach a task whose sign-in is
  // already stale.
  command_ok(R"({"cmd":"release"})");
  teardown.join();
  ASSERT_TRUE(arrived);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::unexpected(ApiError{std::nullopt, "signed_out", "已經登出了", {}, {}}));
  // Proves that the server did answer 204, so "signed_out" comes from the task's own check.
  EXPECT_EQ(answered(path()).value("status", 0), 204);
}

TEST_F(LeaveVariant, A401IsRepeatedWithTheNewTokenAndAClosedWorkerEndsTheWaitAtOnce) {
  auto source = std::make_shared<ScriptedTokens>(std::deque<std::string>{"old-token", "new-token"});
  const ApiHandle handle = api_standin::test_handle(url_, source);
  command_ok(R"({"cmd":"expire_token","token":"old-token"})");
  // The leave goes through guarded_call too, so it gets the same single refresh and second attempt
  // as other calls.
  EXPECT_EQ(leave(handle), (std::expected<void, ApiError>{}));
  const nlohmann::json sent = recorded(path());
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(api_standin::header_value(sent[1], "authorization"), "Bearer new-token");

  api_thread::close(*handle.worker);
  const auto begin = Clock::now();
  EXPECT_EQ(leave(handle), std::unexpected(channel::Wait::closed));
  EXPECT_LT(Clock::now() - begin, 1s);
  // Still the two requests from before the close; the second leave sent nothing.
  EXPECT_EQ(recorded(path()).size(), 2u);
}

// The wait gives up after 100 ms while the server answers after 600 ms. By then the receiver is
// gone, so the task's send has no one to reach, and the task must still finish and be removed.
TEST_F(LeaveVariant, AnAnswerAfterTheWaitEndedIsDropped) {
  const ApiHandle handle = api_standin::test_handle(url_);
  script(R"("delay_ms":600)");
  EXPECT_EQ(leave(handle, 100ms), std::unexpected(channel::Wait::timeout));
  // The task ends by itself once the server answers; nothing of it is left behind.
  EXPECT_TRUE(vt::testing::eventually([&] {
    api_thread::submit(*handle.worker, []() -> Task<void> { co_return; });  // prunes finished tasks
    // One is allowed, since the empty task just submitted may itself still be recorded.
    return handle.worker->recorded_tasks() <= 1;
  }));
}

}  // namespace
}  // namespace vt::api
