/*
 * Checks the sound bank in three ways: against double-precision models built here, against fixed
 * byte offsets of the WAV image, and by driving the two play slots sample by sample. The helpers
 * measure a rendered sound's peak and its power at one frequency, so the rendering tests judge the
 * waveform and not the renderer's internals. The slot tests write the slot fields by hand or
 * through the request calls, then watch what the mixer returns. Expected lengths and positions are
 * literal numbers, so a change to a duration, a rate or the clip layout has to be made here too.
 */
#include "engine/dsp/chime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace vt::chime {
namespace {

constexpr double kPi = std::numbers::pi;

double peak_of(const std::vector<float>& v) {
  double p = 0;
  for (float x : v) p = std::max(p, double(std::fabs(x)));
  return p;
}

// Goertzel power of `hz` over [from, to) of a sound at `rate`, per sample.
double power_at(const std::vector<float>& v, double hz, std::uint32_t rate, std::size_t from,
                std::size_t to) {
  // The recurrence keeps only its last two values; together they hold the power at this one
  // frequency, so no full transform is needed.
  const double w = 2 * kPi * hz / rate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double s = v[i] + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // Dividing twice by the window length makes windows of different size comparable: a steady sine
  // of amplitude A comes out near A²/4 whatever the length.
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / double(to - from) / double(to - from);
}

TEST(Chime, LengthsAndPeaks) {
  struct Case {
    std::uint32_t rate;
    std::size_t lengths[kSounds];
  };
  // Each length is the duration times the rate, rounded: 0.59 s at 48000 Hz is 28320 samples. The
  // cue scales from its 48000 Hz clip, so at 44100 Hz 99072 samples become 91022.4, rounded to
  // 91022.
  const Case cases[] = {{48000, {28320, 5760, 32160, 24000, 99072}},
                        {44100, {26019, 5292, 29547, 22050, 91022}},
                        {96000, {56640, 11520, 64320, 48000, 198144}}};
  for (const Case& c : cases) {
    const ChimeBank bank = render(c.rate);
    for (std::size_t i = 0; i < kSounds; ++i) {
      // Both peaks lie between 0.125 and 0.25, where neighbouring floats are about 1.5e-8 apart,
      // so the tolerance of 2e-8 allows an error of one float step and no more.
      EXPECT_EQ(bank.sounds[i].size(), c.lengths[i]) << c.rate << " sound " << i;
      EXPECT_NEAR(peak_of(bank.sounds[i]), i == kCue ? kCuePeak : kChimePeak, 2e-8)
          << c.rate << " sound " << i;
    }
    for (std::size_t i = 0; i < kCue; ++i) EXPECT_EQ(bank.sounds[i][0], 0.0f) << i;  // attack
    EXPECT_EQ(bank.sounds[3].back(), 0.0f) << c.rate;
    EXPECT_EQ(bank.chime_pos, kIdle);
    EXPECT_EQ(bank.cue_pos, kIdle);
  }
}

// The synthesized sounds against a double-precision model of the same recipes.
double note(double f0, double t, double decay) {
  // The envelope falls to a thousandth at t = decay, and the 4 ms linear attack starts it from
  // exactly 0. The second and third harmonics are added at 0.4 and 0.15 of the fundamental.
  return std::exp(-std::log(1000.0) * t / decay) * std::min(t / 0.004, 1.0) *
         (std::sin(2 * kPi * f0 * t) + 0.4 * std::sin(4 * kPi * f0 * t) +
          0.15 * std::sin(6 * kPi * f0 * t));
}

// Builds sound `index` from its recipe and scales it last, because overlapping notes add up to a
// peak that is known only once all of them are in.
std::vector<double> model(std::size_t index, std::uint32_t rate) {
  const double r = rate;
  auto len = [&](double s) { return std::size_t(std::lround(s * r)); };
  std::vector<double> v;
  auto add = [&](double f0, std::size_t start, double seconds, double decay) {
    // The smaller count stops a note at the end of the sound, since start and duration are rounded
    // separately and could add up to one sample more. The subtraction is unsigned, so `start` must
    // not pass the size.
    for (std::size_t k = 0; k < std::min(v.size() - start, len(seconds)); ++k)
      v[start + k] += note(f0, k / r, decay);
  };
  switch (index) {
    case 0:
      v.assign(len(0.59), 0);
      add(1046.5, 0, 0.35, 0.35);
      add(784, len(0.14), 0.45, 0.45);
      break;
    case 1:
      v.assign(len(0.12), 0);
      for (std::size_t k = 0; k < v.size(); ++k) {
        const double t = k / r;
        // The 40 ms fade counts down from size − k, so the last sample still has a factor of
        // 1/1920 at 48000 Hz. Sound 3 below uses size − 1 − k instead and does end on exactly 0.
        v[k] = std::min((v.size() - k) / r / 0.04, 1.0) * std::min(t / 0.004, 1.0) *
               (std::sin(2 * kPi * 1318.5 * t) + 0.15 * std::sin(2 * kPi * 2637 * t));
      }
      break;
    case 2:
      v.assign(len(0.67), 0);
      add(784, 0, 0.25, 0.25);
      add(1046.5, len(0.11), 0.25, 0.25);
      add(1318.5, len(0.22), 0.45, 0.45);
      break;
    default:
      v.assign(len(0.5), 0);
      for (std::size_t k = 0; k < v.size(); ++k) {
        const double t = k / r;
        v[k] = std::sin(2 * kPi * 440 * t) * std::min(t / 0.02, 1.0) *
               std::min((v.size() - 1 - k) / r / 0.1, 1.0);
      }
  }
  double peak = 0;
  for (double x : v) peak = std::max(peak, std::fabs(x));
  for (double& x : v) x *= kChimePeak / peak;
  return v;
}

TEST(Chime, SoundsFollowTheirRecipes) {
  for (std::uint32_t rate : {48000u, 44100u}) {
    const ChimeBank bank = render(rate);
    for (std::size_t i = 0; i < kCue; ++i) {
      const std::vector<double> want = model(i, rate);
      // The lengths must agree before the loop below indexes both vectors with one counter.
      ASSERT_EQ(bank.sounds[i].size(), want.size());
      double worst = 0;
      for (std::size_t k = 0; k < want.size(); ++k)
        worst = std::max(worst, std::fabs(bank.sounds[i][k] - want[k]));
      EXPECT_LT(worst, 1e-4) << rate << " sound " << i;  // single-precision phase error
    }
  }
}

// Sound 2 at 48000 Hz: notes at 0, 5280 and 10560; the last runs to the end (21600 samples).
TEST(Chime, SoundTwoNotesEnterOnTime) {
  const ChimeBank bank = render(48000);
  const std::vector<float>& s = bank.sounds[2];
  // The reference is the first note alone, over the 110 ms before the second enters. A finite
  // window leaks a little power into other frequencies, so an absent note is tested as below a
  // thousandth of this, not as zero, and a present one as above a tenth.
  const double g5 = power_at(s, 784, 48000, 0, 5280);
  EXPECT_LT(power_at(s, 1046.5, 48000, 0, 5280), g5 / 1000);
  EXPECT_LT(power_at(s, 1318.5, 48000, 0, 10560), g5 / 1000);
  EXPECT_GT(power_at(s, 1046.5, 48000, 5280, 10560), g5 / 10);
  EXPECT_GT(power_at(s, 1318.5, 48000, 10560, 16000), g5 / 10);
  EXPECT_GT(power_at(s, 1318.5, 48000, 31000, 32160), 0.0);
  EXPECT_NE(s.back(), 0.0f);  // the third note still sounds on the last sample
}

TEST(Chime, CueFileLayout) {
  const std::vector<std::uint8_t> wav = cue_wav();
  // Stops the test on a short image, because the reads below use fixed offsets without a bounds
  // check.
  ASSERT_EQ(wav.size(), kClipDataOffset + 2 * kClipSamples);
  auto u16 = [&](std::size_t at) { return unsigned(wav[at] | (wav[at + 1] << 8)); };
  auto u32 = [&](std::size_t at) { return u16(at) | (u16(at + 2) << 16); };
  auto tag = [&](std::size_t at) { return std::string(wav.begin() + at, wav.begin() + at + 4); };
  EXPECT_EQ(tag(0), "RIFF");
  // The RIFF size leaves out its own tag and size field, 8 bytes in all.
  EXPECT_EQ(u32(4), wav.size() - 8);
  EXPECT_EQ(tag(8), "WAVE");
  EXPECT_EQ(tag(12), "fmt ");
  EXPECT_EQ(u16(20), 1u);      // PCM
  EXPECT_EQ(u16(22), 1u);      // mono
  EXPECT_EQ(u32(24), 48000u);
  EXPECT_EQ(u16(34), 16u);
  // The filler's header sits at byte 36, after a 16-byte format body, and its body starts at 44.
  // It must therefore be 4044 bytes long to put the "data" header at 4088 and the samples at 4096.
  EXPECT_EQ(36 + 8 + u32(40), kClipDataOffset - 8);  // the filler ends where "data" begins
  EXPECT_EQ(tag(kClipDataOffset - 8), "data");
  EXPECT_EQ(u32(kClipDataOffset - 4), 2 * kClipSamples);

  const std::vector<float> clip = read_clip(wav);
  ASSERT_EQ(clip.size(), kClipSamples);
  EXPECT_FLOAT_EQ(float(peak_of(clip)), 18528.0f / 32768.0f);
  // About 1.2 s of sound, then silence.
  EXPECT_GT(peak_of({clip.begin() + 48000, clip.begin() + 52000}), 0.005);
  for (std::size_t k = 57600; k < clip.size(); ++k) ASSERT_EQ(clip[k], 0.0f) << k;
}

TEST(Chime, ReadClipTakesWhatTheFileHolds) {
  // Six bytes past the offset make three samples, far fewer than a full clip, so the result's
  // length has to follow the file. The two extremes show the divisor: −32768 gives exactly −1,
  // while 32767 stays just below 1.
  std::vector<std::uint8_t> wav(kClipDataOffset + 6, 0);
  wav[kClipDataOffset] = 0x00;
  wav[kClipDataOffset + 1] = 0x80;  // −32768
  wav[kClipDataOffset + 2] = 0xFF;
  wav[kClipDataOffset + 3] = 0x7F;  // 32767
  const std::vector<float> clip = read_clip(wav);
  ASSERT_EQ(clip.size(), 3u);
  EXPECT_EQ(clip[0], -1.0f);
  EXPECT_EQ(clip[1], 32767.0f / 32768.0f);
  EXPECT_TRUE(read_clip(std::vector<std::uint8_t>(kClipDataOffset, 0)).empty());
}

// At another rate the cue is the same sound, resampled: the silence starts at the same time.
TEST(Chime, CueAtAnotherRateKeepsItsTiming) {
  // The clip's silence from sample 57600 moves to 57600 × 44100 / 48000 = 52920. The zero check
  // starts 80 samples later, which leaves room for the resampler's tail.
  const ChimeBank bank = render(44100);
  const std::vector<float>& cue = bank.sounds[kCue];
  EXPECT_GT(peak_of({cue.begin() + 44100, cue.begin() + 47000}), 0.005);
  for (std::size_t k = 53000; k < cue.size(); ++k) ASSERT_EQ(cue[k], 0.0f) << k;
}

TEST(Chime, RateZeroRendersNothing) {
  const ChimeBank bank = render(0);
  for (const auto& s : bank.sounds) EXPECT_TRUE(s.empty());
  // A request on an empty bank must still be harmless: position 0 is already at the end of an
  // empty sound, so the slot counts as idle and no sample is read.
  ChimeBank b = bank;
  take_requests(b, 1, 0, true);
  EXPECT_EQ(next_sample(b), 0.0f);
}

TEST(Chime, RequestTable) {
  struct Case {
    const char* name;
    bool playing_link;   // a room chime (sound 3) is playing before the call
    bool playing_engine; // an engine chime (sound 3) is playing before the call
    std::uint8_t engine, link;
    bool room_audio;
    // When this is false the two expectations after it are not checked.
    bool plays;
    // Counts from 0 while requests count from 1, so request 3 is sound 2 here.
    std::uint8_t chime;
    bool link_flag;
  };
  const Case cases[] = {
      {"engine 2 with room 3 plays 3", false, false, 2, 3, true, true, 2, false},
      {"engine 3 with room 1 plays 3", false, false, 3, 1, true, true, 2, false},
      {"room request while room audio off", false, false, 0, 3, false, false, 0, false},
      {"room request", false, false, 0, 1, true, true, 0, true},
      {"room request over an engine chime", false, true, 0, 2, true, true, 1, false},
      {"room request over a room chime", true, false, 0, 2, true, true, 1, true},
      {"engine 5 is none", false, false, 5, 0, true, false, 0, false},
      {"room 5 is none", false, false, 0, 5, true, false, 0, false},
      {"room audio off stops a room chime", true, false, 0, 0, false, false, 3, true},
      {"room audio off keeps an engine chime", false, true, 0, 0, false, true, 3, false},
      {"engine request while room audio off", false, false, 1, 4, false, true, 0, false},
  };
  for (const Case& c : cases) {
    // A new bank for each case keeps slot state from carrying over. Sound 3 has 4000 samples at
    // this rate, so position 10 below is well inside it.
    ChimeBank b = render(8000);
    if (c.playing_link || c.playing_engine) {
      b.chime = 3;
      b.chime_pos = 10;
      b.link_chime = c.playing_link;
    }
    take_requests(b, c.engine, c.link, c.room_audio);
    EXPECT_EQ(chime_playing(b), c.plays) << c.name;
    if (c.plays) {
      EXPECT_EQ(b.chime, c.chime) << c.name;
      EXPECT_EQ(b.link_chime, c.link_flag) << c.name;
      // A chime started by a request must be at its first sample. The engine chime that merely
      // plays on, with no request, keeps its position of 10 and is left out.
      if (!c.playing_engine || c.link || c.engine) {
        EXPECT_EQ(b.chime_pos, 0u) << c.name;
      }
    }
  }
}

TEST(Chime, SlotsPlayTogetherAndRunOut) {
  ChimeBank b = render(8000);
  take_requests(b, 2, 0, true);
  start_cue(b);
  const std::vector<float>& tick = b.sounds[1];
  const std::vector<float>& cue = b.sounds[kCue];
  for (std::size_t k = 0; k < cue.size(); ++k) {
    // The tick lasts 960 samples at 8000 Hz and the cue 16512, so the loop covers both slots
    // sounding together and then the cue alone. The match is exact because the slots are summed
    // without any further scaling.
    const float want = (k < tick.size() ? tick[k] : 0.0f) + cue[k];
    ASSERT_EQ(next_sample(b), want) << k;
  }
  EXPECT_FALSE(chime_playing(b));
  EXPECT_EQ(next_sample(b), 0.0f);

  start_cue(b);  // restarts from the first sample
  // Moves the cue off its start, so that the second start has something to rewind.
  for (int k = 0; k < 100; ++k) next_sample(b);
  start_cue(b);
  EXPECT_EQ(next_sample(b), cue[0]);
}

}  // namespace
}  // namespace vt::chime
