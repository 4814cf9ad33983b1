// The output callback: the room mix (levels, pan, solo, reverb, the gain convention), the
// output stage (channels, chimes, limiter, chunks), the generated streams, the taps and the
// statistics.
#include "engine/rt/client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "engine/rt/record_feed_test_fixture.h"
#include "engine/rt/client_test_fixture.h"

namespace vt::client {
namespace {

using namespace testing;
using cells::ChannelWord;
using cells::pack_channel;

// One constant-signal source. At 16-bit full scale a value of 1000 is heard as 1000 / 32767, about
// 0.0305, at unity gain.
struct Member {
  std::uint16_t id;
  std::int16_t value;  // a constant signal, as 16-bit PCM
};

// A room with an opened output and members whose constant signals it plays.
struct Mix {
  // Must stay declared before out: the output state is built from this room's core, stats and
  // clock, and members are destroyed in reverse order, so the output goes first.
  Room room;
  std::unique_ptr<OutputState> out;
  // The last frame number sent per member. It is incremented before use, so a member starts at 1
  // and goes on counting over later send and play calls on the same Mix.
  std::map<std::uint16_t, std::uint32_t> counters;

  // The parameters may come from another Room, even a temporary one as in the default constructor,
  // because build() points the cells, stats and clock at this Mix's own room. Only the remaining
  // settings, such as rate, channels or others_db, carry over.
  explicit Mix(audio_host::OpenParams p) { build(std::move(p)); }
  Mix() : Mix(Room().params()) {}
  void build(audio_host::OpenParams p) {
    p.cells = engine_core::callback_cells(room.core);
    p.stats = room.stats;
    p.clock = room.clock();
    auto states = audio_host::build_states(p);
    EXPECT_TRUE(states.has_value()) << states.error();
    out = std::move(states->output);
  }
  // Each round sends one batch holding an entry of 64 samples for every member, so all members
  // advance in step.
  void send(const std::vector<Member>& members, int frames) {
    for (int f = 0; f < frames; ++f) {
      std::vector<Entry> entries;
      for (const Member& m : members)
        entries.push_back({.source = m.id, .frame = ++counters[m.id], .payload = pcm_constant(64, m.value)});
      room.send_audio(0, entries);
    }
  }
  // Plays `calls` buffers of 64 frames with one packet per member before each; the first
  // call gets two more, a cushion that keeps the buffers from running dry. Returns the last.
  std::vector<float> play(const std::vector<Member>& members, int calls = 4) {
    // With the default four calls, 3 + 1 + 1 + 1 = 6 packets go in and 4 are played, which leaves
    // two packets, 128 frames, queued at the end. The clock moves 1333 µs per call, the length of
    // 64 frames at 48 kHz.
    std::vector<float> last;
    for (int i = 0; i < calls; ++i) {
      send(members, i == 0 ? 3 : 1);
      last = run_output(*out, 64);
      room.advance_us(1333);
    }
    return last;
  }
  // Replaces the member's whole channel word, so fields left out return to their defaults; an
  // empty word clears an earlier solo, mute, pan or level.
  void word(std::uint16_t id, ChannelWord w) { room.core->mix.channels[id] = pack_channel(w); }
};

// One step of 16-bit PCM as a float, used to turn a Member value into the expected sample.
constexpr float kUnit = 1.0f / 32767.0f;

TEST(Output, SilenceWithoutAnySound) {
  Mix m;
  const std::vector<float> out = run_output(*m.out, 256);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(m.out->output_limiter.gain, 1.0f);
  EXPECT_EQ(m.room.core->devices.callback_count, 1u);
}

// Gains are 10^(dB/20) with two limits: -60 dB and below is true silence rather than 0.001, and
// anything above +24 dB plays at +24, a factor of 15.848932. A master level that is not a number
// also gives silence.
TEST(Output, GainConventionTable) {
  struct Case {
    const char* name;
    std::int8_t level;
    bool mute;
    float master_db;
    double others_db;
    float gain;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"unity", 0, false, 0, 0, 1.0f},
      {"-6 dB", -6, false, 0, 0, 0.5011872f},
      {"-60 dB is silent", -60, false, 0, 0, 0.0f},
      {"-59 dB is not", -59, false, 0, 0, 0.0011220185f},
      {"+127 dB plays at +24", 127, false, 0, 0, 15.848932f},
      {"muted", 0, true, 0, 0, 0.0f},
      {"master -6", 0, false, -6, 0, 0.5011872f},
      {"master at -60", 0, false, -60, 0, 0.0f},
      {"master not a number", 0, false, nan, 0, 0.0f},
      {"master +40 plays at +24", 0, false, 40, 0, 15.848932f},
      {"others +40 plays at +24", 0, false, 0, 40, 15.848932f},
      {"others -80", 0, false, 0, -80, 0.0f},
  };
  for (const Case& c : cases) {
    // others_db is an opening parameter and has to be set before the Mix is built, while the
    // channel word and the master level live in the core and are set on the opened output.
    Room r;
    auto p = r.params();
    p.others_db = c.others_db;
    Mix m(p);
    m.word(7, {.level_db = c.level, .mute = c.mute});
    m.room.core->mix.master_db = c.master_db;
    // The signal is kept tiny so that the limiter stays out of the result: even at +24 dB it
    // reaches only 10 / 32767 × 15.85 = 0.0048, far below the 0.891 ceiling.
    const std::vector<float> out = m.play({{7, 10}});
    // Output is interleaved stereo, so index 2 * 40 is the left sample of frame 40 in the last
    // buffer and the next index is the right one.
    EXPECT_NEAR(out[2 * 40], 10 * kUnit * c.gain, 1e-7) << c.name;
    EXPECT_NEAR(out[2 * 40 + 1], 10 * kUnit * c.gain, 1e-7) << c.name;
    // Silent or not, the member's meter moves.
    EXPECT_NEAR(stats::level_of(m.room.core->mix.member_meters[0].peak), 10 * kUnit, 1e-7) << c.name;
    // The slot stores the id plus one, so member 7 reads as 8 and zero can mean an empty slot.
    EXPECT_EQ(m.room.core->mix.member_meters[0].id_plus_one, 8u) << c.name;
  }
}

// Pan only lowers the far side: at 50 the left gain is 1 - 0.5 = 0.5 and the right stays at 1, and
// the centre plays both sides at full level. Values beyond ±100 act as ±100.
TEST(Output, PanTable) {
  struct Case {
    std::int8_t pan;
    float left, right;
  };
  const Case cases[] = {{-100, 1, 0}, {0, 1, 1}, {50, 0.5f, 1}, {100, 0, 1}, {-127, 1, 0}, {127, 0, 1}};
  for (const Case& c : cases) {
    Mix m;
    m.word(7, {.pan = c.pan});
    const std::vector<float> out = m.play({{7, 1000}});
    EXPECT_NEAR(out[80], 1000 * kUnit * c.left, 1e-6) << int(c.pan);
    EXPECT_NEAR(out[81], 1000 * kUnit * c.right, 1e-6) << int(c.pan);
  }
}

TEST(Output, SoloLeavesTheOthersOut) {
  Mix m;
  m.word(1, {.solo = true});
  // The metronome is on with a channel of its own that is not soloed: silent.
  m.room.core->metronome.metronome_id = 50;
  m.room.core->metronome.metronome_word = clicker::to_word({.tempo = 120, .on = true, .subdivision = 1, .beats = 4});
  // Any leak shows in the sum: member 2 would raise the sample from 1000 to 4000 units, and a
  // metronome click would also move it off the expected value.
  const std::vector<float> out = m.play({{1, 1000}, {2, 3000}});
  EXPECT_NEAR(out[80], 1000 * kUnit, 1e-6);
  // Without the solo both play.
  m.word(1, {});
  m.room.core->metronome.metronome_word = 0;
  const std::vector<float> both = m.play({{1, 1000}, {2, 3000}});
  EXPECT_NEAR(both[80], 4000 * kUnit, 1e-6);
}

// The reverb level sits above the low 8 bits of the space word, and the dry words hold one bit per
// member id, so bit 7 of word 0 takes member 7 out of the reverb.
TEST(Output, ReverbOnlyOnTheWetMembers) {
  struct Case {
    const char* name;
    std::uint32_t level;
    bool dry;
    bool tail;
  };
  const Case cases[] = {
      {"no reverb", 0, false, false},
      {"reverb on", 60, false, true},
      {"dry member", 100, true, false},
  };
  for (const Case& c : cases) {
    Mix m;
    m.room.core->mix.space = c.level << 8;
    if (c.dry) m.room.core->mix.dry[0] = 1u << 7;
    // 40 calls of 64 frames are 2560 frames, about 53 ms, so the last buffer lies after the first
    // echo. With fewer calls the reverb row would still read the plain signal and fail.
    const std::vector<float> out = m.play({{7, 1000}}, 40);  // past the 35 ms to the first echo
    const float v = 1000 * kUnit;
    if (c.tail)
      EXPECT_GT(std::fabs(out[80] - v), 1e-6) << c.name;
    else
      EXPECT_FLOAT_EQ(out[80], v) << c.name;
  }
}

// The two runs get identical input, so the clamped level must give exactly equal buffers, not just
// close ones.
TEST(Output, ReverbLevelAbove100ActsAs100) {
  Mix a, b;
  a.room.core->mix.space = 100u << 8;
  b.room.core->mix.space = 150u << 8;
  const std::vector<float> x = a.play({{7, 1000}}, 40);
  const std::vector<float> y = b.play({{7, 1000}}, 40);
  EXPECT_EQ(x, y);
  // Guards the comparison above: two runs without any reverb would be equal as well.
  EXPECT_NE(x[80], 1000 * kUnit);
}

// The master mute acts on the room mix before its meter, which therefore reads zero, while chimes
// join the output after it.
TEST(Output, MasterMuteSilencesTheRoomButNotTheChimes) {
  Mix m;
  m.room.link->master_mute = true;
  const std::vector<float> out = m.play({{7, 1000}});
  for (float v : out) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(stats::level_of(m.room.core->mix.room_meter), 0.0f);
  // Requests count from one, since zero means no request; 4 therefore starts the sound with index
  // 3.
  m.room.core->mix.chime_request = 4;  // sound 3 rises over 20 ms
  m.send({{7, 1000}}, 1);
  // 960 frames are 20 ms at 48 kHz. Frame 900 is late in the rise, where the sound is clearly
  // above zero, and both sides must carry the same sample.
  const std::vector<float> chime = run_output(*m.out, 960);
  EXPECT_GT(std::fabs(chime[2 * 900]), 0.0f);
  EXPECT_EQ(chime[2 * 900], chime[2 * 900 + 1]);
}

// The meter is taken after the master gain: 10000 units at -6 dB read about 0.153, not 0.305.
TEST(Output, RoomMeterFollowsTheGainedMix) {
  Mix m;
  m.room.core->mix.master_db = -6;
  m.play({{7, 10000}});
  EXPECT_NEAR(stats::level_of(m.room.core->mix.room_meter), 10000 * kUnit * 0.5011872f, 1e-6);
}

// The low 16 bits of the choice are the first channel counted from zero. For a pair the high 16
// bits are one more than the second channel's index, so 2 + 4 * 65536 means channels 2 and 3; a
// zero there means a single channel. A choice the device cannot hold falls back to the first pair,
// or to the one channel of a mono device.
TEST(Output, ChannelMapTable) {
  struct Case {
    const char* name;
    std::uint32_t choice;
    std::size_t channels;
    ChannelMap map;
  };
  const Case cases[] = {
      {"pair 3/4 on 8", 2 + 4 * 65536, 8, {2, 3, true}},
      {"pair 3/4 on 2 falls back", 2 + 4 * 65536, 2, {0, 1, true}},
      {"single 5 on 8", 4, 8, {4, 0, false}},
      {"single 5 on 2 falls back", 4, 2, {0, 1, true}},
      {"mono device", 2 + 4 * 65536, 1, {0, 0, false}},
      {"default", 0 + 2 * 65536, 2, {0, 1, true}},
  };
  for (const Case& c : cases) {
    const ChannelMap got = channel_map(c.choice, c.channels);
    EXPECT_EQ(got.first, c.map.first) << c.name;
    EXPECT_EQ(got.pair, c.map.pair) << c.name;
    // The second channel has no meaning for a single-channel map, so it is compared for pairs
    // only.
    if (c.map.pair) {
      EXPECT_EQ(got.second, c.map.second) << c.name;
    }
  }
}

TEST(Output, PairOnAnEightChannelDevice) {
  Room r;
  auto p = r.params();
  p.output_channels = 8;
  Mix m(p);
  // The choice is read from the core while playing, so it can be changed on an opened output, as
  // the switch to a single channel further down does.
  m.room.core->devices.output_choice = 2 + 4 * 65536;
  m.word(7, {.pan = -100});
  // Panned hard left, the signal may appear only on the pair's first channel, index 2. Channel 3
  // carries the silent right side and the other six must be written as zero.
  const std::vector<float> out = m.play({{7, 1000}});
  for (std::size_t c = 0; c < 8; ++c)
    EXPECT_EQ(out[8 * 40 + c], c == 2 ? 1000 * kUnit : 0.0f) << c;
  // A single channel gets the mono mix.
  m.room.core->devices.output_choice = 5;
  const std::vector<float> mono = m.play({{7, 1000}});
  // The mono mix is the mean of both sides. The member is still panned hard left, so this gives
  // (1000 + 0) / 2 = 500 units.
  EXPECT_FLOAT_EQ(mono[8 * 40 + 5], 500 * kUnit);
}

TEST(Output, MonoDeviceGetsTheMonoMix) {
  Room r;
  auto p = r.params();
  p.output_channels = 1;
  Mix m(p);
  // Panning to one side tells a mean from a plain copy of one channel: left 0 and right 1000 must
  // give 500.
  m.word(7, {.pan = 100});
  const std::vector<float> out = m.play({{7, 1000}});
  EXPECT_FLOAT_EQ(out[40], 500 * kUnit);
}

TEST(Output, LimiterTakesTheCeilingHoldsThenRecovers) {
  // At 48 kHz the release constant is 4800 frames, or 100 ms, and the hold is 1200 frames, or 25
  // ms.
  live::Limiter lim{.gain = 1.0f, .release = 1.0f - std::exp(-1.0f / 4800.0f), .hold = 1200};
  float l = 2.0f, r = -1.0f;
  // The louder side sets one gain for both: 0.891 / 2.0 = 0.4455. The right side is scaled by the
  // same amount although -1.0 alone would need less, which keeps the stereo image in place.
  limit_frame(lim, l, r);
  EXPECT_FLOAT_EQ(lim.gain, 0.4455f);
  EXPECT_FLOAT_EQ(l, 0.891f);
  EXPECT_FLOAT_EQ(r, -0.4455f);
  // Quiet frames use up the hold. The gain must not move during these 1200 frames; the next one is
  // the first to recover.
  for (int i = 0; i < 1200; ++i) {
    float a = 0.1f, b = 0.1f;
    limit_frame(lim, a, b);
  }
  EXPECT_FLOAT_EQ(lim.gain, 0.4455f);  // held for 25 ms
  float a = 0.1f, b = 0.1f;
  limit_frame(lim, a, b);
  // Each recovery frame closes the fraction 1 - exp(-1/4800) = 0.00020831 of the distance to 1, so
  // the first step goes from 0.4455 to about 0.445616.
  EXPECT_NEAR(lim.gain, 0.4455f + 0.5545f * 0.00020831, 1e-6);
  // Not a number becomes silence instead of reaching the device.
  float n = std::numeric_limits<float>::quiet_NaN(), m = 0.5f;
  limit_frame(lim, n, m);
  EXPECT_EQ(n, 0.0f);
}

TEST(Output, LoudSourcePeaksAtTheCeiling) {
  Mix m;
  m.word(7, {.level_db = 24});
  const std::vector<float> out = m.play({{7, 8000}});  // 0.244 × 15.85 = 3.87
  EXPECT_FLOAT_EQ(out[80], 0.891f);
  EXPECT_EQ(m.room.stats->output_peak, 890999u);  // trunc(0.891f × 1000000)
}

// A backing track of a constant signal, shared through a child link.
void load_track(Room& room, std::vector<std::int16_t> samples, std::uint32_t channels,
                std::uint32_t source = engine_core::kNoSource) {
  // The length counts frames, not samples: 2000 samples in two channels are 1000 frames. With the
  // default source the track has no channel of its own; a test that wants to mute or pan it passes
  // an id and sets that channel's word.
  pgm_state::PgmState& p = room.core->pgm;
  p.track = pgm_state::Track{std::move(samples), channels};
  p.length = p.track->frames();
  p.child.store(child_link(room.key, 0x66));
  p.position = 0;
  p.playing = 1;
  p.source_id = source;
}

// One callback asks for 9000 frames at once, at the engine's own rate and at two rates that go
// through the converter.
TEST(Output, LongBuffersArePlayedInChunksWithoutGaps) {
  for (std::uint32_t rate : {48000u, 44100u, 22050u}) {
    Room r;
    auto p = r.params();
    p.output_rate = rate;
    Mix m(p);
    // Long enough for the slowest device rate, where 9000 output frames use up 9000 × 48000 /
    // 22050, about 19592 track frames.
    load_track(m.room, std::vector<std::int16_t>(100000, 16384), 1);
    // The filler is a value the track never produces, so a frame left unwritten between two chunks
    // fails the check instead of passing as silence.
    std::vector<float> out(2 * 9000, -7.0f);
    on_output(*m.out, out, std::nullopt);
    // After the converter's start (its first outputs interpolate from silence), every frame
    // of the buffer carries the track.
    for (std::size_t i = 4; i < 9000; ++i) ASSERT_NEAR(out[2 * i], 0.5f, 1e-3) << rate << " frame " << i;
    // The track position counts engine frames at 48 kHz, so 9000 frames at 44.1 kHz move it by
    // about 9796. The margin of 4 leaves room for what the converter reads ahead or still holds.
    const double engine = 9000.0 * 48000.0 / rate;
    EXPECT_NEAR(double(m.room.core->pgm.position), engine, 4.0) << rate;
  }
}

// Requests 1 to 4 select sounds 0 to 3, and 5 plays nothing. In the rows where engine and link
// both ask, the higher number is played: 2 against 3 gives index 2, and 4 against 1 gives index 3.
TEST(Output, ChimeTriggersTable) {
  struct Case {
    const char* name;
    bool room_audio;
    std::uint8_t engine, link;
    bool playing;
    std::uint8_t chime;
  };
  const Case cases[] = {
      {"link request without room audio is dropped", false, 0, 2, false, 0},
      {"link request", true, 0, 3, true, 2},
      {"engine 2 with link 3 plays index 2", true, 2, 3, true, 2},
      {"engine 4 beats link 1", true, 4, 1, true, 3},
      {"engine 5 is none", true, 5, 0, false, 0},
  };
  for (const Case& c : cases) {
    Mix m;
    m.room.core->mix.room_audio = c.room_audio;
    m.room.core->mix.chime_request = c.engine;
    m.room.link->chime_request = c.link;
    run_output(*m.out, 64);
    // Both requests are cleared by the one call, whether played, outranked, out of range or
    // dropped; a request left standing would fire in a later buffer.
    EXPECT_EQ(m.room.link->chime_request, 0) << c.name;
    EXPECT_EQ(m.room.core->mix.chime_request, 0) << c.name;
    EXPECT_EQ(chime::chime_playing(m.out->chimes), c.playing) << c.name;
    if (c.playing) {
      EXPECT_EQ(m.out->chimes.chime, c.chime) << c.name;
    }
  }
}

// A second warning during the cue starts it from the beginning: the position after the second
// buffer is 256 again, where a cue that merely went on would be at 512.
TEST(Output, TimeWarningRestartsTheCue) {
  Mix m;
  m.room.core->mix.time_warning = 1;
  run_output(*m.out, 256);
  EXPECT_EQ(m.out->chimes.cue_pos, 256u);
  m.room.core->mix.time_warning = 1;
  const std::vector<float> again = run_output(*m.out, 256);
  EXPECT_EQ(m.out->chimes.cue_pos, 256u);
  EXPECT_EQ(m.room.core->mix.time_warning, 0);
}

TEST(Output, LatencyIsStoredOnlyWhenGiven) {
  Mix m;
  std::vector<float> out(128);
  // The pair is seconds and nanoseconds: 1 s + 2,500,000 ns = 1,002,500 µs.
  on_output(*m.out, out, Latency{1, 2500000});
  EXPECT_EQ(m.room.core->devices.playback_latency_us, 1002500u);
  on_output(*m.out, out, std::nullopt);
  EXPECT_EQ(m.room.core->devices.playback_latency_us, 1002500u);
  // This device reading yields nothing to store, so the earlier value has to survive, just as with
  // no latency at all.
  on_output(*m.out, out, device_latency(0, 0xFFFFFFFF));
  EXPECT_EQ(m.room.core->devices.playback_latency_us, 1002500u);
}

// The gap is the time between two callbacks on the room's clock, so it takes a second call to
// produce one. The frame maxima keep the larger of 64 and 100.
TEST(Output, TimingStatistics) {
  Mix m;
  run_output(*m.out, 64);
  m.room.advance_us(5000);
  run_output(*m.out, 100);
  EXPECT_EQ(m.room.stats->output_gap_max_us, 5000u);
  EXPECT_EQ(m.room.stats->device_frames_max, 100u);
  EXPECT_EQ(m.room.stats->output_frames_max, 100u);
}

TEST(Output, MetronomeClicksAndItsStream) {
  Mix m;
  engine_core::EngineCore& core = *m.room.core;
  // The metronome's stream gets a key other than the room's, so only datagrams sent over its own
  // link open below and are counted.
  const auto child_key = key_bytes(40);
  core.metronome.metronome_link.store(child_link(child_key, 0x31));
  const std::uint64_t start = m.room.now_us;
  core.metronome.metronome_word = clicker::to_word({.tempo = 120, .accents = 1, .on = true, .subdivision = 1, .beats = 4});
  // The low 32 bits carry the start time on the room's clock, which puts the first beat on frame 0
  // of the first buffer.
  core.metronome.metronome_stamp = (1ull << 32) | (start & 0xFFFFFFFF);
  std::vector<float> heard;
  std::vector<SentAudio> sent;
  // 120 beats a minute put a beat every 24000 frames, so 100 buffers of 256 frames just reach past
  // the second beat.
  for (int i = 0; i < 100; ++i) {  // 25600 frames
    const std::vector<float> out = run_output(*m.out, 256);
    for (std::size_t k = 0; k < 256; ++k) heard.push_back(out[2 * k]);
    m.room.advance_us(256 * 1000000 / 48000);
    for (Bytes& d : drain(m.room.relay))
      if (auto a = open_sent(child_key, std::move(d))) sent.push_back(std::move(*a));
  }
  // A click begins with a zero sample, so its start shows one frame after the beat: at 1, and at
  // 24001 for the second beat. By frame 1440, 30 ms in, it has ended.
  EXPECT_EQ(heard[0], 0.0f);
  EXPECT_NE(heard[1], 0.0f);
  EXPECT_EQ(heard[1440], 0.0f);
  EXPECT_EQ(heard[23999], 0.0f);
  EXPECT_NE(heard[24001], 0.0f);
  // One mono Opus datagram per 64 samples, counted on from the core's counter.
  ASSERT_EQ(sent.size(), 400u);
  // 25600 frames make 25600 / 64 = 400 datagrams, silent stretches between the clicks included,
  // and none may be skipped or repeated.
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].counter, i);
  EXPECT_EQ((sent[0].flags >> 10) & 3, 1);  // Opus
  EXPECT_EQ((sent[0].flags >> 12) & 1, 0);  // mono
  EXPECT_EQ(core.metronome.metronome_counter, 400u);

  // With the send-off word the clicks are heard but nothing leaves.
  core.metronome.metronome_send_off = 1;
  run_output(*m.out, 256);
  EXPECT_TRUE(drain(m.room.relay).empty());
  // The counter moves on by 256 / 64 = 4 even though nothing was sent.
  EXPECT_EQ(core.metronome.metronome_counter, 404u);
}

