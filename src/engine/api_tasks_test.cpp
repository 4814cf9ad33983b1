/*
 * Checks blocking_call, which runs a coroutine job on a handle's worker and hands its
 * std::expected result back to the calling thread. The BlockingCall tests send leave requests to
 * the fixture's server and compare the result with what the server recorded. The
 * BlockingCallSignIn tests need no server: their jobs only touch state reached through the
 * handle's shared pointers, or wait. Where a close must interrupt a call, a second thread makes it
 * and the test waits for a sign that it is under way.
 */
#include "engine/api_tasks.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <string>
#include <thread>

#include "engine/api_standin_fixture.h"
#include "engine/channel.h"

namespace vt::api {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using api_thread::ApiHandle;
using api_thread::Task;

// Each handle gets its own worker, client cell, sign-in generation and shared record, so closing a
// worker or moving a generation in one test does not reach another. The plain string in auth
// selects the development account, sent as x-dev-account.
ApiHandle handle_for(std::string base) {
  ApiHandle h;
  h.base_url = std::move(base);
  h.auth = std::string("tester");
  h.client_cell = std::make_shared<api_thread::ClientCell>();
  h.client_cell->client = std::make_shared<const net::HttpClient>(*net::build_api_client({{"x-app-features", "latest-ticket"}}, std::nullopt));
  h.worker = *api_thread::spawn();
  h.sign_in = std::make_shared<api_thread::SignInGeneration>();
  h.shared = std::make_shared<api_thread::Shared>();
  return h;
}

Task<void> pause(std::chrono::milliseconds d) {
  // The timer waits on the coroutine's own executor, so the thread running it stays free during
  // the pause.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The leave call on the worker, through the blocking road.
std::expected<void, ApiError> leave(const ApiHandle& handle, std::int64_t room) {
  return blocking_call(handle, [room](ApiHandle h, std::uint64_t) {
    // The client is taken in a statement of its own because h is moved in the next one, and the
    // order in which arguments are evaluated is not fixed.
    auto client = current_client(h);
    return leave_room_variant(std::move(h), std::move(client), room);
  });
}

class BlockingCall : public api_standin::StandinTest {
 protected:
  std::int64_t add_room() {
    return child_process::int_field(command(R"({"cmd":"add_room","code":"ABC234"})"), "id").value_or(-1);
  }
};

TEST_F(BlockingCall, AValueComesBackAndTheServerSawTheRequest) {
  const ApiHandle handle = handle_for(url_);
  const std::int64_t room = add_room();
  EXPECT_TRUE(leave(handle, room));
  const std::string log = requests();
  EXPECT_NE(log.find("\"target\":\"/v1/rooms/" + std::to_string(room) + "/leave\""), std::string::npos) << log;
  EXPECT_NE(log.find(R"(["x-dev-account","tester"])"), std::string::npos) << log;
  EXPECT_NE(log.find(R"(["x-app-features","latest-ticket"])"), std::string::npos) << log;
}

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
  // add_room goes through the fixture's command and takes no handle, so it still works after the
  // close.
  const auto r = leave(handle, add_room());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "unreachable");
  EXPECT_EQ(r.error().message, "引擎正在結束");
  EXPECT_FALSE(r.error().status);
  EXPECT_EQ(requests().find("/leave"), std::string::npos);
}

TEST_F(BlockingCall, ClosingTheWorkerDuringASlowReplyEndsTheCallPromptly) {
  const ApiHandle handle = handle_for(url_);
  const std::int64_t room = add_room();
  command(R"({"cmd":"script","method":"POST","prefix":"/v1/rooms/","delay_ms":5000})");
  std::expected<void, ApiError> r;
  std::thread caller([&] { r = leave(handle, room); });
  // Closing only after the server has recorded the request means the call is waiting for its
  // reply, not refused at the start. The reply is held for 5 s, so returning within 3 s shows that
  // the close ended the wait.
  ASSERT_TRUE(wait_recorded("/v1/rooms/" + std::to_string(room) + "/leave"));
  const auto begin = Clock::now();
  api_thread::close(*handle.worker);
  caller.join();
  EXPECT_LT(Clock::now() - begin, 3s);  // well before the held reply
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "引擎正在結束");
}

TEST(BlockingCallSignIn, ASignOutDuringTheCallWinsOverItsValue) {
  ApiHandle handle = handle_for("http://127.0.0.1:9");
  auto sign_in = handle.sign_in;
  const auto r = blocking_call(handle, [sign_in](ApiHandle, std::uint64_t generation) -> Task<std::expected<int, ApiError>> {
    EXPECT_EQ(generation, 0u);
    sign_in->generation.fetch_add(1);  // the user signs out while the call runs
    co_return 42;
  });
  ASSERT_FALSE(r);
  // The call began at generation 0 and the counter now stands at 1, so the 42 is discarded.
  EXPECT_EQ(r.error().code, "signed_out");
  EXPECT_EQ(r.error().message, "已經登出了");
  // The next call carries the new generation and gets its value.
  EXPECT_EQ(blocking_call(handle, [](ApiHandle, std::uint64_t g) -> Task<std::expected<std::uint64_t, ApiError>> { co_return g; }),
            1u);
}

TEST(BlockingCallSignIn, ASignOutAndAClosedWorkerTogetherGiveSignedOut) {
  ApiHandle handle = handle_for("http://127.0.0.1:9");
  auto sign_in = handle.sign_in;
  std::expected<int, ApiError> r;
  std::thread caller([&] {
    r = blocking_call(handle, [](ApiHandle, std::uint64_t) -> Task<std::expected<int, ApiError>> {
      co_await pause(30s);
      co_return 1;
    });
  });
  while (handle.worker->recorded_tasks() == 0) std::this_thread::sleep_for(1ms);
  // The generation moves before the close, so the sign-out is already visible when the close ends
  // the 30 s pause. In the other order the call could return before the sign-out counted.
  sign_in->generation.fetch_add(1);
  api_thread::close(*handle.worker);
  caller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "signed_out");
}

TEST(BlockingCallSignIn, TheCallGetsAClone) {
  ApiHandle handle = handle_for("http://127.0.0.1:9");
  const auto r = blocking_call(handle, [](ApiHandle clone, std::uint64_t) -> Task<std::expected<bool, ApiError>> {
    clone.shared->outdated.store(true);
    co_return true;
  });
  EXPECT_TRUE(r);
  EXPECT_TRUE(handle.shared->outdated.load());  // seen through the handle it was cloned from
}

}  // namespace
}  // namespace vt::api
