#include "platform/threads.h"

#include <gtest/gtest.h>
#ifdef __linux__
#include <pthread.h>
#include <sched.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

namespace vt::threads {
namespace {

TEST(Threads, NamesAreCutToWhatTheSystemKeeps) {
  struct Case {
    const char* label;
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"short", "daw-audio", "daw-audio"},
      {"exactly15", "abcdefghijklmno", "abcdefghijklmno"},
      {"sixteen", "abcdefghijklmnop", "abcdefghijklmno"},
      {"long", "vantrelo-daw-link", "vantrelo-daw-li"},
      // "練" is three bytes at 13..15: cut before it rather than inside it.
      {"utf8", "abcdefghijklm練", "abcdefghijklm"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_name(c.in), c.out) << c.label;
}

TEST(Threads, SetNameAcceptsLongNames) {
  std::string seen;
  std::thread t([&] {
    set_name("vantrelo-daw-link");
    seen = name();
  });
  t.join();
  EXPECT_EQ(seen, "vantrelo-daw-li");
}

// The system holds names in its own encoding (UTF-16 on Windows): what comes back is the
// UTF-8 that went in.
TEST(Threads, ANameOutsideAsciiComesBackAsItWasSet) {
  std::string seen;
  std::thread t([&] {
    set_name("\xE6\xB7\xB7\xE9\x9F\xB3-\xF0\x9F\x8E\xB8");  // 混音-🎸, 11 bytes
    seen = name();
  });
  t.join();
  EXPECT_EQ(seen, "\xE6\xB7\xB7\xE9\x9F\xB3-\xF0\x9F\x8E\xB8");
}

// The DAW audio thread asks for the class and runs on whatever the answer: a system without
// it (or an emulator that lacks it) is an error code, never the end of the thread.
TEST(Threads, ProAudioFailsAsAValueAndTheThreadRunsOn) {
  int refused = 0;
  bool real_joined = false;
  std::string after;
  auto t = spawn("daw-audio", [&] {
    fail_next_pro_audio_for_testing();
    const auto missing = join_pro_audio();
    refused = missing ? 0 : missing.error();
    leave_pro_audio();  // harmless without a join
    const auto real = join_pro_audio();
    real_joined = real.has_value();
    if (real) leave_pro_audio();
    after = name();
  });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_NE(refused, 0);
  EXPECT_EQ(after, "daw-audio");
  std::printf("the real join %s here\n", real_joined ? "succeeded" : "failed");
}

}  // namespace
}  // namespace vt::threads