// The link is in place on purpose: the empty relay then shows that a tap is not sent, and not
// merely that there was nowhere to send it.
TEST(Output, TapClickIsLocalOnly) {
  Mix m;
  m.room.core->metronome.metronome_link.store(child_link(m.room.key, 0x31));
  m.room.core->metronome.tap = 1;
  const std::vector<float> out = run_output(*m.out, 2048);
  EXPECT_NE(out[2 * 10], 0.0f);
  EXPECT_EQ(out[2 * 1440], 0.0f);
  // The request is used up by the call, so one tap gives one click.
  EXPECT_EQ(m.room.core->metronome.tap, 0);
  EXPECT_TRUE(drain(m.room.relay).empty());
}

TEST(Output, MonoBackingTrackPlaysOnBothSidesAndSendsMonoBlocks) {
  Mix m;
  load_track(m.room, std::vector<std::int16_t>(1000, 16384), 1);
  const std::vector<float> out = run_output(*m.out, 256);
  EXPECT_NEAR(out[20], 0.5f, 1e-4);
  EXPECT_EQ(out[20], out[21]);
  std::vector<SentAudio> sent = m.room.sent();
  // 256 frames fill exactly four blocks of 64, with counters 0 to 3.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ((sent[0].flags >> 12) & 1, 0);
  EXPECT_EQ(sent[3].counter, 3u);
  EXPECT_EQ(m.room.core->pgm.position, 256u);
}

