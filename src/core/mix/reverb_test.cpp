/*
 * Checks the reverb from two sides: sample-exact arrival times and levels of an impulse, and the
 * state left in the delay lines after long silence, bad input, clearing and switching off. Most
 * tests build a fresh unit, drive it through impulse() or process(), and compare outputs with
 * frame numbers that follow from the delay lengths. The earliest left output, for example, comes
 * at 480 + 1214 = 1694, the predelay plus the shortest left comb.
 */
#include "core/mix/reverb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vt::reverb {
namespace {

// Both vectors are indexed by frames since the impulse, not by frames since the unit was made.
struct Response {
  std::vector<float> left, right;
};

// Feeds (amplitude, amplitude) at frame 0 and silence afterwards.
Response impulse(Reverb& r, std::size_t frames, float amplitude = 1.0f) {
  // The unit is not cleared first, so a tail it already holds mixes into the response, and it is
  // left ringing for the caller to go on with.
  Response out;
  for (std::size_t k = 0; k < frames; ++k) {
    const float x = k == 0 ? amplitude : 0.0f;
    const Frame f = process(r, x, x);
    out.left.push_back(f.left);
    out.right.push_back(f.right);
  }
  return out;
}

// The caller keeps from + count within v and count above zero; neither is checked here.
double rms(const std::vector<float>& v, std::size_t from, std::size_t count) {
  double sum = 0;
  for (std::size_t i = from; i < from + count; ++i) sum += double(v[i]) * v[i];
  return std::sqrt(sum / double(count));
}

// Zero is classed apart from subnormal, so a buffer flushed to silence passes.
bool any_subnormal(const std::vector<float>& v) {
  for (float x : v)
    if (std::fpclassify(x) == FP_SUBNORMAL) return true;
  return false;
}

TEST(Reverb, DelayLengthsAndFeedback) {
  const Bank left = new_bank(0), right = new_bank(23);
  const std::size_t comb_left[] = {1214, 1293, 1389, 1475, 1547, 1622, 1694, 1760};
  const std::size_t comb_right[] = {1239, 1318, 1414, 1500, 1572, 1647, 1719, 1785};
  const std::size_t ap_left[] = {605, 480, 371, 244};
  const std::size_t ap_right[] = {630, 505, 396, 269};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(left.combs[i].buffer.size(), comb_left[i]) << i;
    EXPECT_EQ(right.combs[i].buffer.size(), comb_right[i]) << i;
    EXPECT_FLOAT_EQ(left.combs[i].damp, 0.3f);
  }
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(left.allpasses[i].buffer.size(), ap_left[i]) << i;
    EXPECT_EQ(right.allpasses[i].buffer.size(), ap_right[i]) << i;
  }
  EXPECT_NEAR(left.combs[0].feedback, 0.7474f, 0.00005f);
  EXPECT_NEAR(left.combs[7].feedback, 0.6556f, 0.00005f);

  // Adds up the real buffers, so a changed tuning, spread or predelay must be matched in
  // kDelayMemory.
  const Reverb r = new_stereo();
  std::size_t memory = r.predelay.size();
  for (const Bank* b : {&r.left, &r.right}) {
    for (const CombFilter& c : b->combs) memory += c.buffer.size();
    for (const AllpassFilter& a : b->allpasses) memory += a.buffer.size();
  }
  EXPECT_EQ(memory, kDelayMemory);
  EXPECT_FALSE(r.active);
}

