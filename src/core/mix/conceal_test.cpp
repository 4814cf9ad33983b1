/*
 * Tests the period search on tiny signals worked out by hand, then the three concealment modes
 * through make(), begin() and next(), and fill() directly where its state matters. Pitch tests use
 * generated noise with a known period, so the expected output can be read straight from the input.
 * To test the correlation threshold, a signal is tuned by bisection to a wanted value and measured
 * by a separate plain calculation before fill() sees it.
 */
#include "core/mix/conceal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace vt::conceal {
namespace {

TEST(Conceal, FindPeriodGolden) {
  // Reference {0, 1, 0} (the last three samples); the pulse repeats every 3 samples.
  const std::vector<float> pulses = {0, 1, 0, 0, 1, 0, 0, 1, 0};
  const std::vector<float> ramp = {1, 2, 3, 4, 5, 6};
  const std::vector<float> flipped = {1, -1, 1, -1, 1, -1};
  struct Case {
    const char* name;
    // A reference, so the signals must outlive the table; they are declared before it.
    const std::vector<float>& signal;
    std::size_t window, lowest, highest;
    Period expected;
  };
  // In `pulses`, lag 3 compares the reference with samples 3 to 5, {0, 1, 0}, and scores 1. From
  // lag 4 the scores are 0, 0 and then 1 at lag 6. Lag 7 would need 7 + 3 = 10 samples and there
  // are 9.
  const std::vector<Case> cases = {
      {"pulse period; 6 ties and keeps 3", pulses, 3, 1, 8, {true, 3, 1.0f}},
      {"a better later lag replaces", pulses, 3, 4, 8, {true, 6, 1.0f}},
      {"first lag is taken even at zero", pulses, 3, 4, 5, {true, 4, 0.0f}},
      {"lag must leave room for the window", pulses, 3, 7, 20, {false, 0, 0.0f}},
      {"empty lag range", pulses, 3, 5, 4, {false, 0, 0.0f}},
      {"window longer than the signal", pulses, 10, 1, 2, {false, 0, 0.0f}},
      // Reference {5, 6}; lag 1 {4, 5}: 50 / sqrt(41 × 61) = 0.99980; lag 2 {3, 4} lower.
      {"normalised correlation", ramp, 2, 1, 2, {true, 1, 0.999800f}},
      // Lag 1 anti-correlates (−1), lag 2 matches (+1) and replaces it.
      {"a negative first lag is replaced", flipped, 2, 1, 4, {true, 2, 1.0f}},
  };
  for (const auto& c : cases) {
    const Period p = find_period(c.signal, c.window, c.lowest, c.highest);
    EXPECT_EQ(p.found, c.expected.found) << c.name;
    // For a failed search only `found` is compared.
    if (!c.expected.found) continue;
    EXPECT_EQ(p.lag, c.expected.lag) << c.name;
    EXPECT_NEAR(p.correlation, c.expected.correlation, 1e-5) << c.name;
  }
}

TEST(Conceal, FindPeriodIgnoresASilentReference) {
  // The loud samples before the last four do not count: only the reference window's energy decides
  // whether to search.
  std::vector<float> x(64, 0.5f);
  for (std::size_t i = 60; i < 64; ++i) x[i] = 0.0004f;  // energy 6.4e-7 < 1e-6
  EXPECT_FALSE(find_period(x, 4, 1, 20).found);
  x[63] = 0.001f;  // energy 1.48e-6: searched
  EXPECT_TRUE(find_period(x, 4, 1, 20).found);
}

TEST(Conceal, ZeroYieldsExactZeros) {
  Concealer c = make(ConcealMode::zero);
  // A loud history shows that zero mode ignores it.
  std::vector<float> history(4096, 0.7f);
  begin(c, history, 0);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(next(c), 0.0f);
}

TEST(Conceal, DecayHoldsTheNewestSample) {
  Concealer c = make(ConcealMode::decay);
  std::vector<float> history(4096, 0.0f);
  history[99] = 0.8f;  // index 100: the newest sample sits at 99
  begin(c, history, 100);
  EXPECT_FLOAT_EQ(next(c), 0.8f * 0.995f);
  float v = 0.0f;
  // Together with the call above this makes 1000 steps: 0.995 to the power 1000 is about 0.00665,
  // just under the 0.007 bound.
  for (int i = 1; i < 1000; ++i) v = next(c);
  EXPECT_LT(v, 0.8f * 0.007f);
  EXPECT_GT(v, 0.0f);

  // Index 0 wraps: the newest sample is the last one of the ring.
  history[4095] = -0.5f;
  // A second begin() must replace the nearly decayed value with the new newest sample.
  begin(c, history, 0);
  EXPECT_FLOAT_EQ(next(c), -0.5f * 0.995f);
}

TEST(Conceal, FillCopiesTheRingInTimeOrder) {
  std::vector<float> history(4096);
  // Each sample holds its own ring position, so a copied value shows where it came from. Starting
  // at 1000, the copy wraps after 4096 - 1000 = 3096 samples. These whole numbers are exact in
  // float, so equality is fair.
  for (std::size_t i = 0; i < history.size(); ++i) history[i] = static_cast<float>(i);
  PitchConcealer p;
  fill(p, history, 1000);
  EXPECT_EQ(p.frames[0], 1000.0f);
  EXPECT_EQ(p.frames[3095], 4095.0f);
  EXPECT_EQ(p.frames[3096], 0.0f);
  EXPECT_EQ(p.frames[4095], 999.0f);
  EXPECT_EQ(p.coarse[0], 0.25f * (1000 + 1001 + 1002 + 1003));
}

// A history of 4096 samples whose last `period` samples repeat: white noise of that period.
std::vector<float> periodic_noise(std::size_t period, unsigned seed) {
  // The seed makes runs repeatable, but the standard does not fix the distribution's exact values
  // across libraries; tests should compare with the generated vector, not with literals.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> cycle(period);
  for (auto& v : cycle) v = u(rng);
  std::vector<float> x(4096);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = cycle[i % period];
  return x;
}

TEST(Conceal, PitchRepeatsTheLastPeriodAndFades) {
  const std::size_t period = 200;  // 240 Hz
  const std::vector<float> x = periodic_noise(period, 7);
  Concealer c = make(ConcealMode::pitch);
  begin(c, x, 0);
  // Stops the test here on a hold, since the checks below assume a repeated period.
  ASSERT_EQ(c.pitch->mode, PitchConcealer::Mode::repeat);
  EXPECT_EQ(c.pitch->period, period);

  std::vector<float> out(2500);
  for (auto& v : out) v = next(c);
  for (std::size_t k = 0; k < 480; ++k) {
    // Exact equality holds because the gain is exactly 1 for the first 480 samples.
    ASSERT_EQ(out[k], x[4096 - period + k % period]) << k;  // full level
  }
  // (1200 - 480) / 1440 = 0.5, so half level; at 840 a quarter of the fade is done and 0.75
  // remains.
  EXPECT_FLOAT_EQ(out[1200], 0.5f * x[4096 - period + 1200 % period]);
  EXPECT_FLOAT_EQ(out[840], 0.75f * x[4096 - period + 840 % period]);
  // 480 + 1440 = 1920 is the first sample with gain 0.
  for (std::size_t k = 1920; k < out.size(); ++k) ASSERT_EQ(out[k], 0.0f) << k;
}

TEST(Conceal, PitchFindsAPeriodNearTheLongestLag) {
  // The period is a multiple of 4, so the decimated copy repeats exactly too, every 400 samples,
  // the last lag the coarse search tries.
  const std::vector<float> x = periodic_noise(1600, 3);  // 30 Hz, coarse lag 400
  PitchConcealer p;
  fill(p, x, 0);
  EXPECT_EQ(p.mode, PitchConcealer::Mode::repeat);
  EXPECT_EQ(p.period, 1600u);
}

TEST(Conceal, PitchHoldsOnSilence) {
  std::vector<float> x(4096, 0.0f);
  // Its square is 4e-8, and averaging by four shrinks it further, so the coarse search already
  // finds nothing.
  x[4095] = 0.0002f;  // newest sample, far too little energy for a search
  Concealer c = make(ConcealMode::pitch);
  begin(c, x, 0);
  EXPECT_EQ(c.pitch->mode, PitchConcealer::Mode::hold);
  EXPECT_FLOAT_EQ(next(c), 0.0002f * 0.995f);
}

// Correlation at `lag` of the last 1024 samples, computed plainly in double.
double plain_correlation(const std::vector<float>& x, std::size_t lag) {
  // Needs lag + 1024 samples and some energy in both windows; there is no guard against dividing
  // by zero.
  const std::size_t n = x.size(), w = 1024;
  double c = 0, e = 0, r = 0;
  for (std::size_t i = 0; i < w; ++i) {
    const double ref = x[n - w + i], cand = x[n - w - lag + i];
    c += ref * cand;
    e += cand * cand;
    r += ref * ref;
  }
  return c / std::sqrt(e * r);
}

// Periodic noise of period 1000 plus noise that flips sign every period: at lag 1000 the
// correlation is (S − D) / (S + D), set by the flipped part's level; at 2000 (which would
// match again) the lag is out of range.
std::vector<float> with_correlation(double wanted) {
  // Different seeds keep the two parts nearly uncorrelated; a shared seed would make them one
  // scaled signal.
  const std::vector<float> s = periodic_noise(1000, 11);
  const std::vector<float> cycle = periodic_noise(1000, 12);
  auto build = [&](double level) {
    std::vector<float> x(4096);
    for (std::size_t i = 0; i < x.size(); ++i) {
      // Samples 1000 apart always get opposite signs, so the second part counts against the match
      // at lag 1000.
      const float sign = (i / 1000) % 2 == 0 ? 1.0f : -1.0f;
      x[i] = s[i] + static_cast<float>(level) * sign * cycle[i % 1000];
    }
    return x;
  };
  // Level 0 gives a correlation of 1. With parts of similar energy, level 2 gives about (1 - 4) /
  // (1 + 4) = -0.6, so both wanted values lie between the ends.
  double lo = 0.0, hi = 2.0;  // correlation falls as the level rises
  for (int i = 0; i < 60; ++i) {
    // The conditional below picks which bound to overwrite: a correlation still too high raises
    // `lo`, otherwise `hi` comes down.
    const double mid = 0.5 * (lo + hi);
    (plain_correlation(build(mid), 1000) > wanted ? lo : hi) = mid;
  }
  return build(0.5 * (lo + hi));
}

TEST(Conceal, PitchNeedsACorrelationOfSixTenths) {
  struct Case {
    const char* name;
    double correlation;
    PitchConcealer::Mode mode;
  };
  // The rows sit 0.01 either side of the threshold, far more than the 1e-4 allowed for the tuning.
  const std::vector<Case> cases = {
      {"0.59 holds", 0.59, PitchConcealer::Mode::hold},
      {"0.61 repeats", 0.61, PitchConcealer::Mode::repeat},
  };
  for (const auto& c : cases) {
    const std::vector<float> x = with_correlation(c.correlation);
    ASSERT_NEAR(plain_correlation(x, 1000), c.correlation, 1e-4) << c.name;
    // The same window and range as the fine search around coarse lag 250: 4 × 250 = 1000, 6 either
    // way.
    const Period coarse_check = find_period(x, 1024, 994, 1006);
    ASSERT_TRUE(coarse_check.found) << c.name;
    ASSERT_EQ(coarse_check.lag, 1000u) << c.name;
    PitchConcealer p;
    fill(p, x, 0);
    EXPECT_EQ(p.mode, c.mode) << c.name;
    if (c.mode == PitchConcealer::Mode::repeat) {
      EXPECT_EQ(p.period, 1000u) << c.name;
    } else {
      // Equal to the raw sample because fill() only stores it; the decay starts with the first
      // next().
      EXPECT_EQ(p.held, x[4095]) << c.name;
    }
  }
}

TEST(Conceal, BeginReplacesTheWholeState) {
  Concealer c = make(ConcealMode::pitch);
  // A temporary is enough here: fill() copies the history, so nothing refers to it after begin()
  // returns.
  begin(c, periodic_noise(300, 5), 0);
  // 1000 samples run well into the fade. Had `pos` carried over, the next gain would be about 0.64
  // and the final comparison would fail.
  for (int i = 0; i < 1000; ++i) next(c);
  const std::vector<float> x = periodic_noise(300, 5);
  begin(c, x, 0);
  EXPECT_EQ(c.pitch->pos, 0u);
  EXPECT_EQ(next(c), x[4096 - 300]);  // the fade starts over
}

TEST(Conceal, ModeWords) {
  EXPECT_EQ(parse_mode("zero"), ConcealMode::zero);
  EXPECT_EQ(parse_mode("decay"), ConcealMode::decay);
  EXPECT_EQ(parse_mode("pitch"), ConcealMode::pitch);
  // Matching is exact, so a capital letter is refused.
  EXPECT_EQ(parse_mode("Pitch"), std::nullopt);
  EXPECT_EQ(mode_word(ConcealMode::pitch), "pitch");
}

}  // namespace
}  // namespace vt::conceal