TEST(Output, BackingTrackStopsAtItsEnd) {
  Mix m;
  load_track(m.room, std::vector<std::int16_t>(2 * 1000, 16384), 2);
  // Starts 100 frames before the end, so the end falls inside the buffer: frame 99 is the last
  // with sound and frame 100 is already silent.
  m.room.core->pgm.position = 900;
  const std::vector<float> out = run_output(*m.out, 256);
  EXPECT_NEAR(out[2 * 99], 0.5f, 1e-4);
  EXPECT_EQ(out[2 * 100], 0.0f);
  EXPECT_EQ(m.room.core->pgm.playing, 0);
  // The position stops at the track's length, not at 900 + 256.
  EXPECT_EQ(m.room.core->pgm.position, 1000u);
  std::vector<SentAudio> sent = m.room.sent();
  ASSERT_EQ(sent.size(), 1u);  // 100 frames: one full block of 64
  EXPECT_EQ((sent[0].flags >> 12) & 1, 1);  // stereo
}

// The channel word only shapes what is heard here; the stream is taken before it, so 128 frames
// still leave as two blocks.
TEST(Output, MutedBackingTrackIsStillSent) {
  Mix m;
  load_track(m.room, std::vector<std::int16_t>(1000, 16384), 1, 90);
  m.word(90, {.mute = true});
  const std::vector<float> out = run_output(*m.out, 128);
  EXPECT_EQ(out[20], 0.0f);
  EXPECT_EQ(m.room.sent().size(), 2u);
}

