/*
 * Exercises the live mixer through whole blocks and checks its settings functions on their own.
 * Most mixing tests build a fresh mixer, set its faders or delay lines directly, push sources
 * through run and compare the interleaved output, where frame i sits at 2i and 2i + 1. Tests of
 * delay, reverb and level windows run several blocks on one mixer, since what they check is the
 * state carried between blocks. Inputs are mostly small enough to stay under the limiter's ceiling
 * of 0.891, so the expected values are plain products of gains; the limiter has tests of its own.
 */
#include "core/mix/live.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vt::live {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using control::FaderChange;
using control::LiveMixChange;

// A mixer whose limiter never acts on the small test signals.
LiveMixer quiet_mixer() { return new_mixer(); }

// The buffer starts at −7, so a block that added to old contents instead of clearing them would
// show up in every comparison.
std::vector<float> run(LiveMixer& m, const std::vector<LiveSource>& sources, std::size_t frames,
                       LevelWindows* windows = nullptr) {
  std::vector<float> out(2 * frames, -7.0f);
  mix_block(m, sources, out, windows);
  return out;
}

TEST(LiveGain, DbTable) {
  struct Case {
    const char* name;
    float db, gain;
  };
  // The top caps finite levels only: 30 dB plays as 24, while plus infinity is silence. The floor
  // itself is already silent, but −59.9 dB still has a gain of about 0.001.
  const Case cases[] = {{"unity", 0, 1.0f},          {"minus six", -6, 0.5011872f},
                        {"plus 24", 24, 15.848932f},  {"plus 30 is plus 24", 30, 15.848932f},
                        {"just above the floor", -59.9f, 0.0010115795f},
                        {"floor", -60, 0.0f},         {"below", -90, 0.0f},
                        {"not a number", kNaN, 0.0f}, {"plus infinity", kInf, 0.0f},
                        {"minus infinity", -kInf, 0.0f}};
  for (const Case& c : cases) EXPECT_FLOAT_EQ(db_gain(c.db), c.gain) << c.name;
}

TEST(LiveGain, PanTable) {
  struct Case {
    const char* name;
    float pan, left, right;
  };
  // The base gain is 2, so full level reads as 2. Half right leaves the right side at 2 and lowers
  // the left to 2 × (1 − 0.5) = 1.
  const Case cases[] = {{"centre", 0, 2, 2},         {"half right", 0.5f, 1, 2},
                        {"hard left", -1, 2, 0},     {"seven acts as one", 7, 0, 2},
                        {"minus seven", -7, 2, 0},   {"not a number", kNaN, 2, 2},
                        {"infinite counts as 0", kInf, 2, 2}};
  for (const Case& c : cases) {
    const PanGains g = pan_gains(2.0f, c.pan);
    EXPECT_FLOAT_EQ(g.left, c.left) << c.name;
    EXPECT_FLOAT_EQ(g.right, c.right) << c.name;
  }
}

// One mono source of 0.01 under various faders: the (left, right) it produces.
TEST(LiveMix, FaderLookupTable) {
  struct Case {
    const char* name;
    std::vector<FaderChange> faders;
    bool source_mute;
    float left, right;
  };
  // With −6 dB and pan 0.5 the right side is 0.01 × 0.5011872 and the left half of that. Even at
  // +24 dB the source reaches only 0.158, so the limiter stays out of the result.
  const Case cases[] = {
      {"no fader", {}, false, 0.01f, 0.01f},
      {"no fader, muted by default", {}, true, 0, 0},
      {"fader names a default-muted source", {{.id = 5, .mute = false}}, true, 0.01f, 0.01f},
      {"fader without mute keeps the default", {{.id = 5, .db = 0.0f}}, true, 0, 0},
      {"level and pan", {{.id = 5, .db = -6.0f, .pan = 0.5f}}, false, 0.002505936f, 0.005011872f},
      {"fader of another source", {{.id = 6, .mute = true}}, false, 0.01f, 0.01f},
      {"first match wins", {{.id = 5, .db = -60.0f}, {.id = 5, .db = 0.0f}}, false, 0, 0},
      {"plus 30 plays at plus 24", {{.id = 5, .db = 30.0f}}, false, 0.15848932f, 0.15848932f},
      {"level not a number", {{.id = 5, .db = kNaN}}, false, 0, 0},
  };
  for (const Case& c : cases) {
    LiveMixer m = quiet_mixer();
    m.state.faders = c.faders;
    const std::vector<float> in(8, 0.01f);
    const std::vector<float> out =
        run(m, {{.samples = in, .channels = 1, .id = 5, .mute = c.source_mute}}, 8);
    // The input is constant, so one frame is enough; this reads frame 3.
    EXPECT_FLOAT_EQ(out[6], c.left) << c.name;
    EXPECT_FLOAT_EQ(out[7], c.right) << c.name;
  }
}