// Reference values from an independent single-precision model of the same network.
TEST(Reverb, ImpulseResponseGolden) {
  Reverb r = new_stereo();
  const Response out = impulse(r, 10000);
  // Exact zeros up to the first arrival prove that no path is shorter than predelay plus shortest
  // comb; on the right that is 480 + 1239 = 1719.
  for (std::size_t k = 0; k < 1694; ++k) ASSERT_EQ(out.left[k], 0.0f) << k;
  for (std::size_t k = 0; k < 1719; ++k) ASSERT_EQ(out.right[k], 0.0f) << k;
  // The level is the bare input gain: the four allpasses each flip the sign, and four flips
  // cancel.
  EXPECT_FLOAT_EQ(out.left[1694], 0.03f);
  EXPECT_FLOAT_EQ(out.right[1719], 0.03f);
  EXPECT_EQ(out.left[1695], 0.0f);
  EXPECT_FLOAT_EQ(out.left[1773], 0.03f);    // second comb, 1293
  // The first allpass returns its echo unflipped and the other three flip it, which leaves a minus
  // sign.
  EXPECT_FLOAT_EQ(out.left[2299], -0.03f);   // first allpass' echo, 605 later
  struct Golden {
    std::size_t frame;
    float left, right;
  };
  const Golden golden[] = {{4000, 0.013746969f, -0.00375000015f},
                           {6000, -0.0085402858f, -0.0074841464f},
                           {9999, 0.00054452551f, 0.00028246723f}};
  for (const Golden& g : golden) {
    // Far into the tail many rounded sums have piled up, so a small absolute tolerance replaces
    // exact equality.
    EXPECT_NEAR(out.left[g.frame], g.left, 1e-8) << g.frame;
    EXPECT_NEAR(out.right[g.frame], g.right, 1e-8) << g.frame;
  }
}

// Each comb falls by 60 dB in 0.6 s; the damping makes the whole tail a little faster.
TEST(Reverb, TailDecaysAboutSixtyDbInSixTenths) {
  Reverb r = new_stereo();
  const Response out = impulse(r, 40000);
  for (const std::vector<float>* side : {&out.left, &out.right}) {
    // The windows start 28800 frames apart, which is 0.6 s at 48000 Hz, and each averages 0.1 s to
    // smooth out single echoes.
    const double drop = 20 * std::log10(rms(*side, 4800, 4800) / rms(*side, 33600, 4800));
    EXPECT_GT(drop, 55.0);
    EXPECT_LT(drop, 80.0);
  }
}

// The unit sums its two inputs: feeding one side or the other gives the same pair, and the
// two banks answer differently (their lengths are spread).
TEST(Reverb, BanksShareTheSummedInputAndDiffer) {
  Reverb a = new_stereo(), b = new_stereo();
  std::size_t differing = 0;
  for (std::size_t k = 0; k < 6000; ++k) {
    const float x = k == 0 ? 1.0f : 0.0f;
    // Doubling the one fed side gives the same average as x on both sides, so the outputs must
    // match bit for bit.
    const Frame fa = process(a, 2 * x, 0);
    const Frame fb = process(b, 0, 2 * x);
    ASSERT_EQ(fa.left, fb.left) << k;
    ASSERT_EQ(fa.right, fb.right) << k;
    if (fa.left != fa.right) ++differing;
  }
  // Both sides are silent for the first 1694 frames, so at most 4306 of the 6000 can differ.
  EXPECT_GT(differing, 3000u);
}

TEST(Reverb, SilenceAfterTheTailAndNoSubnormals) {
  Reverb r = new_stereo();
  const Response out = impulse(r, 48000 * 10);
  // From 0.03 down to 1e-20 is about 370 dB, roughly 3.7 s at 60 dB per 0.6 s; after that flushing
  // leaves exact zeros, well before the ninth second.
  for (std::size_t k = 48000 * 9; k < out.left.size(); ++k) {
    ASSERT_EQ(out.left[k], 0.0f) << k;
    ASSERT_EQ(out.right[k], 0.0f) << k;
  }
  EXPECT_FALSE(any_subnormal(r.predelay));
  for (const Bank* b : {&r.left, &r.right}) {
    for (const CombFilter& c : b->combs) {
      EXPECT_FALSE(any_subnormal(c.buffer));
      EXPECT_NE(std::fpclassify(c.filter_state), FP_SUBNORMAL);
    }
    for (const AllpassFilter& a : b->allpasses) EXPECT_FALSE(any_subnormal(a.buffer));
  }
}