TEST(Output, BackingTrackNeedsItsChildLink) {
  Mix m;
  load_track(m.room, std::vector<std::int16_t>(1000, 16384), 1);
  m.room.core->pgm.child.store(nullptr);
  const std::vector<float> out = run_output(*m.out, 128);
  EXPECT_EQ(out[20], 0.0f);
  EXPECT_TRUE(drain(m.room.relay).empty());
  // Without the link the track is held rather than played in silence: its position does not move.
  EXPECT_EQ(m.room.core->pgm.position, 0u);
  // Room audio off stops it for good.
  load_track(m.room, std::vector<std::int16_t>(1000, 16384), 1);
  // The link is back after the reload, so room audio is the only thing that can stop the track
  // here.
  m.room.core->mix.room_audio = false;
  run_output(*m.out, 128);
  EXPECT_EQ(m.room.core->pgm.playing, 0);
}

// Both outputs are built from the same room, whose core keeps the counter and the track. 128
// frames give two blocks each; a counter kept in the output would show 0, 1, 0, 1.
TEST(Output, BackingTrackCounterRunsOnAcrossAReopen) {
  Room r;
  load_track(r, std::vector<std::int16_t>(10000, 100), 1);
  auto first = audio_host::build_states(r.params());
  run_output(*first->output, 128);
  // The first output is released before the second is built, as in a real reopen.
  first->output.reset();
  auto second = audio_host::build_states(r.params());
  run_output(*second->output, 128);
  std::vector<SentAudio> sent = r.sent();
  ASSERT_EQ(sent.size(), 4u);
  for (std::uint32_t i = 0; i < 4; ++i) EXPECT_EQ(sent[i].counter, i);
}