TEST(LiveMix, StereoSourcePaddedAndItsDelayKeepsRunning) {
  LiveMixer m = quiet_mixer();
  // A line of 4 frames under a block of 6: four silent frames come out first, then input frames 0
  // and 1. Input frame 2 is still in the line when the block ends.
  set_delay(m, 9, 4);
  const std::vector<float> in = {0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f};  // 3 frames
  const std::vector<float> out = run(m, {{.samples = in, .channels = 2, .id = 9}}, 6);
  const std::vector<float> want = {0, 0, 0, 0, 0, 0, 0, 0, 0.1f, -0.1f, 0.2f, -0.2f};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(out[i], want[i]) << i;
  // The source has run dry but is still listed, which is what pushes the remaining frame out. The
  // line's position carried over, so that frame comes first.
  const std::vector<float> next = run(m, {{.channels = 2, .id = 9}}, 6);  // no samples at all
  EXPECT_FLOAT_EQ(next[0], 0.3f);
  EXPECT_FLOAT_EQ(next[1], -0.3f);
  for (std::size_t i = 2; i < next.size(); ++i) EXPECT_EQ(next[i], 0.0f) << i;
}

TEST(LiveMix, MutedDelayedSourceStillFeedsItsLine) {
  LiveMixer m = quiet_mixer();
  set_delay(m, 9, 2);
  m.state.faders = {{.id = 9, .mute = true}};
  const std::vector<float> in = {0.5f, 0.5f, 0.5f};
  // Frame 2 is the first that would carry delayed input, and the mute silences it. All three input
  // frames have entered the line by then, and the last two remain in it.
  EXPECT_EQ(run(m, {{.samples = in, .id = 9}}, 3)[4], 0.0f);
  m.state.faders.clear();
  const std::vector<float> out = run(m, {{.id = 9}}, 3);
  EXPECT_FLOAT_EQ(out[0], 0.5f);  // what went in while muted comes out now
  EXPECT_FLOAT_EQ(out[2], 0.5f);
  EXPECT_EQ(out[4], 0.0f);
}

TEST(LiveMix, SetDelayReplacesTheLine) {
  LiveMixer m = quiet_mixer();
  set_delay(m, 3, 10);
  set_delay(m, 4, 5);
  // Replacing removes the old line and appends the new one, so id 4 moves to the front. The 20
  // frames take 40 floats because the line is stereo.
  set_delay(m, 3, 20);
  ASSERT_EQ(m.delays.size(), 2u);
  EXPECT_EQ(m.delays[0].id, 4);
  EXPECT_EQ(m.delays[1].id, 3);
  EXPECT_EQ(m.delays[1].frames.size(), 40u);
  // Length 0 only removes the line.
  set_delay(m, 3, 0);
  ASSERT_EQ(m.delays.size(), 1u);
  EXPECT_EQ(m.delays[0].id, 4);
}

TEST(LiveMix, SendZeroMixesDryInSourceOrder) {
  LiveMixer m = quiet_mixer();
  // A present send of 0 takes the same path as an absent one, where the dry mark makes no
  // difference.
  m.state.reverb = 0;
  const std::vector<float> a = {0.1f, 0.2f}, b = {0.3f, 0.05f};
  const std::vector<float> out =
      run(m, {{.samples = a, .id = 1}, {.samples = b, .id = 2, .dry = true}}, 2);
  EXPECT_FLOAT_EQ(out[0], 0.4f);
  EXPECT_FLOAT_EQ(out[3], 0.25f);
  EXPECT_FALSE(m.reverb.active);
}

