/*
 * Checks that clamp_db holds a level between −60 and 24 dB, with the ends, infinities and not a
 * number included.
 */
#include "core/mix/level.h"

#include <gtest/gtest.h>

#include <limits>
#include <tuple>

namespace vt::level {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Level, ClampHoldsALevelToTheScale) {
  const std::tuple<float, float> levels[] = {
      {30, 24}, {24, 24}, {-100, -60}, {-60, -60}, {-59.5f, -59.5f}, {0, 0}, {kNaN, -60}, {kInf, 24}, {-kInf, -60},
  };
  // Exact comparison works because the clamp returns its input or an end unchanged.
  for (const auto& [given, held] : levels) EXPECT_EQ(clamp_db(given), held) << given;
}

}  // namespace
}  // namespace vt::level
