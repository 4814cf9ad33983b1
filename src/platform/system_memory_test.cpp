#include "platform/system_memory.h"

#include <gtest/gtest.h>


namespace vt::system_memory {
namespace {

// The figure is there and plausible.
TEST(SystemMemory, TheAvailableFigureIsPlausible) {
  const auto before = available_bytes();
  ASSERT_TRUE(before);
  EXPECT_GT(*before, 16u << 20);  // a machine that runs the tests has more than 16 MiB to spare
  EXPECT_LT(*before, 1ull << 50);
}

}  // namespace
}  // namespace vt::system_memory