// With a send of 100 the bus is the sources plus half of what a reverb makes of the non-dry
// ones; a dry-marked source never reaches the reverb.
TEST(LiveMix, SendHundredAddsHalfTheReverbOfTheWetSources) {
  const std::size_t n = 4000;
  std::vector<float> wet(n, 0.0f), dry(n, 0.0f);
  // Single impulses at different frames, so any trace of the dry source in the reverb would show
  // as a mismatch with the reference.
  wet[0] = 0.2f;
  dry[10] = 0.3f;
  LiveMixer m = quiet_mixer();
  m.state.reverb = 100;
  // The dry source is listed first on purpose: it has to be held back by its mark, not by its
  // place in the list.
  const std::vector<float> out =
      run(m, {{.samples = dry, .id = 2, .dry = true}, {.samples = wet, .id = 1}}, n);
  EXPECT_TRUE(m.reverb.active);

  // A second fresh reverb is fed the wet source alone, frame by frame. The factor 0.5 below is the
  // send of 100 × 0.5 / 100.
  reverb::Reverb ref = reverb::new_stereo();
  for (std::size_t i = 0; i < n; ++i) {
    const reverb::Frame w = reverb::process(ref, wet[i], wet[i]);
    EXPECT_FLOAT_EQ(out[2 * i], wet[i] + 0.5f * w.left + dry[i]) << i;
    EXPECT_FLOAT_EQ(out[2 * i + 1], wet[i] + 0.5f * w.right + dry[i]) << i;
  }

  // With only a dry source the reverb is fed silence, so the output must equal the source exactly:
  // 0.3 on both sides of frame 10 and 0 elsewhere.
  LiveMixer only_dry = quiet_mixer();
  only_dry.state.reverb = 100;
  const std::vector<float> d = run(only_dry, {{.samples = dry, .id = 2, .dry = true}}, n);
  for (std::size_t i = 0; i < 2 * n; ++i) ASSERT_EQ(d[i], i / 2 == 10 ? 0.3f : 0.0f) << i;
}

TEST(LiveMix, ReverbStartsEmptyEachTimeTheSendComesBack) {
  LiveMixer m = quiet_mixer();
  m.state.reverb = 60;
  std::vector<float> hit(2000, 0.0f);
  hit[0] = 0.5f;
  run(m, {{.samples = hit, .id = 1}}, 2000);  // the tail is ringing now
  m.state.reverb = 0;
  // One block with the send at 0 is what stops the reverb; changing the setting there and back
  // between blocks would not.
  run(m, {}, 16);
  m.state.reverb = 60;
  // No sources are given, so anything other than 0 would be left over from the earlier tail.
  const std::vector<float> after = run(m, {}, 4000);
  for (float v : after) ASSERT_EQ(v, 0.0f);
}

TEST(LiveMix, MasterLevels) {
  struct Case {
    const char* name;
    std::optional<float> master;
    float gain;
  };
  // An absent master means gain 1, unlike one that is present but not a number, which silences the
  // bus.
  const Case cases[] = {{"absent", std::nullopt, 1.0f},  {"minus six", -6.0f, 0.5011872f},
                        {"plus 30", 30.0f, 15.848932f},  {"floor", -60.0f, 0.0f},
                        {"not a number", kNaN, 0.0f},    {"infinite", kInf, 0.0f}};
  for (const Case& c : cases) {
    LiveMixer m = quiet_mixer();
    m.state.master_db = c.master;
    // At 0.001 even +24 dB gives about 0.016, well below the limiter's ceiling.
    const std::vector<float> in(4, 0.001f);
    EXPECT_FLOAT_EQ(run(m, {{.samples = in}}, 4)[6], 0.001f * c.gain) << c.name;
  }
}

