// The input callback: meters, detection, channel combination and soft clip, the send gate,
// the own stream, the own-signal rings, test input, chunks and rate conversion.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/rt/client.h"
#include "engine/rt/record_feed_test_fixture.h"
#include "engine/rt/client_test_fixture.h"

namespace vt::client {
namespace {

using namespace testing;

// Builds the input state through audio_host::build_states, so the tests drive on_input as set up
// from real open parameters. They steer it through the room's core cells and link, and check the
// packets sent, the rings and the statistics.
struct Input : ::testing::Test {
  Room room;
  std::unique_ptr<InputState> in;
  // Not owning: the take is held by the core's recording tap, so this is valid only while that
  // take stays installed.
  record_feed::RecordShared* rec = nullptr;

  void SetUp() override { build(room.params()); }
  // A failed assertion here returns from build alone, not from the test. A second call replaces
  // the state, which resets the frame position and timing.
  void build(audio_host::OpenParams p) {
    auto states = audio_host::build_states(p);
    ASSERT_TRUE(states.has_value()) << states.error();
    in = std::move(states->input);
  }
  // Changes a copy of the room's parameters, so a later plain build goes back to the defaults.
  void build_channels(std::uint64_t channels, std::uint32_t rate = 48000) {
    auto p = room.params();
    p.input_channels = channels;
    p.input_rate = rate;
    build(p);
  }
  void record() {
    // Room for 65536 stereo frames, more than the longest buffer of these tests, so nothing is
    // refused by accident.
    auto r = record_feed::test_take({.me = true}, 32, 1 << 17);
    rec = r.get();
    room.core->taps.recording.store(r);
  }
  std::vector<float> recorded() {
    // The ring counts frames and each holds two floats. Popping empties it, so a second call
    // returns just what came since.
    std::vector<float> v(2 * rec->own_ring.available());
    rec->own_ring.pop(v);
    return v;
  }
  // `frames` frames of the device's channels, channel c holding values[c] (0 beyond).
  std::vector<float> capture(std::size_t frames, std::vector<float> values) {
    // Sized by the current state's channel count, so build_channels must come before capture.
    std::vector<float> x(frames * in->channels, 0.0f);
    for (std::size_t f = 0; f < frames; ++f)
      for (std::size_t c = 0; c < in->channels && c < values.size(); ++c) x[f * in->channels + c] = values[c];
    return x;
  }
  // A mask other than zero bypasses detection, which lets most tests start with a known selection.
  void select(std::uint64_t mask, bool stereo) {
    room.core->input.input_mask = mask;
    room.core->input.input_stereo = stereo;
  }
};

TEST_F(Input, WithoutAChannelItMetersAndSendsNothing) {
  build_channels(4);
  // Chosen to fall in slot 1234, so the history entry can be checked by number.
  room.now_us = 12345678;
  on_input(*in, capture(256, {0.1f, -0.5f, 0.0f, 0.25f}), std::nullopt);
  EXPECT_FLOAT_EQ(stats::level_of(room.core->input.input_peaks[1]), 0.5f);
  EXPECT_FLOAT_EQ(stats::level_of(room.core->input.input_peaks[3]), 0.25f);
  EXPECT_EQ(room.core->input.input_peaks[2], 0u);
  room.now_us += 10000;
  on_input(*in, capture(64, {0.1f}), std::nullopt);  // the next 10 ms slot closes the first
  // The ring index is 1234 % 512 = 210. A constant -0.5 has an RMS of 0.5, and the peak above is
  // 0.5 as well because magnitudes are metered.
  const engine_core::InputLevel& h = room.core->input.input_levels[1][1234 % 512];
  EXPECT_EQ(h.slot, 1234u);
  EXPECT_FLOAT_EQ(std::bit_cast<float>(h.level.load()), 0.5f);
  EXPECT_TRUE(room.sent().empty());
  // Still zero: these few quiet frames do not bring detection to a decision.
  EXPECT_EQ(room.core->input.input_mask, 0u);
}

// The results are read from the recording, which holds the combined floats before any encoding and
// does not depend on the send gate.
TEST_F(Input, ChannelCombinationTable) {
  struct Case {
    const char* name;
    std::uint64_t mask;
    bool stereo;
    std::vector<float> values;
    float left, right;
  };
  // The curve worked out for a sum of 1.2, about 0.9928, with the knee's remainder as single
  // precision rounds it.
  const float clipped_1_2 = 0.8f + 0.19999999f * std::tanh(0.4f / 0.19999999f);
  const Case cases[] = {
      {"one input is never clipped", 0b1, false, {1.5f}, 1.5f, 1.5f},
      {"inputs 1 and 3 summed and clipped", 0b101, false, {0.6f, 9.0f, 0.6f}, clipped_1_2, clipped_1_2},
      {"1.5 clips to 0.99964", 0b11, false, {1.5f, 0.0f}, 0.99964f, 0.99964f},
      {"-1.5 clips to -0.99964", 0b11, false, {-1.5f, 0.0f}, -0.99964f, -0.99964f},
      {"0.8 passes", 0b11, false, {0.8f, 0.0f}, 0.8f, 0.8f},
      {"a lone pair is not clipped", 0b11, true, {1.5f, -1.2f}, 1.5f, -1.2f},
      {"pair 1/2 with input 5 added", 0b10011, true, {0.5f, 0.1f, 0, 0, 0.7f}, clipped_1_2, 0.8f},
      {"stereo flag without an aligned pair", 0b110, true, {0, 0.25f, 0.5f}, 0.75f, 0.75f},
  };
  for (const Case& c : cases) {
    // A fresh state and take for each case, so no samples of an earlier case remain in the ring.
    build_channels(6);
    record();
    select(c.mask, c.stereo);
    on_input(*in, capture(16, c.values), std::nullopt);
    const std::vector<float> got = recorded();
    // Sixteen frames of two floats each; the checks below read the last frame.
    ASSERT_EQ(got.size(), 32u) << c.name;
    EXPECT_NEAR(got[30], c.left, 1e-5) << c.name;
    EXPECT_NEAR(got[31], c.right, 1e-5) << c.name;
  }
}

TEST_F(Input, StereoOpusFrameEverySixtyFourFrames) {
  select(0b11, true);
  room.core->input.send_counter = 500;
  build(room.params());  // the own stream's counter runs on from the core's
  // Just past 32 bits, to show that the packet clock keeps the low half, 0x42. All ten packets
  // share it because the time is read once per callback.
  room.now_us = 0x1'0000'0042;
  on_input(*in, capture(640, {0.1f, -0.1f}), std::nullopt);
  const std::vector<SentAudio> sent = room.sent();
  // 640 / 64 = 10 full frames, with nothing left over.
  ASSERT_EQ(sent.size(), 10u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].counter, 500 + i);
    EXPECT_EQ(sent[i].clock, 0x42u);
    EXPECT_EQ((sent[i].flags >> 10) & 3, 1);  // Opus
    EXPECT_EQ((sent[i].flags >> 12) & 1, 1);  // stereo
    EXPECT_EQ(sent[i].payload.size(), 26u);
  }
  EXPECT_EQ(room.core->input.send_counter, 510u);
  EXPECT_EQ(room.stats->sent, 10u);
}

