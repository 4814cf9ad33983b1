/*
 * Checks cutoff_hz and mix by numbers: the cutoff for each tone, the level at chosen frequencies,
 * gain and pan, the frame count, and the filter state from one buffer to the next. mix adds its
 * result to the output buffers, so the tests start them from known values and read the sum. The
 * ToneFilter passed in carries the state: a test that wants a clean start makes a new one, and a
 * test about continuity passes the same one again.
 */
#include "engine/dsp/tone.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

namespace vt::tone {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Tone, CutoffTable) {
  struct Case {
    std::uint8_t tone;
    float hz;
  };
  // From tone 1 to 100 the cutoff halves every 33 steps: 1 gives 16000, 34 gives 8000, 67 gives
  // 4000. Tone 50 is 49 steps down, so 16000 * 2^(-49/33) = 5716.58. Tone 0 stands for off, and
  // tones above 100 give the value of 100.
  const Case cases[] = {{0, 0.0f},      {1, 16000.0f},   {34, 8000.0f},
                        {67, 4000.0f},  {100, 2000.0f},  {101, 2000.0f},
                        {255, 2000.0f}, {50, 5716.58f}};
  for (const Case& c : cases) EXPECT_NEAR(cutoff_hz(c.tone), c.hz, 0.05f) << int(c.tone);
}

// Steady-state amplitude of a sine through the filter at gain 1, centred.
double response(std::uint8_t tone, double hz) {
  ToneFilter f;
  const std::size_t n = 48000;
  std::vector<float> in(n), left(n, 0.0f), right(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i)
    in[i] = float(std::sin(2 * std::numbers::pi * hz * double(i) / 48000.0));
  mix(f, left, right, in, in, n, 1.0f, 0.0f, tone);
  double peak = 0;
  // The first 24000 samples are skipped so that the start-up transient is not taken for the peak.
  for (std::size_t i = n / 2; i < n; ++i) peak = std::max(peak, double(std::fabs(left[i])));
  return peak;
}

TEST(Tone, LowPassResponse) {
  EXPECT_NEAR(response(100, 2000), std::sqrt(0.5), 0.005);  // −3 dB at the cutoff
  EXPECT_NEAR(response(100, 100), 1.0, 0.005);
  EXPECT_LT(response(100, 8000), 0.07);                      // two octaves up: below −23 dB
  EXPECT_NEAR(response(255, 2000), response(100, 2000), 1e-6);  // 255 acts as 100
  EXPECT_NEAR(response(1, 16000), std::sqrt(0.5), 0.01);
  // 1000 Hz has 48 samples a cycle, so a sample lands on the crest and the peak can reach 1 this
  // closely.
  EXPECT_NEAR(response(0, 1000), 1.0, 1e-6);                // off
}

TEST(Tone, PanAndGainTable) {
  struct Case {
    const char* name;
    float gain, pan, left, right;
  };
  // The side panned away from is scaled by 1 - |pan| and the other keeps the full gain: gain 2
  // with pan 0.5 gives left 2 * 0.5 = 1 and right 2. Finite pans are clamped to -1..1, but an
  // infinite or NaN pan counts as centre. A NaN gain adds nothing.
  const Case cases[] = {{"centre", 0.5f, 0.0f, 0.5f, 0.5f},
                        {"hard left", 1.0f, -1.0f, 1.0f, 0.0f},
                        {"half right", 2.0f, 0.5f, 1.0f, 2.0f},
                        {"beyond right", 1.0f, 7.0f, 0.0f, 1.0f},
                        {"beyond left", 1.0f, -3.0f, 1.0f, 0.0f},
                        {"pan not a number", 1.0f, kNaN, 1.0f, 1.0f},
                        {"pan infinite", 1.0f, std::numeric_limits<float>::infinity(), 1.0f, 1.0f},
                        {"gain not a number", kNaN, 0.0f, 0.0f, 0.0f}};
  for (const Case& c : cases) {
    ToneFilter f;
    const std::vector<float> in(4, 1.0f);
    std::vector<float> left(4, 0.25f), right(4, 0.25f);
    mix(f, left, right, in, in, 4, c.gain, c.pan, 0);
    EXPECT_FLOAT_EQ(left[3], 0.25f + c.left) << c.name;
    EXPECT_FLOAT_EQ(right[3], 0.25f + c.right) << c.name;
  }
}

