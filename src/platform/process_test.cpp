#include "platform/process.h"

#include <chrono>
#include <gtest/gtest.h>

namespace vt::process {
namespace {

std::int64_t library_clock_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Both read the same wall clock from the same epoch: a wrong epoch or unit is off by years
// or by a factor of ten.
TEST(Process, UnixTimeMatchesTheLibraryClock) {
  const std::int64_t before = library_clock_us();
  const auto us = static_cast<std::int64_t>(unix_time_us());
  const auto ms = static_cast<std::int64_t>(unix_time_ms());
  const std::int64_t after = library_clock_us();
  // The two clocks may round differently; a millisecond of slack each way.
  EXPECT_GE(us, before - 1000);
  EXPECT_LE(us, after + 1000);
  EXPECT_GE(ms, before / 1000 - 1);
  EXPECT_LE(ms, after / 1000 + 1);
}

}  // namespace
}  // namespace vt::process