TEST_F(Input, PcmCodecSendsSixteenBitMono) {
  auto p = room.params();
  p.opus = false;
  build(p);
  select(0b1, false);
  on_input(*in, capture(64, {0.5f}), std::nullopt);
  const std::vector<SentAudio> sent = room.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((sent[0].flags >> 10) & 3, 0);
  // 64 mono samples of two bytes each.
  ASSERT_EQ(sent[0].payload.size(), 128u);
  // The low byte comes first. 0.5 * 32767 is 16383.5, and the fraction is cut, not rounded up.
  EXPECT_EQ(std::int16_t(sent[0].payload[0] | sent[0].payload[1] << 8), 16383);
}

TEST_F(Input, CounterAdvancesWithoutARelayAddress) {
  room.install_link(2, false);
  select(0b1, false);
  // Two frames are completed; both use up a counter value though neither leaves, so the receiver
  // can count them as lost.
  on_input(*in, capture(128, {0.1f}), std::nullopt);
  EXPECT_TRUE(room.sent().empty());
  EXPECT_EQ(in->frame_counter, 2u);
  EXPECT_EQ(room.core->input.send_counter, 2u);
  EXPECT_EQ(room.stats->sent, 0u);
}

TEST_F(Input, SendGateTable) {
  struct Case {
    const char* name;
    bool room_audio;
    bool muted;
    std::uint8_t seat, pause;
    bool sends;
  };
  const Case cases[] = {
      {"open", true, false, 0, 0, true},
      {"no room audio", false, false, 0, 0, false},
      {"muted", true, true, 0, 0, false},
      {"seat 1", true, false, 1, 0, false},
      {"seat 2", true, false, 2, 0, false},
      {"seat 3 sends", true, false, 3, 0, true},
      {"room paused", true, false, 0, 1, false},
  };
  for (const Case& c : cases) {
    // The state is rebuilt so that each case starts with an empty frame; otherwise the 36 frames
    // left by one case would shift the next.
    build(room.params());
    select(0b1, false);
    room.core->mix.room_audio = c.room_audio;
    room.link->muted = c.muted;
    room.link->seat = c.seat;
    room.link->room_pause = c.pause;
    on_input(*in, capture(100, {0.1f}), std::nullopt);  // one frame and a part
    EXPECT_EQ(room.sent().size(), c.sends ? 1u : 0u) << c.name;
    // 100 frames make one packet of 64 and leave 36. With the gate closed the part-filled frame
    // stays at zero.
    EXPECT_EQ(in->frame_index, c.sends ? 36u : 0u) << c.name;
  }
}

