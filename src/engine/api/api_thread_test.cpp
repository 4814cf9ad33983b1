#include "engine/api/api_thread.h"

#include <atomic>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/api/api_runtime.h"
#include "engine/api/blocking_pool.h"
#include "engine/util/channel.h"
#include "platform/threads.h"
#include "testing/eventually.h"

namespace vt::api_thread {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<ApiThread> new_worker() {
  auto worker = spawn();
  EXPECT_TRUE(worker) << worker.error();
  return worker ? *worker : nullptr;
}

// A task step that waits `d` on the runtime's timer.
Task<void> pause(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Submits a task that sends 1 after `d`; its receiver. A dropped task closes it empty.
channel::Receiver<int> submit_after(ApiThread& worker, std::chrono::milliseconds d) {
  auto [sender, receiver] = channel::make_channel<int>();
  submit(worker, [sender = std::move(sender), d]() mutable -> Task<void> {
    co_await pause(d);
    sender.send(1);
  });
  return std::move(receiver);
}

// Threads of this process named "api".
int api_threads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "api") ++n;
  }
  return n;
}

// The first spawn of a process can only be seen in a fresh one: these run in a child that
// starts the test program anew.
class ApiThreadFirstSpawn : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Two threads spawning together: both get their own open worker; one "api" thread exists.
[[noreturn]] void spawn_together() {
  std::expected<std::shared_ptr<ApiThread>, std::string> a = std::unexpected(std::string());
  std::expected<std::shared_ptr<ApiThread>, std::string> b = std::unexpected(std::string());
  std::thread t1([&] { a = spawn(); });
  std::thread t2([&] { b = spawn(); });
  t1.join();
  t2.join();
  // A task run on each worker proves the runtime's thread is up (and named) before it is counted.
  const auto on_api = [](ApiThread& worker) {
    return call_and_wait<bool>(worker, []() -> Task<bool> { co_return threads::name() == "api"; }, Clock::now() + 5s)
        .value_or(false);
  };
  const bool ok = a && b && *a != *b && !(*a)->closed() && !(*b)->closed() && on_api(**a) && on_api(**b) &&
                  api_threads() == 1;
  std::_Exit(ok ? 0 : 1);
}

// A failed first start leaves no thread; the next spawn starts the runtime.
[[noreturn]] void spawn_after_failure() {
  threads::fail_next_spawn_for_testing("api");
  const auto failed = spawn();
  const int before = api_threads();
  auto worker = spawn();
  bool ran = false;
  if (worker) {
    auto r = call_and_wait<bool>(**worker, []() -> Task<bool> { co_return threads::name() == "api"; }, Clock::now() + 5s);
    ran = r.value_or(false);
  }
  std::_Exit(!failed && before == 0 && worker && api_threads() == 1 && ran ? 0 : 1);
}