// ---- taps --------------------------------------------------------------------------------

using record_feed::ring_contents;

TEST(Output, RecordingWithEveryTrack) {
  Mix m;
  engine_core::EngineCore& core = *m.room.core;
  auto rec = record_feed::test_take(record_feed::kAllTracks, 2 * 8192, 2 * 4096);
  record_feed::route(*rec, 1, 0);  // member 1 → track 0
  record_feed::route(*rec, 2, 1);
  rec->last_input_frames = 1000;
  // 256 frames of own sound, exactly the four buffers of 64 that play() will run. They are
  // committed before the take is handed to the core, so the own track is filled from the first
  // buffer on.
  for (int i = 0; i < 64 * 4; ++i) rec->own_ring.stage(0.25f, -0.25f);
  rec->own_ring.commit();
  record_feed::RecordShared* r = rec.get();
  core.taps.recording.store(rec);
  m.word(2, {.level_db = -6});
  load_track(m.room, std::vector<std::int16_t>(10000, 3277), 1, 90);
  // Panned hard right, the track tells the two recordings apart: its own row keeps both sides,
  // while the mix has it on the right only.
  m.word(90, {.pan = 100});

  m.play({{1, 1000}, {2, 2000}});
  EXPECT_EQ(r->frames, 4u * 64);
  std::array<std::vector<float>, record_feed::kTracks> rows;
  for (std::size_t i = 0; i < record_feed::kTracks; ++i) rows[i] = ring_contents(*r->rings->ring[i]);
  // Each call adds 64 stereo frames, or 128 floats, to every row. The index is therefore 3 × 128 +
  // 80 = 464, a left sample; the next one is the right.
  const std::size_t f = 3 * 128 + 2 * 40;  // frame 40 of the last call
  EXPECT_FLOAT_EQ(rows[0][f], 1000 * kUnit);          // member 1, before its fader
  EXPECT_FLOAT_EQ(rows[1][f], 2000 * kUnit);          // member 2, before its fader
  EXPECT_FLOAT_EQ(rows[record_feed::kMeTrack][f], 0.25f);
  EXPECT_FLOAT_EQ(rows[record_feed::kMeTrack][f + 1], -0.25f);
  EXPECT_NEAR(rows[record_feed::kPgmTrack][f], 0.1f, 1e-4);
  EXPECT_NEAR(rows[record_feed::kPgmTrack][f + 1], 0.1f, 1e-4);
  // Mix: members after their faders, the player, the track with its channel gains (panned right).
  EXPECT_NEAR(rows[record_feed::kMixTrack][f], 1000 * kUnit + 2000 * kUnit * 0.5011872f + 0.25f, 1e-5);
  // Worked through: 0.0305 + 0.0610 × 0.5012 - 0.25 + 0.1 is about -0.0889, against 0.3111 on the
  // left, where the own sound is positive and the track is absent.
  EXPECT_NEAR(rows[record_feed::kMixTrack][f + 1], 1000 * kUnit + 2000 * kUnit * 0.5011872f - 0.25f + 0.1f, 1e-4);
  EXPECT_EQ(r->control->channels[0], 1);
}

