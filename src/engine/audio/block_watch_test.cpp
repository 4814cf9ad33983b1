/*
 * Feeds BlockSizeWatch runs of raw sizes from a table and checks both the step of the first fault
 * and its text.
 */
#include "engine/audio/block_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vt::block_watch {
namespace {

TEST(DawBlockSize, GrowingAndShrinkingNeedAStreak) {
  struct Case {
    const char* name;
    std::uint32_t opened;
    std::vector<std::pair<std::uint32_t, int>> steps;  // raw size, repeated
    int fault_at;                                      // step number of the fault, -1 for none
    // Two runs of nine at 256 give no fault, because the step between them restarts the count.
    // 4096 is capped to 2048, which equals the opened size and so is no growth.
    std::string text;
  } cases[] = {
      {"grow-after-10", 128, {{256, 12}}, 10, "DAW 的緩衝從 128 格換大成 256 格"},
      {"blip-restarts", 128, {{256, 9}, {128, 1}, {256, 9}}, -1, ""},
      {"zero-resets", 128, {{256, 9}, {0, 1}, {256, 9}}, -1, ""},
      {"shrink-after-300", 256, {{128, 299}}, -1, ""},
      {"shrink-at-300", 256, {{128, 300}}, 300, "DAW 的緩衝從 256 格穩定換小成 128 格"},
      {"big-blocks-are-capped", 2048, {{4096, 50}}, -1, ""},
      {"steady", 128, {{128, 400}}, -1, ""},
  };
  for (const auto& c : cases) {
    BlockSizeWatch w(c.opened);
    int step = 0, fault_at = -1;
    std::string text;
    for (const auto& [raw, times] : c.steps)
      for (int i = 0; i < times && fault_at < 0; ++i) {
        // Counts across all runs of a case, starting at 1.
        ++step;
        if (auto f = w.step(raw)) {
          fault_at = step;
          text = *f;
        }
      }
    EXPECT_EQ(fault_at, c.fault_at) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

}  // namespace
}  // namespace vt::block_watch