TEST_F(Input, RoomPauseRecordsTheSignalAndFeedsSilenceToThePushAndEar) {
  record();
  auto push = std::make_unique<live_feed::PushState>(1024, 16);
  // Kept for the checks after ownership has moved into the tap.
  live_feed::PushState* p = push.get();
  room.core->taps.live_push.store(std::move(push));
  // The meter flag alone is enough to feed the ear ring.
  room.core->taps.ear_meter = true;
  room.link->room_pause = 1;
  select(0b1, false);
  on_input(*in, capture(64, {0.5f}), std::nullopt);
  EXPECT_TRUE(room.sent().empty());
  const std::vector<float> r = recorded();
  ASSERT_EQ(r.size(), 128u);
  EXPECT_EQ(r[100], 0.5f);
  // Filled with ones, so that the zeros found below must have come from the rings.
  std::vector<float> pushed(128, 1.0f), ear(128, 1.0f);
  ASSERT_EQ(p->own.ring.pop(pushed), 64u);
  ASSERT_EQ(room.core->taps.ear.own.ring.pop(ear), 64u);
  for (std::size_t i = 0; i < 128; ++i) {
    EXPECT_EQ(pushed[i], 0.0f);
    EXPECT_EQ(ear[i], 0.0f);
  }
  // Sending again: the real signal.
  room.link->room_pause = 0;
  on_input(*in, capture(64, {0.5f}), std::nullopt);
  ASSERT_EQ(p->own.ring.pop(pushed), 64u);
  EXPECT_EQ(pushed[10], 0.5f);
}

