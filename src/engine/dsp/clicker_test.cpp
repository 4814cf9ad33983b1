#include "engine/dsp/clicker.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

namespace vt::clicker {
namespace {

Pattern pattern(double bpm, std::uint8_t subdivision, std::uint8_t beats, std::uint16_t accents) {
  return {.tempo = bpm, .accents = accents, .on = true, .subdivision = subdivision, .beats = beats};
}

// Runs the generator over `frames` samples in calls of `block` and returns the clicks.
std::vector<float> render(Clicker& c, Published& pub, std::uint64_t word, std::uint64_t stamp,
                          std::uint32_t clock, std::size_t frames, std::size_t block = 256) {
  std::vector<float> out(frames);
  for (std::size_t at = 0; at < frames; at += block) {
    const std::size_t n = std::min(block, frames - at);
    run(c, pub, word, stamp, clock, std::span<float>(out).subspan(at, n));
    clock += static_cast<std::uint32_t>(n * 1000000 / 48000);
  }
  return out;
}

// Sample positions where a click starts: a click's first sample is sin(0) = 0, so a start is
// the sample before the first non-zero one after at least 100 silent ones.
std::vector<std::size_t> onsets(const std::vector<float>& x) {
  std::vector<std::size_t> v;
  std::size_t quiet = 1000;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i] != 0.0f && quiet >= 100) v.push_back(i - 1);
    quiet = x[i] == 0.0f ? quiet + 1 : 0;
  }
  return v;
}

// Sign changes over one click: twice its frequency × 30 ms.
int crossings(const std::vector<float>& x, std::size_t from) {
  int n = 0;
  for (std::size_t i = from + 1; i < from + kTapSamples; ++i)
    if ((x[i - 1] < 0) != (x[i] < 0)) ++n;
  return n;
}

float peak(const std::vector<float>& x, std::size_t from) {
  float p = 0;
  for (std::size_t i = from; i < from + kTapSamples; ++i) p = std::max(p, std::fabs(x[i]));
  return p;
}

TEST(Clicker, WordRoundTrip) {
  const Pattern p{.tempo = 123.45, .accents = 0x8001, .on = true, .subdivision = 3, .beats = 7, .spare = 0xAB};
  EXPECT_EQ(from_word(to_word(p)), p);
  EXPECT_EQ(to_word(p) >> 40, 0xABu);
  EXPECT_EQ((to_word(p) >> 24) & 0xFFFF, 12345u);
  EXPECT_EQ((to_word(Pattern{.tempo = 9999}) >> 24) & 0xFFFF, 65535u);  // saturates
}

// The word keeps BPM × 100 rounded half away from zero on the product, saturating at both ends.
TEST(Clicker, TempoRoundsToTheNearestHundredth) {
  const struct {
    const char* name;
    double bpm;
    std::uint64_t code;
  } cases[] = {
      {"below a half", 120.004, 12000},
      {"above a half", 120.006, 12001},
      {"an exact half goes up", 120.125, 12013},
      {"a decimal half whose product falls below it", 1.005, 100},
      {"a product just below a whole", 0.29, 29},
      {"zero", 0.0, 0},
      {"negative", -5.0, 0},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), 0},
      {"the largest", 655.35, 65535},
      {"above the largest", 1000.0, 65535},
      {"infinite", std::numeric_limits<double>::infinity(), 65535},
  };
  for (const auto& c : cases) EXPECT_EQ((to_word(Pattern{.tempo = c.bpm}) >> 24) & 0xFFFF, c.code) << c.name;
}

// Every tempo a word can hold reads back as the same word: the stored words peers and the
// session write survive a trip through the pattern, whatever the rest of the word holds.
TEST(Clicker, EveryWordReadsBackAsItself) {
  for (std::uint64_t tempo = 0; tempo <= 0xFFFF; ++tempo) {
    const std::uint64_t word = 1 | 2u << 1 | 5u << 3 | 0x8421ull << 8 | tempo << 24 | 0x7Full << 40;
    ASSERT_EQ(to_word(from_word(word)), word) << tempo;
  }
}