TEST(LiveMix, LimiterCatchesAtOnceHoldsThenRecovers) {
  LiveMixer m = quiet_mixer();
  ASSERT_NEAR(m.limiter.release, 0.00020832f, 1e-8f);
  // One loud frame, 1200 held frames and 99 more in which the gain recovers.
  const std::size_t n = 1300;
  std::vector<float> in(2 * n, 0.0f);
  in[0] = 1.2f;
  for (std::size_t i = 1; i < n; ++i) in[2 * i] = 0.1f;
  const std::vector<float> out = run(m, {{.samples = in, .channels = 2}}, n);
  // The frame of 1.2 sets the gain to 0.891 / 1.2 = 0.7425, so that frame comes out exactly at the
  // ceiling with no attack time.
  const float g = 0.891f / 1.2f;
  EXPECT_FLOAT_EQ(out[0], 0.891f);
  EXPECT_EQ(out[1], 0.0f);
  // Frames 1 to 1200 each use up one count of the hold, so the gain does not move and 0.1 comes
  // out as 0.07425.
  for (std::size_t i = 1; i <= 1200; ++i) ASSERT_FLOAT_EQ(out[2 * i], 0.1f * g) << i;
  // From frame 1201 each frame closes a fixed share of the remaining gap to 1, so the second step
  // starts from the result of the first.
  const float g1 = g + (1 - g) * m.limiter.release;
  EXPECT_FLOAT_EQ(out[2 * 1201], 0.1f * g1);
  EXPECT_FLOAT_EQ(out[2 * 1202], 0.1f * (g1 + (1 - g1) * m.limiter.release));
  EXPECT_EQ(m.limiter.hold_left, 0u);
}

TEST(LiveMix, OutputIsClampedAndNeverNotANumber) {
  LiveMixer m = quiet_mixer();
  m.limiter.release = 1.0f;  // the limiter recovers at once: only the clamp holds the peaks
  const std::vector<float> in = {kNaN, 0.5f, kInf, -kInf};
  const std::vector<float> out = run(m, {{.samples = in, .channels = 2}}, 2);
  // In the second frame the infinite peak drives the gain to 0; infinity × 0 is not a number,
  // which the final clamp turns into 0.
  for (float v : out) {
    EXPECT_FALSE(std::isnan(v));
    EXPECT_LE(std::fabs(v), 1.0f);
  }
}

TEST(LiveWindows, MutedSourceListedWithZeroInEveryTouchedWindow) {
  LiveMixer m = quiet_mixer();
  LevelWindows w;
  // The block covers positions 4000 to 5999, so it touches two windows: 800 frames finish window 0
  // and 1200 go into window 1.
  w.position = 4000;
  const std::vector<float> in(2000, 0.5f);
  run(m, {{.samples = in, .id = 4, .mute = true}}, 2000, &w);
  ASSERT_EQ(w.closed.size(), 1u);
  EXPECT_EQ(w.closed[0].number, 0u);
  // The source is muted and has no delay line, so it is never mixed, yet it must still be listed
  // as present.
  EXPECT_EQ(w.closed[0].levels, (std::vector<SourceLevel>{{4, 0.0f}}));
  ASSERT_EQ(w.open.size(), 1u);
  EXPECT_EQ(w.open[0].number, 1u);
  EXPECT_EQ(w.open[0].levels, (std::vector<SourceLevel>{{4, 0.0f}}));
  EXPECT_EQ(w.position, 1200u);
  EXPECT_EQ(w.next, 1u);
}

TEST(LiveWindows, PeaksPerWindowAndClosing) {
  LiveMixer m = quiet_mixer();
  m.state.faders = {{.id = 2, .db = -6.0f, .pan = -1.0f}};
  LevelWindows w;
  // Source 1: 0.2 in the first 4800 frames, 0.1 after; source 2: 0.4 only after, at −6 dB.
  std::vector<float> one(6000), two(6000, 0.0f);
  // The later samples are negative, so the expected peak of 0.1 also shows that levels use the
  // absolute value.
  for (std::size_t i = 0; i < one.size(); ++i) one[i] = i < 4800 ? 0.2f : -0.1f;
  for (std::size_t i = 4800; i < two.size(); ++i) two[i] = 0.4f;
  two[100] = kNaN;  // ignored by the level
  run(m, {{.samples = one, .id = 1}, {.samples = two, .id = 2}}, 6000, &w);
  ASSERT_EQ(w.closed.size(), 1u);
  ASSERT_EQ(w.closed[0].levels.size(), 2u);
  EXPECT_EQ(w.closed[0].levels[0], (SourceLevel{1, 0.2f}));
  // Source 2 is silent in this window apart from the sample that is not a number, so it is listed
  // with 0.
  EXPECT_EQ(w.closed[0].levels[1], (SourceLevel{2, 0.0f}));
  ASSERT_EQ(w.open.size(), 1u);
  EXPECT_FLOAT_EQ(w.open[0].levels[0].peak, 0.1f);
  // Levels are taken after the fader: hard left keeps the full −6 dB gain on the left side, and
  // the louder side counts.
  EXPECT_FLOAT_EQ(w.open[0].levels[1].peak, 0.4f * 0.5011872f);

  // A later block into the same open window keeps the larger level and appends new sources.
  const std::vector<float> soft(100, 0.05f), three(100, 0.3f);
  run(m, {{.samples = soft, .id = 1}, {.samples = three, .id = 3}}, 100, &w);
  // Source 2 is absent from this block but keeps its entry, and source 3 is appended after it.
  ASSERT_EQ(w.open[0].levels.size(), 3u);
  EXPECT_FLOAT_EQ(w.open[0].levels[0].peak, 0.1f);
  EXPECT_EQ(w.open[0].levels[2], (SourceLevel{3, 0.3f}));
  EXPECT_EQ(w.position, 1300u);
}