TEST_F(Input, FullRingCountsOneOverflowPerCall) {
  // Room for 32 frames: of the 64 offered half fit, and the 32 refusals count once.
  auto push = std::make_unique<live_feed::PushState>(32, 16);
  live_feed::PushState* p = push.get();
  room.core->taps.live_push.store(std::move(push));
  select(0b1, false);
  on_input(*in, capture(64, {0.5f}), std::nullopt);
  EXPECT_EQ(p->own.overflows, 1u);
  EXPECT_EQ(p->own.ring.available(), 32u);
  // A busy ring is skipped without counting.
  ASSERT_EQ(p->own.write_lock.try_lock(), own_track::TryLock::Try::taken);
  on_input(*in, capture(64, {0.5f}), std::nullopt);
  EXPECT_EQ(p->own.overflows, 1u);
}

TEST_F(Input, TestFileReplacesTheCaptureAndLoops) {
  // Four device channels against a two-channel file: channels 2 and 3 have no source and must be
  // silent.
  build_channels(4);
  record();
  select(0b1111, false);
  TestInput t;
  t.channels = 2;
  for (int f = 0; f < 100; ++f) {
    t.samples.push_back(std::int16_t(f * 100));
    t.samples.push_back(-1000);
  }
  // The buffer is sized by the device's channels, not by the file's.
  t.buffer.assign(kInputChunkFrames * 4, 0.0f);
  in->test = std::move(t);
  on_input(*in, capture(250, {0.9f, 0.9f, 0.9f, 0.9f}), std::nullopt);
  // The loudest left sample is the last file frame, 99 * 100 = 9900.
  EXPECT_FLOAT_EQ(stats::level_of(room.core->input.input_peaks[0]), 9900 / 32767.0f);
  EXPECT_FLOAT_EQ(stats::level_of(room.core->input.input_peaks[1]), 1000 / 32767.0f);
  EXPECT_EQ(room.core->input.input_peaks[2], 0u);  // the capture's own 0.9 is gone
  EXPECT_EQ(room.core->input.input_peaks[3], 0u);
  // 250 frames through a file of 100 wrap twice and stop at 50.
  EXPECT_DOUBLE_EQ(in->test->position, 50.0);
  const std::vector<float> r = recorded();
  // The four channels are summed: 2000 from the left, -1000 from the right and two zeros, well
  // below the clip knee.
  EXPECT_NEAR(r[2 * 120], (2000 - 1000) / 32767.0f, 1e-6);  // frame 120 plays file frame 20
}

TEST_F(Input, LongBufferIsProcessedInChunks) {
  select(0b1, false);
  TestInput t;
  t.channels = 1;
  // Longer than the capture, so the loop plays no part here.
  t.samples.assign(30000, 1000);
  t.buffer.assign(kInputChunkFrames * 2, 0.0f);
  in->test = std::move(t);
  record();
  on_input(*in, capture(20000, {0.5f}), std::nullopt);
  EXPECT_EQ(rec->own_ring.available(), 20000u);
  EXPECT_EQ(rec->last_input_frames, 20000u - kInputChunkFrames * 2);  // the last chunk's
  const std::vector<float> r = recorded();
  EXPECT_NEAR(r[2 * 19999], 1000 / 32767.0f, 1e-6);  // the file, never silence
  EXPECT_EQ(room.stats->sent, 20000u / 64);
  // 312 packets take 19968 frames and leave 32, so a packet may straddle two chunks without losing
  // samples.
  EXPECT_EQ(in->frame_index, 20000u % 64);
}

TEST_F(Input, BufferWithoutAWholeFrameIsRefused) {
  build_channels(2);
  select(0b1, false);
  const float one = 0.5f;
  // One float is half a frame of two channels. The latency passed along must be ignored too, as
  // the call returns before storing it.
  on_input(*in, std::span<const float>(&one, 1), Latency{0, 5000000});
  EXPECT_FALSE(in->has_prev);
  EXPECT_EQ(room.core->devices.capture_latency_us, 0u);
  on_input(*in, std::span<const float>(), std::nullopt);
  EXPECT_FALSE(in->has_prev);
}