TEST(Output, RecorderRingShortOfRoomLosesTheWholeCall) {
  Mix m;
  // 200 floats hold 100 stereo frames. Nothing reads the rings in this test, so the first call's
  // 64 frames stay in them.
  auto rec = record_feed::test_take(record_feed::kNoTracks, 200);
  record_feed::RecordShared* r = rec.get();
  m.room.core->taps.recording.store(rec);
  run_output(*m.out, 64);
  EXPECT_EQ(r->dropped, 0u);
  run_output(*m.out, 64);  // 36 frames of room left
  EXPECT_EQ(r->dropped, 1u);
  // No ring takes a part of the lost call, so all rows keep the same length and stay aligned with
  // each other.
  for (auto& ring : r->rings->ring) EXPECT_EQ(ring->available(), 64u);
  EXPECT_EQ(r->frames, 64u);
}

// The recorder takes the members before the pause acts on the output, so a pause leaves no hole in
// their tracks.
TEST(Output, RoomPauseSilencesButTheRecorderStillGetsTheMembers) {
  Mix m;
  auto rec = record_feed::test_take(record_feed::kNoTracks, 2 * 8192);
  record_feed::route(*rec, 7, 0);
  record_feed::RecordShared* r = rec.get();
  m.room.core->taps.recording.store(rec);
  m.room.link->room_pause = 1;
  const std::vector<float> out = m.play({{7, 1000}});
  EXPECT_EQ(out[80], 0.0f);
  const std::vector<float> row = ring_contents(*r->rings->ring[0]);
  EXPECT_FLOAT_EQ(row[3 * 128 + 80], 1000 * kUnit);
}

