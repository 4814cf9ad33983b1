#include "engine/dsp/detect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <vector>

namespace vt::detect {
namespace {

// Deterministic noise in −1..1, a function of (seed, frame) so channels can share a voice.
float noise(std::uint32_t seed, std::size_t frame) {
  std::uint64_t z = (std::uint64_t{seed} << 32) ^ frame;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  z ^= z >> 31;
  return float(z >> 40) / float(1u << 23) - 1.0f;
}

// A sample for (channel, frame) of one scene.
using Scene = std::function<float(std::size_t channel, std::size_t frame)>;

struct Rig {
  std::size_t channels;
  std::uint64_t excluded = 0;
  Detector d;
  std::size_t frame = 0;
  std::uint32_t restarts = 1;

  // Runs `windows` whole windows of the scene, one callback per window; the window index of
  // the first decision (counted from 1 within this run), 0 for none.
  std::pair<int, Decision> run(const Scene& scene, int windows) {
    std::vector<float> buf(kWindowFrames * channels);
    for (int w = 1; w <= windows; ++w) {
      for (std::size_t f = 0; f < kWindowFrames; ++f, ++frame)
        for (std::size_t c = 0; c < channels; ++c) buf[f * channels + c] = scene(c, frame);
      begin(d, restarts, channels, excluded);
      if (const auto decision = feed(d, buf, channels)) return {w, *decision};
    }
    return {0, {}};
  }
};

float sine(double hz, std::size_t frame) {
  return float(std::sin(2 * std::numbers::pi * hz * double(frame) / 48000.0));
}

float hiss(std::uint32_t seed, std::size_t frame) { return 0.0005f * noise(seed, frame); }

// Every channel carries a faint hiss of its own; `loud` channels add a tone.
Scene hiss_and(std::vector<std::pair<std::size_t, float>> loud) {
  return [loud](std::size_t c, std::size_t f) {
    float x = hiss(std::uint32_t(c), f);
    for (const auto& [channel, level] : loud)
      if (channel == c) x += level * sine(220.0 + 30.0 * double(c), f);
    return x;
  };
}

// Channel c plays voice[c] (a tone or, for voice ≥ 100, noise) at `level` over a hiss that
// also follows the voice; so channels with one voice are sample-for-sample equal.
Scene voices(std::vector<int> voice, float level = 0.3f) {
  return [voice, level](std::size_t c, std::size_t f) {
    if (c >= voice.size() || voice[c] < 0) return hiss(std::uint32_t(1000 + c), f);
    const int v = voice[c];
    const float x = level * (v >= 100 ? noise(std::uint32_t(v), f) : sine(200.0 + 50.0 * v, f));
    return x + hiss(std::uint32_t(v), f);
  };
}

// Left is a tone; right is `correlation` of it plus the rest in noise, at `right_level`.
Scene pair_scene(double correlation, float right_level) {
  return [=](std::size_t c, std::size_t f) {
    if (c > 1) return hiss(std::uint32_t(c), f);
    const float s = 0.3f * sine(330, f);
    if (c == 0) return s + hiss(0, f);
    const double other = 0.3 * noise(77, f);
    return right_level * float(correlation * s + std::sqrt(1 - correlation * correlation) * other) +
           hiss(1, f);
  };
}

const Scene kQuiet = hiss_and({});

TEST(Detect, GuitarOnInputThreeAdoptedAtTheThirdAgreeingWindow) {
  Rig rig{.channels = 8};
  EXPECT_EQ(rig.run(kQuiet, 1).first, 0);  // learns the floors
  const auto [window, decision] = rig.run(hiss_and({{2, 0.3f}}), 5);
  EXPECT_EQ(window, 3);
  EXPECT_EQ(decision, (Decision{Kind::mono, 2}));
  EXPECT_EQ(mask_of(decision), 0b100u);
}

TEST(Detect, DecisionComesInTheFrameThatClosesTheWindow) {
  Rig rig{.channels = 2};
  rig.run(kQuiet, 1);
  rig.run(hiss_and({{0, 0.3f}}), 2);  // two agreeing windows
  const Scene loud = hiss_and({{0, 0.3f}});
  std::vector<float> buf(2 * kWindowFrames);
  for (std::size_t f = 0; f < kWindowFrames; ++f, ++rig.frame)
    for (std::size_t c = 0; c < 2; ++c) buf[2 * f + c] = loud(c, rig.frame);
  begin(rig.d, rig.restarts, 2, 0);
  EXPECT_FALSE(feed(rig.d, std::span(buf).first(2 * (kWindowFrames - 1)), 2));
  EXPECT_EQ(feed(rig.d, std::span(buf).last(2), 2), (Decision{Kind::mono, 0}));
}

TEST(Detect, LoudSinceResetNeverActiveUntilAQuietWindow) {
  Rig rig{.channels = 4};
  const Scene loud = hiss_and({{1, 0.3f}});
  EXPECT_EQ(rig.run(loud, 10).first, 0);
  rig.run(kQuiet, 1);
  EXPECT_EQ(rig.run(loud, 3), std::make_pair(3, Decision{Kind::mono, 1}));
}

TEST(Detect, Cases) {
  struct Case {
    const char* name;
    std::size_t channels;
    std::uint64_t excluded;
    Scene scene;
    Decision expected;
    Scene quiet = kQuiet;
  };
  const Case cases[] = {
      {"keyboard pair, correlation about 0.9", 4, 0, pair_scene(0.9, 1.0f), {Kind::stereo, 0}},
      {"one source 6 dB apart is a pair", 4, 0, pair_scene(1.0, 0.5f), {Kind::stereo, 0}},
      {"one source 2 dB apart is a copy", 4, 0, pair_scene(1.0, 0.8f), {Kind::mono, 0}},
      {"equal scores: later channel", 8, 0, voices({1, -1, -1, -1, -1, 1}), {Kind::mono, 5},
       voices({1, -1, -1, -1, -1, 1}, 0)},
      {"equal scores: later pair", 8, 0, voices({1, 100, 1, 100}), {Kind::stereo, 2},
       voices({1, 100, 1, 100}, 0)},
      {"pair beats a louder single", 8, 0, hiss_and({{0, 0.05f}, {1, 0.05f}, {4, 0.9f}}),
       {Kind::stereo, 0}},
      {"loudest is a loopback", 8, 0b1000, hiss_and({{3, 0.9f}, {6, 0.1f}}), {Kind::mono, 6}},
      {"half-excluded pair falls to mono", 4, 0b10, hiss_and({{0, 0.3f}, {1, 0.3f}}),
       {Kind::mono, 0}},
      {"too quiet to count", 4, 0, hiss_and({{2, 0.004f}}), {}},
      {"only the first 32 channels", 40, 0, hiss_and({{33, 0.3f}}), {}},
      {"input 32 of 40", 40, 0, hiss_and({{31, 0.3f}, {33, 0.3f}}), {Kind::mono, 31}},
  };
  for (const Case& c : cases) {
    Rig rig{.channels = c.channels, .excluded = c.excluded};
    rig.run(c.quiet, 1);
    const auto [window, decision] = rig.run(c.scene, 4);
    if (c.expected.kind == Kind::none) {
      EXPECT_EQ(window, 0) << c.name;
    } else {
      EXPECT_EQ(window, 3) << c.name;
      EXPECT_EQ(decision, c.expected) << c.name;
    }
  }
}

// A microphone split onto inputs 1 and 2: the pair is one source twice, so mono, and with
// equal ratios the later channel.
TEST(Detect, DuplicatedMicrophoneIsMono) {
  Rig rig{.channels = 2};
  rig.run(voices({2, 2}, 0), 1);
  EXPECT_EQ(rig.run(voices({2, 2}), 4), std::make_pair(3, Decision{Kind::mono, 1}));
}

TEST(Detect, ADifferentResultRestartsTheCount) {
  Rig rig{.channels = 4};
  rig.run(kQuiet, 1);
  EXPECT_EQ(rig.run(hiss_and({{0, 0.3f}}), 2).first, 0);
  EXPECT_EQ(rig.run(hiss_and({{2, 0.3f}}), 1).first, 0);  // streak of channel 2 starts
  EXPECT_EQ(rig.run(hiss_and({{0, 0.3f}}), 2).first, 0);  // back to 0: counts from 1 again
  EXPECT_EQ(rig.run(hiss_and({{0, 0.3f}}), 1), std::make_pair(1, Decision{Kind::mono, 0}));
}

TEST(Detect, SilentWindowBreaksTheStreak) {
  Rig rig{.channels = 2};
  rig.run(kQuiet, 1);
  const Scene loud = hiss_and({{1, 0.3f}});
  EXPECT_EQ(rig.run(loud, 2).first, 0);
  EXPECT_EQ(rig.run(kQuiet, 1).first, 0);
  EXPECT_EQ(rig.run(loud, 2).first, 0);
  EXPECT_EQ(rig.run(loud, 1).first, 1);
}

TEST(Detect, RestartForgetsFloorsAndStreak) {
  Rig rig{.channels = 2};
  rig.run(kQuiet, 1);
  const Scene loud = hiss_and({{0, 0.3f}});
  rig.run(loud, 2);
  rig.restarts = 2;  // floors back to +infinity: the loud channel is the new floor
  EXPECT_EQ(rig.run(loud, 6).first, 0);
  EXPECT_EQ(rig.d.restart_seen, 2u);
  EXPECT_EQ(rig.d.width, 2u);
}

TEST(Detect, NotANumberIsIgnored) {
  Rig rig{.channels = 2};
  rig.run(kQuiet, 1);
  const Scene bad = [](std::size_t c, std::size_t f) {
    return c == 0 ? std::numeric_limits<float>::quiet_NaN() : 0.3f * sine(500, f);
  };
  const auto [window, decision] = rig.run(bad, 4);
  EXPECT_EQ(window, 3);
  EXPECT_EQ(decision, (Decision{Kind::mono, 1}));
  EXPECT_FALSE(std::isnan(rig.d.floors[0]));
}

TEST(Detect, MaskOf) {
  EXPECT_EQ(mask_of({Kind::mono, 0}), 1u);
  EXPECT_EQ(mask_of({Kind::stereo, 4}), 0b110000u);
  EXPECT_EQ(mask_of({Kind::none, 3}), 0u);
  EXPECT_EQ(mask_of({Kind::mono, 64}), 0u);
}

}  // namespace
}  // namespace vt::detect