TEST(Clicker, DefaultWordIsOffAtOneHundredTwentyInFourWithBeatOneAccented) {
  EXPECT_EQ(from_word(kDefaultWord),
            (Pattern{.tempo = 120, .accents = 1, .on = false, .subdivision = 1, .beats = 4, .spare = 0}));
}

TEST(Clicker, BeatLengthTable) {
  EXPECT_EQ(beat_length(120), 24000u);
  EXPECT_EQ(beat_length(100), 28800u);
  EXPECT_EQ(beat_length(90), 32000u);
  EXPECT_EQ(beat_length(0), std::numeric_limits<std::uint64_t>::max());
}

// Counted on from one division, the clicks are click_sample()'s at every position: across
// beats, subdivisions, bars and accents, for every subdivision count and odd beat lengths.
TEST(Clicker, ClickSamplesCountOnWhatClickSampleDividesOut) {
  const Pattern patterns[] = {pattern(120, 1, 4, 1), pattern(97.3, 3, 7, 0b1010011), pattern(300, 2, 16, 0xFFFF),
                              pattern(40, 0, 4, 1), pattern(233.33, 3, 1, 0), pattern(60, 2, 31, 0x8001)};
  for (const Pattern& p : patterns) {
    const std::uint64_t length = beat_length(p.tempo);
    for (const std::uint64_t start : {std::uint64_t{0}, length - 3, 5 * length + length / 3 - 1, std::uint64_t{1} << 40}) {
      std::vector<float> counted(3 * length + 77);
      click_samples(p, start, counted);
      for (std::size_t i = 0; i < counted.size(); ++i)
        ASSERT_EQ(std::bit_cast<std::uint32_t>(counted[i]), std::bit_cast<std::uint32_t>(click_sample(p, start + i)))
            << p.tempo << " from " << start << " at " << i;
    }
  }
}

TEST(Clicker, FourBeatsWithTheFirstAccented) {
  Clicker c;
  Published pub;
  const std::uint64_t word = to_word(pattern(120, 1, 4, 1));
  const std::vector<float> x = render(c, pub, word, 5000, 5000, 4 * 24000 + 2000);
  const std::vector<std::size_t> expected = {0, 24000, 48000, 72000, 96000};
  EXPECT_EQ(onsets(x), expected);
  // Accented: 1500 Hz, full gain; the others 1000 Hz at 0.6.
  EXPECT_NEAR(crossings(x, 0), 90, 1);
  EXPECT_NEAR(crossings(x, 24000), 60, 1);
  EXPECT_NEAR(crossings(x, 96000), 90, 1);
  EXPECT_NEAR(peak(x, 24000) / peak(x, 0), 0.59, 0.01);  // 0.6, its later peak decayed a little more
  // Golden sample: t = 10 / 48000 on the accented beat.
  const double t = 10.0 / 48000.0;
  const float v = float(std::sin(2 * std::numbers::pi * 1500 * t) * std::exp(-t / 0.006)) * 0.3f;
  EXPECT_FLOAT_EQ(x[10], v);
  // Each click lasts 1440 samples.
  EXPECT_NE(x[1439], 0.0f);
  EXPECT_EQ(x[1440], 0.0f);
}

TEST(Clicker, ThirdsAtOneHundred) {
  Clicker c;
  Published pub;
  const std::vector<float> x = render(c, pub, to_word(pattern(100, 3, 4, 1)), 0, 0, 28800 + 1000);
  const std::vector<std::size_t> expected = {0, 9600, 19200, 28800};
  EXPECT_EQ(onsets(x), expected);
  EXPECT_NEAR(crossings(x, 9600), 48, 1);  // 800 Hz
  EXPECT_NEAR(crossings(x, 19200), 48, 1);
  EXPECT_NEAR(peak(x, 9600) / peak(x, 0), 0.34, 0.01);
}

TEST(Clicker, SubdivisionZeroIsSilentButRuns) {
  Clicker c;
  Published pub;
  std::vector<float> x(256, 1.0f);
  EXPECT_TRUE(run(c, pub, to_word(pattern(120, 0, 4, 1)), 0, 0, x));
  for (float v : x) EXPECT_EQ(v, 0.0f);
}