TEST(Tone, ShortestBufferBoundsTheFrames) {
  ToneFilter f;
  const std::vector<float> in_left(10, 1.0f), in_right(3, 1.0f);
  std::vector<float> left(10, 0.0f), right(10, 0.0f);
  // 8 frames are asked for but in_right holds 3, so both sides stop after index 2, the longer left
  // one included.
  mix(f, left, right, in_left, in_right, 8, 1.0f, 0.0f, 0);
  EXPECT_EQ(left[2], 1.0f);
  EXPECT_EQ(left[3], 0.0f);
  EXPECT_EQ(right[3], 0.0f);
}

// Off keeps the state as it was; turning it back on clears it, so nothing old rings out.
// A change between two non-zero tones keeps the state for continuity.
TEST(Tone, StateAcrossSwitching) {
  const std::vector<float> loud(64, 1.0f), quiet(64, 0.0f);
  std::vector<float> left(64), right(64);
  auto run = [&](ToneFilter& f, const std::vector<float>& in, std::uint8_t tone) {
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    mix(f, left, right, in, in, 64, 1.0f, 0.0f, tone);
  };

  ToneFilter f;
  run(f, loud, 50);
  const float s1 = f.s1[0], s2 = f.s2[0];
  // With a zero state the equality checks below would hold whatever mix did.
  ASSERT_NE(s1, 0.0f);
  run(f, loud, 0);
  EXPECT_EQ(f.s1[0], s1);
  EXPECT_EQ(f.s2[0], s2);
  EXPECT_EQ(left[10], 1.0f);
  run(f, quiet, 50);
  for (float v : left) ASSERT_EQ(v, 0.0f);

  ToneFilter g;
  run(g, loud, 50);
  run(g, quiet, 60);
  EXPECT_NE(left[0], 0.0f);  // the step response carries on under the new cutoff
}

// The two sides share coefficients, never state: each side's output is what a filter
// running that side alone gives, bit for bit, over several buffers.
TEST(Tone, EachSideIsFilteredOnItsOwn) {
  std::vector<float> a(64), b(64), silence(64, 0.0f);
  ToneFilter both, left_only, right_only;
  for (int buffer = 0; buffer < 5; ++buffer) {
    for (std::size_t i = 0; i < 64; ++i) {
      a[i] = std::sin(0.3f * float(buffer * 64 + int(i)));
      b[i] = buffer % 2 ? -0.7f : 0.9f;
    }
    std::vector<float> left(64, 0.1f), right(64, -0.1f), alone_left(64, 0.1f), alone_right(64, -0.1f), unused(64);
    mix(both, left, right, a, b, 64, 0.8f, -0.3f, 40);
    mix(left_only, alone_left, unused, a, silence, 64, 0.8f, -0.3f, 40);
    mix(right_only, unused, alone_right, silence, b, 64, 0.8f, -0.3f, 40);
    for (std::size_t i = 0; i < 64; ++i) {
      // Comparing bits also tells 0.0 from -0.0, which == on floats does not.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(left[i]), std::bit_cast<std::uint32_t>(alone_left[i])) << buffer << " " << i;
      ASSERT_EQ(std::bit_cast<std::uint32_t>(right[i]), std::bit_cast<std::uint32_t>(alone_right[i])) << buffer << " " << i;
    }
  }
  EXPECT_NE(both.s1[0], both.s1[1]);
}

}  // namespace
}  // namespace vt::tone