TEST(Reverb, TinyInputsNeverReachTheFilters) {
  Reverb r = new_stereo();
  // The longest single pass, 480 + 1785 + 1800 through the right bank, is 4065 frames, so a value
  // that slipped in would have come out by now.
  for (int k = 0; k < 20000; ++k) {
    const Frame f = process(r, 1e-39f, 1e-39f);  // already subnormal at the input
    ASSERT_EQ(f.left, 0.0f);
    ASSERT_EQ(f.right, 0.0f);
  }
}

TEST(Reverb, NonFiniteInputDoesNotPoisonTheTail) {
  Reverb r = new_stereo();
  // Both calls advance the predelay by one frame, yet the arrival below stays at 1694 because
  // impulse() counts from its own first frame.
  process(r, std::numeric_limits<float>::quiet_NaN(), 0);
  process(r, std::numeric_limits<float>::infinity(), 0);
  const Response out = impulse(r, 8000);
  for (std::size_t k = 0; k < out.left.size(); ++k) {
    ASSERT_TRUE(std::isfinite(out.left[k])) << k;
    ASSERT_TRUE(std::isfinite(out.right[k])) << k;
  }
  // The bad frames counted as silence: only the impulse is heard, on time.
  EXPECT_EQ(out.left[1693], 0.0f);
  EXPECT_FLOAT_EQ(out.left[1694], 0.03f);
}

TEST(Reverb, ClearRestartsFromSilence) {
  Reverb r = new_stereo();
  impulse(r, 3000);
  // After 3000 frames this is 3000 mod 1214 = 572, so a clear that rewound the combs would be
  // noticed.
  const std::size_t comb_pos = r.left.combs[0].pos;
  clear(r);
  EXPECT_EQ(r.predelay_pos, 0u);
  EXPECT_EQ(r.left.combs[0].pos, comb_pos);  // positions other than the predelay's stay
  EXPECT_EQ(r.left.combs[0].filter_state, 0.0f);
  for (int k = 0; k < 5000; ++k) {
    const Frame f = process(r, 0, 0);
    ASSERT_EQ(f.left, 0.0f);
    ASSERT_EQ(f.right, 0.0f);
  }
}

TEST(Reverb, BeginBlockLevels) {
  struct Case {
    const char* name;
    std::uint32_t level;
    float gain;
    bool active;
  };
  const Case cases[] = {{"off", 0, 0.0f, false},
                        {"forty", 40, 0.2f, true},
                        {"full", 100, 0.5f, true},
                        {"over", 250, 0.5f, true}};
  // A fresh unit for each case starts inactive, so the active flag seen afterwards comes from this
  // one call.
  for (const Case& c : cases) {
    Reverb r = new_stereo();
    EXPECT_FLOAT_EQ(begin_block(r, c.level), c.gain) << c.name;
    EXPECT_EQ(r.active, c.active) << c.name;
  }
  Reverb empty;
  EXPECT_EQ(begin_block(empty, 50), 0.0f);
  EXPECT_FALSE(empty.active);
}

// Off, then on again: the old tail is gone. While it stays on, the tail carries across blocks.
TEST(Reverb, SwitchingOnAfterAPauseStartsFromSilence) {
  Reverb r = new_stereo();
  ASSERT_GT(begin_block(r, 40), 0.0f);
  impulse(r, 2000);  // the tail is ringing now
  // Called while active, this must leave the delay lines alone, or the ringing check below fails.
  ASSERT_GT(begin_block(r, 40), 0.0f);
  bool ringing = false;  // still on: the tail continues
  // Once a nonzero sample is found, the short-circuit stops calling process(), so the unit stays
  // at that frame.
  for (int k = 0; k < 1000; ++k) ringing = ringing || process(r, 0, 0).left != 0.0f;
  EXPECT_TRUE(ringing);

  // Switching off only drops the active flag; the old tail stays in the buffers until the next
  // call with a nonzero level clears it.
  EXPECT_EQ(begin_block(r, 0), 0.0f);
  ASSERT_GT(begin_block(r, 40), 0.0f);
  for (int k = 0; k < 5000; ++k) ASSERT_EQ(process(r, 0, 0).left, 0.0f) << k;
}

}  // namespace
}  // namespace vt::reverb
