/*
 * Drives the worker through spawn, submit and close, watching it from outside through channels. A
 * value received shows that a task ran; a channel that reports closed shows that the task holding
 * its last sender was destroyed without sending. Each receive has a deadline, so a lost reply
 * fails the check instead of blocking it.
 */
#include "engine/api_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/channel.h"

namespace vt::api_thread {
namespace {

using namespace std::chrono_literals;

TEST(ApiThread, RunsTasksInOrderOnItsThread) {
  auto worker = spawn();
  ASSERT_TRUE(worker);
  auto [send, recv] = channel::make_channel<int>();
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE((*worker)->submit([s = send, i](const std::atomic<bool>&) mutable { s.send(i); }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(recv.recv_until(std::chrono::steady_clock::now() + 2s), i);
}

TEST(ApiThread, CloseAbortsTheRunningTaskAndRefusesNewOnes) {
  auto worker = spawn();
  ASSERT_TRUE(worker);
  auto [started, started_rx] = channel::make_channel<bool>();
  auto [done, done_rx] = channel::make_channel<bool>();
  (*worker)->submit([started, done](const std::atomic<bool>& aborted) mutable {
    started.send(true);
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!aborted.load() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    done.send(aborted.load());
  });
  // Waits until the first task is running, so the next one is sure to be queued behind it when
  // close comes.
  ASSERT_TRUE(started_rx.recv_until(std::chrono::steady_clock::now() + 2s));
  // A queued task behind it is dropped by close: its reply channel closes without a value.
  auto [reply, reply_rx] = channel::make_channel<int>();
  (*worker)->submit([reply](const std::atomic<bool>&) mutable { reply.send(1); });
  reply = channel::make_channel<int>().first;  // only the queued task holds the sender now
  close(**worker);
  // A true here means the loop ended on the abort flag and not on its 5 s limit.
  EXPECT_EQ(done_rx.recv_until(std::chrono::steady_clock::now() + 2s), true);
  EXPECT_EQ(reply_rx.recv_until(std::chrono::steady_clock::now() + 2s).error(), channel::Wait::closed);
  // A refused task is released at once.
  auto [late, late_rx] = channel::make_channel<int>();
  EXPECT_FALSE((*worker)->submit([late = std::move(late)](const std::atomic<bool>&) mutable { late.send(1); }));
  // The deadline is already reached, so the refused task must have released its sender by now.
  EXPECT_EQ(late_rx.recv_until(std::chrono::steady_clock::now()).error(), channel::Wait::closed);
  EXPECT_TRUE((*worker)->closed());
}

TEST(ApiThread, TheLastReferenceMayGoInsideATask) {
  auto worker = spawn();
  ASSERT_TRUE(worker);
  auto [done, done_rx] = channel::make_channel<bool>();
  std::shared_ptr<ApiThread> self = *worker;
  self->submit([self, done](const std::atomic<bool>&) mutable { done.send(true); });
  // The task's copy of self may outlive both resets; whichever reference goes last, here or on the
  // worker, runs the destructor.
  worker->reset();
  self.reset();
  EXPECT_TRUE(done_rx.recv_until(std::chrono::steady_clock::now() + 2s));
}

}  // namespace
}  // namespace vt::api_thread