TEST(LiveWindows, BlockSizesAndClosedCounts) {
  struct Case {
    const char* name;
    std::uint32_t position;
    std::size_t frames, closed, open;
    std::uint32_t after;
  };
  // Ending exactly on the edge (4544 + 256 = 4800) closes the window without opening the next.
  // Crossing it (4700 + 256 = 4956) leaves position 156 and one open window. An empty block opens
  // nothing.
  const Case cases[] = {{"inside one window", 0, 256, 0, 1, 256},
                        {"ends on the boundary", 4544, 256, 1, 0, 0},
                        {"crosses one boundary", 4700, 256, 1, 1, 156},
                        {"two whole windows", 0, 9600, 2, 0, 0},
                        {"empty block", 100, 0, 0, 0, 100}};
  for (const Case& c : cases) {
    LiveMixer m = quiet_mixer();
    LevelWindows w;
    w.position = c.position;
    // No sources are passed, so windows have to open and close by the frame count alone.
    run(m, {}, c.frames, &w);
    EXPECT_EQ(w.closed.size(), c.closed) << c.name;
    EXPECT_EQ(w.open.size(), c.open) << c.name;
    EXPECT_EQ(w.position, c.after) << c.name;
    for (std::size_t i = 0; i < w.closed.size(); ++i) EXPECT_EQ(w.closed[i].number, i) << c.name;
    EXPECT_EQ(w.next, c.closed) << c.name;
  }
}

TEST(LiveSettings, ApplyChangeTable) {
  struct Case {
    const char* name;
    LiveMixState before;
    LiveMixChange change;
    LiveMixState after;
  };
  // The last case depends on order: the first entry is appended, and the second finds it and adds
  // its pan, leaving one fader instead of two.
  const Case cases[] = {
      {"master and reverb replaced",
       {.master_db = -3.0f, .reverb = 20},
       {.master_db = 2.0f, .reverb = 0},
       {.master_db = 2.0f, .reverb = 0}},
      {"absent master and reverb kept",
       {.master_db = -3.0f, .reverb = 20},
       {},
       {.master_db = -3.0f, .reverb = 20}},
      {"present fields merged, absent kept",
       {.faders = {{.id = 1, .db = -5.0f, .pan = 0.2f}}},
       {.faders = {{.id = 1, .pan = -0.4f, .mute = true}}},
       {.faders = {{.id = 1, .db = -5.0f, .pan = -0.4f, .mute = true}}}},
      {"present level replaces",
       {.faders = {{.id = 1, .db = -5.0f, .mute = true}}},
       {.faders = {{.id = 1, .db = 2.0f}}},
       {.faders = {{.id = 1, .db = 2.0f, .mute = true}}}},
      {"new id appended unchanged",
       {.faders = {{.id = 1, .db = -5.0f}}},
       {.faders = {{.id = 7, .mute = false}}},
       {.faders = {{.id = 1, .db = -5.0f}, {.id = 7, .mute = false}}}},
      {"same new id twice in one change",
       {},
       {.faders = {{.id = 2, .db = 1.0f}, {.id = 2, .pan = 0.5f}}},
       {.faders = {{.id = 2, .db = 1.0f, .pan = 0.5f}}}},
  };
  for (const Case& c : cases) {
    LiveMixState s = c.before;
    apply_change(s, c.change);
    // Whole records are compared, so a field the change left out must stay absent and not turn
    // into a default value.
    EXPECT_EQ(s, c.after) << c.name;
  }
}