TEST(Output, StemsBlockWithoutOwnInput) {
  Mix m;
  engine_core::EngineCore& core = *m.room.core;
  auto push = std::make_unique<live_feed::PushState>(1024, 1 << 17);
  live_feed::PushState* p = push.get();
  core.taps.live_push.store(std::move(push));
  core.metronome.metronome_id = 7;
  core.mix.dry[0] = 1u << 8;
  // Hearing oneself is switched on, so the echo entry sent below is not left out merely because
  // that setting was off.
  core.mix.space = engine_core::kHearSelf;
  load_track(m.room, std::vector<std::int16_t>(10000, 100), 1, 90);
  m.send({{7, 1000}, {8, 500}}, 3);
  m.room.send_audio(0, {{.source = 9, .frame = 1, .echo = true, .payload = pcm_constant(192, 5)}});
  run_output(*m.out, 64);
  const std::vector<float> b = ring_contents(p->ring);
  // A track is its id, its flags and 64 stereo frames: 2 + 128 = 130 floats. After the header of
  // frame count and track count, three tracks make 2 + 3 × 130 = 392.
  const std::size_t track = 2 + 2 * 64;
  ASSERT_EQ(b.size(), 2 + 3 * track);
  EXPECT_EQ(b[0], 64.0f);
  EXPECT_EQ(b[1], 3.0f);  // members 7 and 8 and the backing track; the echo is left out
  EXPECT_EQ(b[2], 7.0f);
  EXPECT_EQ(b[3], live_feed::kDefaultMute);  // the metronome's source
  EXPECT_EQ(b[2 + track], 8.0f);
  EXPECT_EQ(b[3 + track], live_feed::kDry);
  EXPECT_EQ(b[2 + 2 * track], 90.0f);
  EXPECT_EQ(b[3 + 2 * track], live_feed::kDry);
}

// The own track takes the first place under own_id and is marked as own input. It is the only one
// here, so the block has 2 + 2 + 128 = 132 floats.
TEST(Output, StemsBlockStartsWithTheOwnTrack) {
  Mix m;
  auto push = std::make_unique<live_feed::PushState>(1024, 1 << 17);
  live_feed::PushState* p = push.get();
  p->own.own_id = 12;
  for (int i = 0; i < 64; ++i) p->own.ring.stage(0.5f, 0.25f);
  // Staged frames have to be committed before the output can read them from the ring.
  p->own.ring.commit();
  m.room.core->taps.live_push.store(std::move(push));
  run_output(*m.out, 64);
  const std::vector<float> b = ring_contents(p->ring);
  ASSERT_EQ(b.size(), 2u + 2 + 128);
  EXPECT_EQ(b[1], 1.0f);
  EXPECT_EQ(b[2], 12.0f);
  EXPECT_EQ(b[3], live_feed::kOwnInput);
  EXPECT_EQ(b[4], 0.5f);
  EXPECT_EQ(b[5], 0.25f);
}

// The ring holds 100 pairs and a block with one track needs 66. After the first block 34 are left,
// so the second is dropped and counted as one overflow.
TEST(Output, FullPushRingLosesTheBlock) {
  Mix m;
  auto push = std::make_unique<live_feed::PushState>(1024, 100);
  live_feed::PushState* p = push.get();
  m.room.core->taps.live_push.store(std::move(push));
  m.room.core->metronome.metronome_id = 3;
  m.room.core->metronome.metronome_word = clicker::to_word({.tempo = 120, .on = true, .subdivision = 1, .beats = 4});
  run_output(*m.out, 64);  // 1 + 65 pairs: fits
  run_output(*m.out, 64);
  EXPECT_EQ(p->overflows, 1u);
}

// The meter alone measures the broadcast mix on the side; the device still gets the room.
TEST(Output, EarMeterOnlyKeepsTheRoomMix) {
  Mix m;
  m.room.core->taps.ear_meter = true;
  const std::vector<float> out = m.play({{7, 1000}});
  EXPECT_FLOAT_EQ(out[80], 1000 * kUnit);
  EXPECT_NEAR(stats::level_of(m.room.core->taps.ear_level), 1000 * kUnit, 1e-6);
}

TEST(Output, EarLiveReplacesTheRoomWithTheBroadcastMix) {
  Mix m;
  m.room.core->taps.ear_live = true;
  live::faders_from_list(m.room.core->taps.ear.mixer, 0, 0, std::vector<live::FaderValue>{{.id = 7, .db = -6, .pan = 0}});
  m.word(7, {.level_db = -20});  // the room fader does not apply to the broadcast mix
  const std::vector<float> out = m.play({{7, 1000}});
  // The broadcast fader gives about 0.0153. Had the room's -20 dB been used instead, the sample
  // would be near 0.0031.
  EXPECT_NEAR(out[80], 1000 * kUnit * 0.5011872f, 1e-6);
}

TEST(Output, EarWithTheListenerPlaysOnlyTheListeningFeed) {
  Mix m;
  engine_core::EngineCore& core = *m.room.core;
  core.taps.ear_live = true;
  core.taps.listener_running = true;
  auto listen = std::make_unique<live_feed::ListenState>(4096);
  // 1000 frames cover the 256 that play() takes, so the feed cannot run short before the last
  // buffer.
  for (int i = 0; i < 1000; ++i) listen->audio.stage(0.125f, -0.125f);
  listen->audio.commit();
  core.taps.listen.store(std::move(listen));
  // Member 7 keeps sending; mixed in, it would raise 0.125 to about 0.156.
  const std::vector<float> out = m.play({{7, 1000}});
  EXPECT_FLOAT_EQ(out[80], 0.125f);
  EXPECT_FLOAT_EQ(out[81], -0.125f);
}