TEST_F(Input, TimingAndLatency) {
  select(0b1, false);
  on_input(*in, capture(64, {0.1f}), Latency{0, 5000000});
  EXPECT_EQ(room.core->devices.capture_latency_us, 5000u);
  room.advance_us(2500);
  // Without a latency the earlier value stays. The first call had no predecessor, so the 2500 us
  // gap is the first one measured.
  on_input(*in, capture(128, {0.1f}), std::nullopt);
  EXPECT_EQ(room.core->devices.capture_latency_us, 5000u);
  EXPECT_EQ(room.stats->input_gap_max_us, 2500u);
  EXPECT_EQ(room.stats->input_frames_max, 128u);
}

TEST_F(Input, DetectionDecidesPublishesAndSendsAtOnce) {
  build_channels(4);
  // Set beforehand so that the clearing at the decision can be seen.
  room.core->input.echo_pause_mask = 0b1;
  room.core->input.detect_restarts = 1;
  // One quiet window sets the floors; then a guitar on input 3 for three windows.
  on_input(*in, capture(2400, {0.001f, 0.001f, 0.001f, 0.001f}), std::nullopt);
  std::vector<float> loud = capture(3 * 2400, {0.001f, 0.001f, 0.0f, 0.001f});
  for (std::size_t f = 0; f < 3 * 2400; ++f) loud[f * 4 + 2] = 0.3f * float(std::sin(0.05 * double(f)));
  on_input(*in, loud, std::nullopt);
  EXPECT_EQ(room.core->input.input_mask, 0b100u);
  EXPECT_EQ(room.core->input.input_stereo, 0);
  EXPECT_EQ(room.core->input.echo_pause_mask, 0u);
  EXPECT_TRUE(room.core->input.echo_pause_cleared);
  // All 7200 loud frames are sent, including those heard before the decision: 112 packets and half
  // a frame. The quiet buffer before them is not.
  EXPECT_EQ(room.sent().size(), 3u * 2400 / 64);  // the deciding callback sends
}

TEST_F(Input, SlowDeviceIsConvertedTo48k) {
  build_channels(1, 44100);
  record();
  select(0b1, false);
  // 441 frames at 44100 Hz are 10 ms, or 480 at 48000, so ten calls give 4800. The tolerance
  // allows for the converter's start.
  for (int i = 0; i < 10; ++i) on_input(*in, capture(441, {0.25f}), std::nullopt);
  EXPECT_NEAR(double(rec->own_ring.available()), 4800.0, 2.0);
}

TEST_F(Input, FullOwnTrackRingCountsOneGlitchPerCallAndTheFramesPushed) {
  auto take = record_feed::test_take({.me = true}, 32, 64);  // 32 frames of own track
  room.core->taps.recording.store(take);
  select(0b1, false);
  on_input(*in, capture(20, {0.5f}), std::nullopt);
  EXPECT_EQ(take->last_input_frames, 20u);
  EXPECT_EQ(take->own_glitches, 0u);
  on_input(*in, capture(20, {0.5f}), std::nullopt);  // 12 fit
  // 20 of the 32 places are already taken and nothing is read in between, so 8 frames are refused
  // and count as one glitch.
  EXPECT_EQ(take->last_input_frames, 12u);
  EXPECT_EQ(take->own_glitches, 1u);
  // Without a me track the input callback leaves the ring alone.
  auto no_me = record_feed::test_take({.me = false}, 32, 64);
  room.core->taps.recording.store(no_me);
  on_input(*in, capture(20, {0.5f}), std::nullopt);
  EXPECT_EQ(no_me->own_ring.available(), 0u);
}

TEST_F(Input, InputShimRunsOnce) {
  select(0b1, false);
  // The state is moved away, so from here on only the room can be checked.
  input_shim(std::move(in), capture(64, {0.1f}), std::nullopt);
  EXPECT_EQ(room.sent().size(), 1u);
}

}  // namespace
}  // namespace vt::client