TEST(LiveSettings, FaderTableTable) {
  struct Case {
    const char* name;
    std::vector<FaderValue> before;
    LiveMixChange change;
    std::vector<FaderValue> after;
    float master;
    std::uint8_t reverb;
  };
  const Case cases[] = {
      {"known id takes what the change carries",
       {{.id = 1, .db = -5, .pan = 0.2f, .mute = true}},
       {.faders = {{.id = 1, .db = 3.0f}}},
       {{.id = 1, .db = 3, .pan = 0.2f, .mute = true}}, -1, 10},
      {"new id: 0 dB, centre, unmuted for the rest",
       {{.id = 1, .db = -5}},
       {.faders = {{.id = 4, .pan = -1.0f}}},
       {{.id = 1, .db = -5}, {.id = 4, .db = 0, .pan = -1, .mute = false}}, -1, 10},
      {"master and reverb",
       {},
       {.master_db = -9.0f, .reverb = 100},
       {}, -9, 100},
  };
  for (const Case& c : cases) {
    std::vector<FaderValue> entries = c.before;
    // Starting values of −1 and 10 differ from any default, so a case without a master or reverb
    // shows that both are left untouched.
    float master = -1;
    std::uint8_t rev = 10;
    fader_table(c.change, master, rev, entries);
    EXPECT_EQ(entries, c.after) << c.name;
    EXPECT_EQ(master, c.master) << c.name;
    EXPECT_EQ(rev, c.reverb) << c.name;
  }
}

TEST(LiveSettings, FadersFromListFillsEveryField) {
  LiveMixer m = quiet_mixer();
  // A fader that is not in the list below; it must be gone afterwards, since the list replaces the
  // settings and is not merged into them.
  m.state.faders = {{.id = 99, .db = 1.0f}};
  const std::vector<FaderValue> entries = {{.id = 3, .db = -2, .pan = 0.5f, .mute = false},
                                           {.id = 8, .db = 0, .pan = 0, .mute = true}};
  faders_from_list(m, -4.0f, 30, entries);
  const LiveMixState want{
      .master_db = -4.0f,
      .faders = {{.id = 3, .db = -2.0f, .pan = 0.5f, .mute = false},
                 {.id = 8, .db = 0.0f, .pan = 0.0f, .mute = true}},
      .reverb = 30};
  // Fields are optional in the state, so this also checks that unmuted and 0 dB are stored as
  // present values.
  EXPECT_EQ(m.state, want);
}

// The step both limiters share: a sample that is not a number is silenced, and the other side
// alone sets the peak, whichever side it is.
TEST(LiveLimiter, NotANumberOnEitherSide) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case { const char* name; float l, r, want_l, want_r; };
  // 1.782 is twice the ceiling, so the gain becomes 0.5 and the valid side lands on 0.891. The
  // quiet frame needs no reduction and passes unchanged.
  const Case cases[] = {
      {"left nan", nan, 1.782f, 0.0f, 0.891f},
      {"right nan", 1.782f, nan, 0.891f, 0.0f},
      {"both nan", nan, nan, 0.0f, 0.0f},
      {"quiet", 0.5f, -0.25f, 0.5f, -0.25f},
  };
  for (const auto& c : cases) {
    // A new limiter for each case keeps one case's reduction out of the next. Starting at gain 1,
    // a single frame never reaches the hold countdown or the release, so their values do not
    // affect the result.
    Limiter lim{.gain = 1.0f, .release = 0.001f, .hold = 10};
    float l = c.l, r = c.r;
    limit_frame(lim, l, r);
    EXPECT_FLOAT_EQ(l, c.want_l) << c.name;
    EXPECT_FLOAT_EQ(r, c.want_r) << c.name;
  }
}

}  // namespace
}  // namespace vt::live
