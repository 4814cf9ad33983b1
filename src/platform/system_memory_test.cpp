#include "platform/system_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vt::system_memory {
namespace {

// Threads asking at once, the first to ask in the process (two loads of backing tracks do),
// each get the real figure. A spin starts them together.
TEST(SystemMemory, ThreadsAskingAtOnceEachGetTheFigure) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::optional<std::uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      got[std::size_t(i)] = available_bytes();
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(got[std::size_t(i)]) << i;
    EXPECT_GT(*got[std::size_t(i)], 16u << 20) << i;
  }
}

// The figure is there and plausible.
TEST(SystemMemory, TheAvailableFigureIsPlausible) {
  const auto before = available_bytes();
  ASSERT_TRUE(before);
  EXPECT_GT(*before, 16u << 20);  // a machine that runs the tests has more than 16 MiB to spare
  EXPECT_LT(*before, 1ull << 50);
}

}  // namespace
}  // namespace vt::system_memory