namespace vt::threads {
namespace {

// Two busy threads on one processor: the system takes it from this one in turn.
TEST(Threads, InvoluntarySwitchesCountThePreemptionsOfTheCallingThread) {
#ifdef __linux__
  using namespace std::chrono;
  const int cpu = sched_getcpu();
  ASSERT_GE(cpu, 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  cpu_set_t before;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
  std::atomic<bool> stop{false};
  std::thread rival([&] {
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  const std::optional<std::uint64_t> start = involuntary_switches();
  ASSERT_TRUE(start);
  std::uint64_t now = *start;
  const auto until = steady_clock::now() + seconds(60);
  while (now == *start && steady_clock::now() < until) now = involuntary_switches().value_or(*start);
  stop = true;
  rival.join();
  pthread_setaffinity_np(pthread_self(), sizeof before, &before);
  EXPECT_GT(now, *start) << "60 s beside a busy thread on one processor";
#else
  EXPECT_FALSE(involuntary_switches());
#endif
}

TEST(Threads, SpawnNamesTheThread) {
  std::string seen;
  auto t = spawn("vantrelo-daw-link", [&] { seen = name(); });
  ASSERT_TRUE(t);
  t->join();
  EXPECT_EQ(seen, "vantrelo-daw-li");
}

// A failure escaping a spawned body ends the process through std::terminate (where the crash
// hook reports it); it is never swallowed with the thread.
TEST(ThreadsDeathTest, AnExceptionEscapingASpawnedBodyTerminates) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::set_terminate([] {
          std::fputs("terminate reached\n", stderr);
          std::_Exit(3);
        });
        auto t = spawn("thrower", [] { throw std::runtime_error("the body failed"); });
        if (t) t->join();
        std::_Exit(0);
      },
      "terminate reached");
}

// A caught thread's exception ends that thread alone: its type and text wait in the result
// slot, the process goes on, and a body that returns leaves the slot empty.
TEST(Threads, ACaughtThreadKeepsItsExceptionInItsResultSlot) {
  struct Case {
    const char* label;
    std::move_only_function<void()> body;
    std::optional<Failure> left;
  };
  Case cases[] = {
      {"returns", [] {}, std::nullopt},
      {"std::exception", [] { throw std::out_of_range("slot 3 of 2"); }, Failure{"std::out_of_range", "slot 3 of 2"}},
      {"anything else", [] { throw 42; }, Failure{"int", ""}},
  };
  for (Case& c : cases) {
    auto t = spawn_caught("caught", std::move(c.body));
    ASSERT_TRUE(t) << c.label;
    ASSERT_TRUE(t->result) << c.label;
    t->thread.join();
    const auto failure = failure_of(*t->result);
    ASSERT_EQ(failure.has_value(), c.left.has_value()) << c.label;
    if (!failure) continue;
    EXPECT_EQ(failure->type, c.left->type) << c.label;
    EXPECT_EQ(failure->text, c.left->text) << c.label;
  }
}

// What must learn of a caught thread's end hears it once, on that thread, after the body let
// go of what it held.
TEST(Threads, ACaughtThreadHandsItsFailureOnAfterLettingGoOfItsBody) {
  struct Seen {
    std::optional<Failure> failure;
    bool body_released = false;
    std::string thread;
    int calls = 0;
  };
  auto seen = std::make_shared<Seen>();
  auto held = std::make_shared<int>(7);
  const std::weak_ptr<int> watch = held;
  auto t = spawn_caught(
      "sink", [keep = std::move(held)] { throw std::runtime_error("gone"); },
      [seen, watch](const Failure& f) {
        ++seen->calls;
        seen->failure = f;
        seen->body_released = watch.expired();
        seen->thread = name();
      });
  ASSERT_TRUE(t);
  t->thread.join();
  EXPECT_EQ(seen->calls, 1);
  ASSERT_TRUE(seen->failure);
  EXPECT_EQ(seen->failure->type, "std::runtime_error");
  EXPECT_EQ(seen->failure->text, "gone");
  EXPECT_TRUE(seen->body_released);
  EXPECT_EQ(seen->thread, "sink");
  ASSERT_TRUE(failure_of(*t->result));
  EXPECT_EQ(failure_of(*t->result)->text, "gone");
  // A body that returns calls nothing.
  int calls = 0;
  auto quiet = spawn_caught("sink", [] {}, [&calls](const Failure&) { ++calls; });
  ASSERT_TRUE(quiet);
  quiet->thread.join();
  EXPECT_EQ(calls, 0);
}

TEST(Threads, ASpawnMadeToFailReleasesTheBodyOnTheCaller) {
  auto owned = std::make_shared<int>(1);
  fail_next_spawn_for_testing("x");
  auto t = spawn("x", [keep = owned] {});
  ASSERT_FALSE(t);
  // The text of a refused thread on either system (EAGAIN, not a Windows code of that number).
  EXPECT_EQ(t.error(), std::make_error_code(std::errc::resource_unavailable_try_again).message());
  EXPECT_EQ(owned.use_count(), 1);
  auto next = spawn("x", [] {});  // only the next one failed
  ASSERT_TRUE(next);
  next->join();
}

// Threads spawned and let go one after another, as the engine's short jobs are: every body
// runs (under Wine a detached thread's record went to the next thread while the first was
// still ending, and that one never ran, within a few hundred), and one still running is let go
// without waiting for it.
TEST(Threads, EveryDetachedThreadRunsItsBody) {
  constexpr int kThreads = 1000;
  auto ran = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kThreads; ++i) {
    auto t = spawn("short-job", [ran] { ran->fetch_add(1); });
    ASSERT_TRUE(t) << t.error();
    detach(std::move(*t));
    // Each one before the next, as a start that went missing would show.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ran->load() != i + 1 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    ASSERT_EQ(ran->load(), i + 1) << "thread " << i << " never ran";
  }
  auto hold = std::make_shared<std::atomic<bool>>(true);
  auto long_job = spawn("long-job", [hold] {
    hold->wait(true);  // until let go
  });
  ASSERT_TRUE(long_job);
  detach(std::move(*long_job));  // returns while the body runs
  hold->store(false);
  hold->notify_all();
}

}  // namespace
}  // namespace vt::threads

namespace vt::threads {
namespace {

TEST(Threads, RunWithStackGivesTheBodyTheStackAndWaitsForIt) {
  constexpr std::size_t kEightMiB = 8u << 20;
  [[maybe_unused]] std::size_t stack = 0;
  std::string seen_name;
  int touched = 0;
  auto r = run_with_stack("context", kEightMiB, [&] {
#ifdef __linux__
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    ASSERT_EQ(pthread_attr_getstacksize(&attr, &stack), 0);
    pthread_attr_destroy(&attr);
#endif
    // Far beyond a default thread stack (1 MiB on Windows): without the asked-for stack this
    // ends the process.
    volatile char big[6u << 20];
    big[0] = 1;
    big[sizeof big - 1] = 2;
    touched = big[0] + big[sizeof big - 1];
    seen_name = name();
  });
  ASSERT_TRUE(r);
#ifdef __linux__
  EXPECT_GE(stack, kEightMiB);
#endif
  EXPECT_EQ(touched, 3);
  EXPECT_EQ(seen_name, "context");
}

TEST(Threads, RunWithStackReportsAThrowingBodyAndARefusedThread) {
  auto thrown = run_with_stack("context", 1u << 20, [] { throw std::runtime_error("no context"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind, StackRun::body_failed);
  EXPECT_EQ(thrown.error().text, "no context");
  fail_next_spawn_for_testing("context");
  bool ran = false;
  auto refused = run_with_stack("context", 1u << 20, [&] { ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StackRun::not_created);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vt::threads
