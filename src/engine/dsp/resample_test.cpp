/*
 * Checks the cubic, the output counts and the edge cases of the resampler against values worked
 * out by hand or from a sine. Block cases go through process(), while the count and overflow cases
 * call push() to see how many values each input yields. Outputs prefilled with -9 expose slots
 * that were not written.
 */
#include "engine/dsp/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace vt::resample {
namespace {

TEST(Resample, CubicPassesThroughItsPointsAndLines) {
  EXPECT_FLOAT_EQ(catmull_rom(3, 5, 7, 1, 0.0f), 5.0f);
  EXPECT_FLOAT_EQ(catmull_rom(1, 2, 3, 4, 0.25f), 2.25f);
  EXPECT_FLOAT_EQ(catmull_rom(0, 0, 1, 1, 0.5f), 0.5f);
  // 0.25 × (0.5 + 0.25 × (1.5 − 0.25)) = 0.203125, below the 0.25 of a straight line because the
  // curve leaves p1 with slope 0.5.
  EXPECT_FLOAT_EQ(catmull_rom(0, 0, 1, 1, 0.25f), 0.203125f);
  EXPECT_FLOAT_EQ(catmull_rom(0, 1, 0, 0, 0.5f), 0.5625f);
}

// The history holds two samples before the interpolated span, so the output trails the input
// by two input samples; on a ramp the cubic is exact.
TEST(Resample, RampAtHalfStepIsExactAfterTheWarmUp) {
  Resampler r{.step = 0.5};
  std::vector<float> in(64), out(128);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = float(i);
  process(r, in, out);
  // Output 8 falls on input 4, where the cubic reads samples 1 to 4 and gives 2.0; the earliest
  // outputs still mix in the zeroed history, which is off the ramp.
  for (std::size_t j = 8; j < out.size(); ++j) EXPECT_FLOAT_EQ(out[j], float(j) * 0.5f - 2.0f) << j;
  EXPECT_EQ(r.phase, 0.0);
}

TEST(Resample, FortyFourOneToFortyEightCounts) {
  Resampler r{.step = 44100.0 / 48000.0};
  ASSERT_EQ(r.step, 0.91875);
  std::vector<float> in(441, 0.25f), scratch(600);
  std::size_t total = 0;
  for (int chunk = 0; chunk < 100; ++chunk) {
    std::size_t made = 0;
    for (float x : in) made += push(r, x, std::span(scratch).subspan(made));
    // 441 / 0.91875 = 480 outputs a chunk, give or take one as the carried phase crosses a chunk
    // boundary.
    EXPECT_GE(made, 479u);
    EXPECT_LE(made, 481u);
    total += made;
  }
  EXPECT_NEAR(double(total), 48000.0, 1.0);
}

TEST(Resample, ShortInputRepeatsTheLastValue) {
  Resampler r{.step = 1.0};
  const std::vector<float> in = {0.1f, 0.2f, 0.3f, 0.4f};
  std::vector<float> out(10, -9.0f);
  process(r, in, out);
  // Step 1: each input yields one value, p1 of the moment (two behind).
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_FLOAT_EQ(out[2], 0.1f);
  EXPECT_FLOAT_EQ(out[3], 0.2f);
  // 0.3 and 0.4 are still waiting in the history, so the padding repeats 0.2.
  for (std::size_t i = 4; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], 0.2f) << i;

  Resampler empty{.step = 1.0};
  std::vector<float> silent(5, -9.0f);
  process(empty, {}, silent);
  for (float v : silent) EXPECT_EQ(v, 0.0f);
}

TEST(Resample, SineSurvivesDownsampling) {
  const double f = 1000.0;
  Resampler r{.step = 48000.0 / 44100.0};
  std::vector<float> in(4800), out(4410);
  for (std::size_t i = 0; i < in.size(); ++i)
    in[i] = float(std::sin(2 * std::numbers::pi * f * double(i) / 48000.0));
  process(r, in, out);
  double worst = 0;
  for (std::size_t j = 100; j < out.size() - 10; ++j) {
    const double pos = double(j) * r.step - 2.0;  // in input samples, two behind
    const double ideal = std::sin(2 * std::numbers::pi * f * pos / 48000.0);
    worst = std::max(worst, std::fabs(out[j] - ideal));
  }
  EXPECT_LT(worst, 2e-4);
}

TEST(Resample, FullOutputDropsValuesButKeepsThePhase) {
  Resampler capped{.step = 0.1}, free{.step = 0.1};
  std::vector<float> small(8), big(16);
  for (int i = 0; i < 5; ++i) {
    const std::size_t a = push(capped, float(i), small);
    const std::size_t b = push(free, float(i), big);
    // Ten additions of 0.1 fall just short of 1 in double, so the first push yields eleven values,
    // still within the 16 of big.
    EXPECT_EQ(a, std::min<std::size_t>(b, 8));
    EXPECT_NEAR(capped.phase, free.phase, 1e-12);
  }
}

TEST(Resample, InvalidStepProducesNothing) {
  // Without the guard, 0 and -1 would never bring the phase to 1, and 1e-12 would take about 10^12
  // turns for one sample.
  for (double step : {0.0, -1.0, 1e-12, std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::infinity()}) {
    Resampler r{.step = step};
    std::vector<float> in(16, 1.0f), out(8, -9.0f);
    process(r, in, out);
    for (float v : out) EXPECT_EQ(v, 0.0f) << step;
  }
}

}  // namespace
}  // namespace vt::resample