TEST(Clicker, OffClearsAndPublishesNothing) {
  Clicker c;
  Published pub;
  std::vector<float> x(256, 1.0f);
  EXPECT_FALSE(run(c, pub, 0, 77, 0, x));
  for (float v : x) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(pub.sequence, 0u);
  EXPECT_FALSE(c.current);
}

TEST(Clicker, StartTimeSetsThePosition) {
  Clicker c;
  Published pub;
  std::vector<float> x(256);
  // Started 0.5 s before this call: the grid is 24000 samples in.
  run(c, pub, to_word(pattern(120, 1, 4, 1)), (7ull << 32) | 1000000, 1500000, x);
  EXPECT_EQ(c.position, 24000u + 256);
  EXPECT_EQ(x[0], 0.0f);  // a beat falls on the call's first sample: sin(0)
  EXPECT_NE(x[1], 0.0f);
  EXPECT_EQ(pub.position, 24256u);
  EXPECT_EQ(pub.stamp, (7ull << 32) | (1500000 + 256 * 1000000 / 48000));
  EXPECT_EQ(pub.sequence, 2u);
}

TEST(Clicker, TempoChangeWaitsForTheNextBeat) {
  Clicker c;
  Published pub;
  const std::uint64_t stamp = 3;
  std::vector<float> x = render(c, pub, to_word(pattern(120, 1, 4, 1)), stamp, 0, 36000);
  // Mid-beat (36000 is half-way through beat 1) the tempo changes, with the same start time.
  const std::vector<float> y = render(c, pub, to_word(pattern(90, 1, 4, 1)), stamp, 750000, 100000);
  x.insert(x.end(), y.begin(), y.end());
  const std::vector<std::size_t> expected = {0, 24000, 48000, 80000, 112000};
  EXPECT_EQ(onsets(x), expected);
  EXPECT_NEAR(crossings(x, 80000), 60, 1);   // beat 3 of 4: unaccented
  EXPECT_NEAR(crossings(x, 112000), 90, 1);  // the bar count went on: beat 0 again, accented
}

TEST(Clicker, ReopenResumesThePublishedPhase) {
  struct Case {
    const char* name;
    std::uint32_t clock_after;  // µs after the first stream's last call
    std::uint64_t epoch;
    std::uint64_t position;
  };
  const Case cases[] = {
      {"one second later", 1000000, 7, 10240 + 48000},
      {"eleven seconds later", 11000000, 7, 0},
      {"another epoch", 1000000, 8, 0},
  };
  for (const Case& k : cases) {
    Clicker first;
    Published pub;
    const std::uint64_t word = to_word(pattern(120, 1, 4, 1));
    const std::uint64_t stamp = (7ull << 32) | 100;
    std::vector<float> x(10240);
    run(first, pub, word, stamp, 100, x);  // published: position 10240, end 100 + 213333
    Clicker second;
    std::vector<float> y(256);
    const std::uint32_t clock = 100 + 213333 + k.clock_after;
    const std::uint64_t new_stamp = (k.epoch << 32) | 100;
    run(second, pub, word, new_stamp, clock, y);
    const std::uint64_t start =
        k.epoch == 7 ? k.position : std::uint64_t(clock - 100) * 48000 / 1000000;
    EXPECT_EQ(second.position, start + 256) << k.name;
  }
}

TEST(Clicker, TwoTapsRestartTheTapClick) {
  Clicker c;
  std::vector<float> l(480), r(480);
  tap(c, true, l, r, 1.0f, 0.5f);
  const float first = l[5];
  EXPECT_NE(first, 0.0f);
  EXPECT_FLOAT_EQ(r[5], first * 0.5f);
  std::fill(l.begin(), l.end(), 0.0f);
  tap(c, true, l, r, 1.0f, 1.0f);
  EXPECT_FLOAT_EQ(l[5], first);
  EXPECT_EQ(c.tap_position, 480u);
  std::vector<float> big(2000, 0.0f), big_r(2000, 0.0f);
  tap(c, false, big, big_r, 1.0f, 1.0f);
  EXPECT_EQ(c.tap_position, kTapSamples);
  EXPECT_NE(big[959], 0.0f);
  EXPECT_EQ(big[960], 0.0f);  // 1440 − 480 samples were left
}

}  // namespace
}  // namespace vt::clicker