TEST(Output, ListeningFeedReadTable) {
  live_feed::ListenState feed(1024);
  for (int i = 0; i < 100; ++i) feed.audio.stage(1.0f, 2.0f);
  feed.audio.commit();
  live_feed::MeterEntry* e = feed.meters.claim();
  *e = {.start = 0, .end = 50, .count = 2, .levels = {0.5f, 0.25f}, .ids = {4, 5}};
  feed.meters.publish();
  e = feed.meters.claim();
  *e = {.start = 50, .end = 200, .count = 1, .levels = {0.75f}, .ids = {4}};
  feed.meters.publish();
  // A leftover from earlier playback, there to show that slots past the applied entries are
  // cleared.
  feed.slots[7].id_plus_one = 3;
  // The buffers start at 0.5 because the feed is added to what is there: 0.5 + 1.0 = 1.5. Past the
  // 100 frames the feed holds, that 0.5 has to remain.
  std::vector<float> l(256, 0.5f), r(256, 0.5f);
  live_ring_read(feed, l, r);
  EXPECT_EQ(l[99], 1.5f);
  EXPECT_EQ(r[99], 2.5f);
  EXPECT_EQ(l[100], 0.5f);  // the rest unchanged
  EXPECT_EQ(feed.played, 100u);
  // At frame 100 the first entry, ending at 50, is over and removed. The second began at 50 and
  // ends at 200, so it is applied but kept.
  EXPECT_EQ(feed.meters.size(), 1u);  // the second entry still plays
  EXPECT_EQ(feed.slots[0].id_plus_one, 5u);
  // Source 4 appears in both entries; the later level, 0.75, replaces 0.5.
  EXPECT_EQ(stats::level_of(feed.slots[0].level), 0.75f);
  EXPECT_EQ(feed.slots[1].id_plus_one, 6u);
  EXPECT_EQ(feed.slots[7].id_plus_one, 0u);  // beyond the entries applied: emptied
  // Busy: nothing.
  ASSERT_EQ(feed.lock.try_lock(), own_track::TryLock::Try::taken);
  // While the lock is held elsewhere the read returns without waiting and plays nothing, so the
  // audio callback never blocks on it.
  live_ring_read(feed, l, r);
  EXPECT_EQ(feed.played, 100u);
}

// The listening feed plays only once the ring holds its lead, and after a buffer that found
// the ring short it waits for the lead again: each row adds frames, then plays one buffer.
TEST(Output, ListeningFeedWaitsForItsLead) {
  // The ring is larger than the lead, so each row's frames fit without loss.
  live_feed::ListenState feed(4096);
  feed.lead_frames = 600;
  struct Row {
    std::size_t add;
    // A running total. Rows one and two leave 599 frames waiting; the third makes 600 and plays
    // 256, then 256 more, then the last 88, which gives 600. The next 400 are held back until 200
    // more restore the lead.
    std::uint64_t played;  // by the buffer of 256 after the frames were added
    const char* what;
  } rows[] = {
      {300, 0, "less than the lead: nothing"},
      {299, 0, "still one short"},
      {1, 256, "the lead is there: it plays"},
      {0, 512, "and goes on below the lead"},
      {0, 600, "finds 88 of 256: a drop-out, then waits"},
      {400, 600, "less than the lead again"},
      {200, 856, "the lead again: it plays"},
  };
  std::vector<float> l(256), r(256);
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < row.add; ++i) ASSERT_TRUE(feed.audio.stage(0.5f, 0.5f));
    feed.audio.commit();
    // The read adds to the buffers, so they are cleared for each row; otherwise the final sample
    // would be a sum over several rows.
    std::fill(l.begin(), l.end(), 0.0f);
    live_ring_read(feed, l, r);
    EXPECT_EQ(feed.played, row.played) << row.what;
  }
  EXPECT_EQ(l[0], 0.5f);
  // Only the buffer that ran short while playing counts as a drop-out; buffers spent waiting for
  // the lead do not.
  EXPECT_EQ(feed.drains.load(), 1u);
}

TEST(Output, RecordTapAddsWithGains) {
  std::vector<float> row(8, 1.0f);
  const float left[] = {1, 2, 3, 4, 5}, right[] = {10, 20, 30};
  // Four frames are asked for, but the right side has three, so the last frame of the row stays at
  // 1. Each side has its own gain and is added: 1 + 1 × 0.5 = 1.5 on the left, 1 + 10 × 2 = 21 on
  // the right.
  record_tap(4, row, left, right, 0.5f, 2.0f);
  const std::vector<float> expected = {1.5f, 21, 2, 41, 2.5f, 61, 1, 1};
  EXPECT_EQ(row, expected);
}

// ---- statistics --------------------------------------------------------------------------

TEST(Output, PeerStatisticsRow) {
  Mix m;
  m.play({{7, 1000}}, 6);
  const stats::PeerStats& row = m.room.stats->peers[0];
  EXPECT_EQ(row.in_use, 1u);
  EXPECT_EQ(row.source_id, 7u);
  EXPECT_EQ(row.own, 0u);
  EXPECT_EQ(row.target, 64u);
  // Parts per million of the nominal rate: 1000000 is playback at exactly normal speed.
  EXPECT_EQ(row.rate_ppm, 1000000u);
  EXPECT_EQ(row.frame_samples, 0u);  // PCM
  // The cushion from play(): 192 frames are queued before each buffer and 128 remain after it, so
  // lowest and highest agree.
  EXPECT_EQ(row.queue_min, 128u);
  EXPECT_EQ(row.queue_max, 128u);
  EXPECT_EQ(m.room.stats->queue_low, 128u);
  EXPECT_EQ(m.room.stats->peers[1].in_use, 0u);
}

// A tick is the clock divided by 10 ms and picks the slot. A tick's level is stored only when a
// buffer of a later tick arrives, so the second call is needed before slot 5 can be read.
TEST(Output, OutputLevelHistoryPerTenMilliseconds) {
  Mix m;
  load_track(m.room, std::vector<std::int16_t>(100000, 16384), 1);
  m.room.now_us = 5 * 10000;
  run_output(*m.out, 480);  // tick 5
  m.room.now_us = 6 * 10000;
  run_output(*m.out, 64);   // tick 6 closes tick 5
  const engine_core::OutputLevel& slot = m.room.core->mix.output_levels[5];
  EXPECT_EQ(slot.tick, 5u);
  // The slot holds the bit pattern of a float in an atomic integer, so it has to be cast back
  // before comparing.
  EXPECT_NEAR(std::bit_cast<float>(slot.level.load()), 0.5f, 1e-4);
}

}  // namespace
}  // namespace vt::client