TEST_F(ApiThreadFirstSpawn, TwoThreadsTogetherMakeOneRuntimeAndTwoWorkers) {
  EXPECT_EXIT(spawn_together(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ApiThreadFirstSpawn, AFailedFirstAttemptLeavesNothingAndTheNextStarts) {
  EXPECT_EXIT(spawn_after_failure(), ::testing::ExitedWithCode(0), "");
}

TEST(ApiThread, TasksRunOnTheApiThreadInSubmissionOrder) {
  auto worker = new_worker();
  auto [send, recv] = channel::make_channel<std::string>();
  for (int i = 0; i < 5; ++i)
    submit(*worker, [s = send, i]() mutable -> Task<void> {
      s.send(threads::name() + std::to_string(i));
      co_return;
    });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(recv.recv_until(Clock::now() + 5s), "api" + std::to_string(i));
}

TEST(ApiThread, ClosingOneWorkerLeavesTheOthersTasksRunningAndASecondCloseChangesNothing) {
  auto closing = new_worker();
  auto other = new_worker();
  auto held_rx = submit_after(*closing, 30s);
  auto later_rx = submit_after(*other, 200ms);
  close(*closing);
  // The held task is dropped, not resumed: its sender goes without a value.
  EXPECT_EQ(held_rx.recv_until(Clock::now() + 5s).error(), channel::Wait::closed);
  EXPECT_EQ(later_rx.recv_until(Clock::now() + 5s), 1);
  close(*closing);
  EXPECT_TRUE(closing->closed());
  EXPECT_EQ(closing->recorded_tasks(), 0u);
  EXPECT_FALSE(other->closed());
}

TEST(ApiThread, SubmittingToAClosedWorkerReleasesTheJobUnrunAtOnce) {
  auto worker = new_worker();
  close(*worker);
  auto [reply, reply_rx] = channel::make_channel<int>();
  auto [ran, ran_rx] = channel::make_channel<int>();
  submit(*worker, [reply = std::move(reply), ran = std::move(ran)]() mutable -> Task<void> {
    ran.send(1);
    reply.send(1);
    co_return;
  });
  // Released before submit returned: no wait is needed to see it.
  EXPECT_EQ(reply_rx.recv_until(Clock::now()).error(), channel::Wait::closed);
  EXPECT_EQ(ran_rx.recv_until(Clock::now()).error(), channel::Wait::closed);
  EXPECT_EQ(worker->recorded_tasks(), 0u);
}

TEST(ApiThread, AbortAllCancelsTheRecordedTasksAndLeavesTheWorkerOpen) {
  auto worker = new_worker();
  auto held_rx = submit_after(*worker, 30s);
  abort_all(*worker);
  EXPECT_EQ(held_rx.recv_until(Clock::now() + 5s).error(), channel::Wait::closed);
  EXPECT_FALSE(worker->closed());
  EXPECT_EQ(call_and_wait<int>(*worker, []() -> Task<int> { co_return 7; }, Clock::now() + 5s), 7);
}

TEST(ApiThread, FinishedTasksAreForgottenAtTheNextSubmission) {
  auto worker = new_worker();
  std::size_t most = 0;
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(call_and_wait<int>(*worker, [i]() -> Task<int> { co_return i; }, Clock::now() + 5s), i);
    most = std::max(most, worker->recorded_tasks());
  }
  // A reply may arrive just before its task is marked finished, so a few can linger; never
  // the 300.
  EXPECT_LE(most, 8u);
  // Once the earlier tasks are marked, one submission leaves only itself.
  const auto limit = Clock::now() + 5s;
  while (Clock::now() < limit) {
    ASSERT_TRUE(call_and_wait<int>(*worker, []() -> Task<int> { co_return 0; }, Clock::now() + 5s));
    if (worker->recorded_tasks() <= 1) break;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LE(worker->recorded_tasks(), 1u);
}

TEST(ApiThread, ReleasingTheLastReferenceLetsRunningTasksFinish) {
  auto worker = new_worker();
  auto done_rx = submit_after(*worker, 100ms);
  worker.reset();
  EXPECT_EQ(done_rx.recv_until(Clock::now() + 5s), 1);
}

TEST(ApiThread, CloseEndsAWaitingCallPromptlyWithNoReply) {
  auto worker = new_worker();
  std::expected<int, WaitFailure> outcome = 0;
  std::thread caller([&] {
    outcome = call_and_wait<int>(*worker, []() -> Task<int> {
      co_await pause(30s);
      co_return 1;
    });
  });
  // Bounded; the close below ends the caller either way.
  EXPECT_TRUE(vt::testing::eventually([&] { return worker->recorded_tasks() > 0; }));
  const auto begin = Clock::now();
  close(*worker);
  caller.join();
  EXPECT_EQ(outcome, std::unexpected(WaitFailure::no_reply));
  EXPECT_LT(Clock::now() - begin, 5s);  // far below the task's own 30 s
}

TEST(ApiThread, ADeadlineReturnsTimedOutAndTheLateResultIsDropped) {
  auto worker = new_worker();
  auto [finished, finished_rx] = channel::make_channel<int>();
  const auto outcome = call_and_wait<int>(
      *worker,
      [finished = std::move(finished)]() mutable -> Task<int> {
        co_await pause(300ms);
        finished.send(1);
        co_return 1;
      },
      Clock::now() + 50ms);
  EXPECT_EQ(outcome, std::unexpected(WaitFailure::timed_out));
  // Not cancelled: it runs to its end.
  EXPECT_EQ(finished_rx.recv_until(Clock::now() + 5s), 1);
}

TEST(ApiThread, AFailingTaskGivesNoReplyAndTheRuntimeGoesOn) {
  auto worker = new_worker();
  EXPECT_EQ(call_and_wait<int>(*worker, []() -> Task<int> {
              throw std::runtime_error("boom");
              co_return 1;
            }, Clock::now() + 5s),
            std::unexpected(WaitFailure::no_reply));
  EXPECT_EQ(call_and_wait<int>(*worker, []() -> Task<int> { co_return 2; }, Clock::now() + 5s), 2);
}

// ---- the blocking pool ---------------------------------------------------------------------

TEST(ApiThreadBlocking, APoolStepDoesNotDelayATimerTask) {
  auto worker = new_worker();
  auto [order, order_rx] = channel::make_channel<std::string>();
  auto [release, release_rx] = channel::make_channel<int>();
  submit(*worker, [order, r = std::make_shared<channel::Receiver<int>>(std::move(release_rx))]() mutable -> Task<void> {
    // Holds its pool thread until the timer task below has reported.
    auto wait_for_release = [r] { return r->recv_until(Clock::now() + 5s).has_value(); };
    auto step = co_await run_blocking(std::move(wait_for_release));
    order.send(step && *step ? "blocking" : "blocking failed");
  });
  submit(*worker, [order]() mutable -> Task<void> {
    co_await pause(20ms);
    order.send("timer");
  });
  EXPECT_EQ(order_rx.recv_until(Clock::now() + 5s), "timer");
  release.send(1);
  EXPECT_EQ(order_rx.recv_until(Clock::now() + 5s), "blocking");
}

TEST(ApiThreadBlocking, PoolJobsWaitingOnPoolJobsDoNotDeadlock) {
  constexpr int kOuter = 24;  // more than any fixed pool would hold
  auto [done, done_rx] = channel::make_channel<bool>();
  // Every inner job waits until every outer job is running and waiting: a pool that did not
  // grow for them would never run the inner jobs.
  auto outer_running = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kOuter; ++i) {
    ASSERT_TRUE(blocking_pool::run([done, outer_running]() mutable {
      outer_running->fetch_add(1);
      auto [inner, inner_rx] = channel::make_channel<int>();
      const bool queued = blocking_pool::run([inner = std::move(inner), outer_running]() mutable {
                            const auto limit = Clock::now() + 5s;
                            while (outer_running->load() < kOuter && Clock::now() < limit) std::this_thread::sleep_for(1ms);
                            if (outer_running->load() == kOuter) inner.send(1);
                          }).has_value();
      done.send(queued && inner_rx.recv_until(Clock::now() + 10s).has_value());
    }));
  }
  for (int i = 0; i < kOuter; ++i) EXPECT_EQ(done_rx.recv_until(Clock::now() + 15s), true) << i;
}

TEST(ApiThreadBlocking, AThrowingStepGivesItsDescriptionAndACancelledWaitEndsAtOnce) {
  auto worker = new_worker();
  auto failed = call_and_wait<std::expected<int, std::string>>(*worker, []() -> Task<std::expected<int, std::string>> {
    auto fail = []() -> int { throw std::runtime_error("disk on fire"); };
    co_return co_await run_blocking(fail);
  }, Clock::now() + 5s);
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_NE(failed->error().find("disk on fire"), std::string::npos);

  auto [release, release_rx] = channel::make_channel<int>();
  auto gate = std::make_shared<channel::Receiver<int>>(std::move(release_rx));
  std::expected<bool, WaitFailure> outcome = false;
  auto started = std::make_shared<std::atomic<bool>>(false);
  std::thread caller([&] {
    outcome = call_and_wait<bool>(*worker, [gate, started]() -> Task<bool> {
      auto wait_for_gate = [gate, started] {
        started->store(true);
        return gate->recv_until(Clock::now() + 10s).has_value();
      };
      auto r = co_await run_blocking(std::move(wait_for_gate));
      co_return r.value_or(false);
    });
  });
  // Abort only once the step runs on its pool thread: a sleep is not enough on a loaded machine.
  const auto limit = Clock::now() + 5s;
  while (!started->load() && Clock::now() < limit) std::this_thread::sleep_for(1ms);
  if (!started->load()) {
    release.send(1);
    caller.join();
    FAIL() << "the blocking step never started";
  }
  abort_all(*worker);
  caller.join();  // returns while the step still holds its pool thread
  EXPECT_EQ(outcome, std::unexpected(WaitFailure::no_reply));
  release.send(1);
}

}  // namespace
}  // namespace vt::api_thread
