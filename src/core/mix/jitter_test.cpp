#include "core/mix/jitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <span>
#include <vector>

namespace vt::jitter {
namespace {

// A fixed-target buffer with silent concealment: every output sample is either the stream
// or an exact zero, so the tests can tell them apart.
JitterParams fixed_params(std::uint64_t target) {
  return {.frame_samples = 64, .margin = 64, .initial = target, .quantile = 0.999, .max = 1200,
          .max_rate_dev = 0.0005, .conceal = ConcealMode::zero, .adaptive = false};
}

JitterParams adaptive_params() {
  JitterParams p = fixed_params(480);
  p.adaptive = true;
  return p;
}

// Stream sample p has the value value_at(p): distinct, within ±1, and easy to recompute.
float value_at(std::uint64_t p) { return static_cast<float>((p % 1000) + 1) / 2000.0f; }

struct Stream {
  std::uint64_t next = 0;  // stream position of the next sample written
  void push(JitterBuffer& b, std::size_t n, bool gap = false) {
    std::vector<float> s(n);
    for (auto& v : s) v = value_at(next++);
    push_float(b, gap, s);
  }
};

std::vector<float> read_n(JitterBuffer& b, std::size_t n) {
  std::vector<float> out(n, -9.0f);
  read(b, out);
  return out;
}

// Arrival time of frame f on a steady 64-sample cadence, plus `late` µs.
std::uint64_t on_time(std::uint64_t f, std::uint64_t late = 0) {
  return 10000000 + f * 4000 / 3 + late;
}

TEST(Jitter, NewBufferStartsAtInitial) {
  JitterBuffer b(adaptive_params());
  EXPECT_EQ(b.target, 480.0);
  EXPECT_EQ(b.raw_target, 480.0);
  EXPECT_EQ(b.rate, 1.0);
  EXPECT_EQ(b.fade_in, 1.0f);
  EXPECT_DOUBLE_EQ(b.us_per_frame, 4000.0 / 3.0);
  EXPECT_TRUE(std::isinf(b.lateness_min[0]));
}

TEST(Jitter, PreRollThenPlays) {
  JitterBuffer b(fixed_params(480));
  Stream s;
  s.push(b, 448);
  for (float v : read_n(b, 64)) ASSERT_EQ(v, 0.0f);
  EXPECT_FALSE(b.started);
  EXPECT_EQ(b.read_pos, 0.0);  // pre-roll consumes nothing
  s.push(b, 32);               // 480 queued: the target is reached
  const auto out = read_n(b, 64);
  EXPECT_TRUE(b.started);
  for (std::size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], value_at(k)) << k;
  EXPECT_EQ(b.concealed, 0u);
}

TEST(Jitter, TargetTable) {
  struct Case {
    const char* name;
    bool adaptive;
    double quantile;
    std::size_t packets;
    std::uint64_t late_us;  // lateness of the last packet
    double target, raw;
  };
  // margin 64, initial 480, max 1200; the other packets arrive on time.
  const std::vector<Case> cases = {
      {"199 observations: initial", true, 0.999, 199, 20000, 480, 480},
      {"fixed never adapts", false, 0.999, 400, 60000, 480, 480},
      {"one 10 ms late packet raises at once", true, 0.999, 200, 10000, 544, 544},
      {"49.5 ms late counts in bin 99", true, 0.999, 200, 49500, 1200, 64 + 99 * 24},
      {"100 ms late still bin 99", true, 0.999, 300, 100000, 1200, 64 + 99 * 24},
      {"quantile above 1: margin + 2400", true, 1.5, 200, 0, 1200, 64 + 2400},
      {"quantile 0: bin 0, initial stays higher", true, 0.0, 300, 30000, 480, 64},
  };
  for (const auto& c : cases) {
    JitterParams p = adaptive_params();
    p.adaptive = c.adaptive;
    p.quantile = c.quantile;
    JitterBuffer b(p);
    for (std::size_t f = 0; f < c.packets; ++f) {
      on_arrival(b, f, on_time(f, f + 1 == c.packets ? c.late_us : 0));
    }
    EXPECT_EQ(b.target, c.target) << c.name;
    EXPECT_EQ(b.raw_target, c.raw) << c.name;
  }
}

TEST(Jitter, TargetFallsAtMost96PerSecond) {
  JitterBuffer b(adaptive_params());
  // 1 s of packets, every 20th 20 ms late: the target rises to 64 + 40 × 24 = 1024.
  std::uint64_t f = 0;
  for (; f < 750; ++f) on_arrival(b, f, on_time(f, f % 20 == 0 ? 20000 : 0));
  ASSERT_EQ(b.target, 1024.0);
  // The late packets stay in the five-second window; each new slot lowers by 96 at most.
  std::vector<double> per_second;
  for (int second = 1; second <= 7; ++second) {
    for (std::uint64_t end = f + 750; f < end; ++f) on_arrival(b, f, on_time(f));
    per_second.push_back(b.target);
  }
  // Slots open at seconds 1..4 with the late packets still counted (1024 wanted); the slot
  // that opens at second 5 clears them (64 wanted): the fall starts there, 96 per slot.
  EXPECT_EQ(per_second, (std::vector<double>{1024, 1024, 1024, 1024, 928, 832, 736}));
}

TEST(Jitter, ArrivalBeforeTheSlotStartCountsAsNoTime) {
  JitterBuffer b(adaptive_params());
  on_arrival(b, 0, 5000000);
  on_arrival(b, 1, 4000000);  // earlier clock reading: no slot change
  EXPECT_EQ(b.slot, 0u);
  EXPECT_EQ(*b.slot_start_us, 5000000u);
  on_arrival(b, 2, 6000000);
  EXPECT_EQ(b.slot, 1u);
}

TEST(Jitter, FullRingRefusesTheRest) {
  JitterBuffer b(fixed_params(480));
  Stream s;
  for (int i = 0; i < 1023; ++i) s.push(b, 64);  // 65472 queued
  s.push(b, 64);                                 // only 63 fit below 65535
  EXPECT_EQ(b.write_pos, 65535u);
  EXPECT_EQ(b.overflow_dropped, 1u);
  s.push(b, 64);
  EXPECT_EQ(b.overflow_dropped, 65u);
  read_n(b, 10);  // room for 10 more
  s.push(b, 64);
  EXPECT_EQ(b.write_pos, 65545u);
  EXPECT_EQ(b.overflow_dropped, 65u + 54u);
}

TEST(Jitter, CounterGapCrossfades) {
  struct Case {
    const char* name;
    std::uint32_t first, second;
    bool gap;
    std::uint64_t frame_index;
  };
  const std::vector<Case> cases = {
      {"next frame", 10, 11, false, 1},
      {"same frame", 10, 10, false, 0},
      {"one lost", 10, 12, true, 2},
      {"wraps at 2^32", 0xFFFFFFFFu, 0, false, 1},
      {"lost across the wrap", 0xFFFFFFFEu, 1, true, 3},
      {"restarted sender", 100000, 5, true, 4294867301ull},
  };
  for (const auto& c : cases) {
    JitterBuffer b(fixed_params(480));
    const std::vector<std::int16_t> ones(64, 32767), zeros(64, 0);
    push_pcm(b, c.first, 1000, ones);
    push_pcm(b, c.second, 2333, zeros);
    EXPECT_EQ(b.frame_index, c.frame_index) << c.name;
    for (std::size_t k = 0; k < 64; ++k) {
      // Crossfade: sample k of the new packet = 0 × w + 1 × (1 − w), w = (k + 1) / 96.
      const float expected = c.gap ? 1.0f - static_cast<float>(k + 1) / 96.0f : 0.0f;
      ASSERT_FLOAT_EQ((*b.ring)[64 + k], expected) << c.name << " " << k;
    }
  }
}

TEST(Jitter, CrossfadeRunsOnIntoTheNextPacketAndEndsPure) {
  JitterBuffer b(fixed_params(480));
  Stream s;
  s.push(b, 64);
  const float held = (*b.ring)[63];
  s.push(b, 64, true);
  s.push(b, 64);
  for (std::size_t step = 1; step <= 96; ++step) {
    const float w = static_cast<float>(step) / 96.0f;
    const float expected = value_at(63 + step) * w + held * (1.0f - w);
    ASSERT_FLOAT_EQ((*b.ring)[63 + step], expected) << step;
  }
  EXPECT_EQ((*b.ring)[159], value_at(159));  // step 96 is pure signal
  EXPECT_EQ((*b.ring)[160], value_at(160));
  EXPECT_FALSE(b.gap_fade.active);
}

TEST(Jitter, FirstWriteWithGapHasNothingToFadeFrom) {
  JitterBuffer b(fixed_params(480));
  Stream s;
  s.push(b, 64, true);
  EXPECT_FALSE(b.gap_fade.active);
  EXPECT_EQ((*b.ring)[0], value_at(0));
}

TEST(Jitter, PcmScale) {
  JitterBuffer b(fixed_params(480));
  const std::vector<std::int16_t> pcm = {32767, -32767, -32768, 16384, 0};
  push_pcm(b, 0, 0, pcm);
  EXPECT_EQ((*b.ring)[0], 1.0f);
  EXPECT_EQ((*b.ring)[1], -1.0f);
  EXPECT_FLOAT_EQ((*b.ring)[2], -32768.0f / 32767.0f);
  EXPECT_FLOAT_EQ((*b.ring)[3], 16384.0f / 32767.0f);
  EXPECT_EQ(b.lateness_count, 1u);
}

TEST(Jitter, StridedTakesOneChannel) {
  JitterBuffer left(fixed_params(4)), right(fixed_params(4));
  const std::vector<float> block = {0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f, 0.4f};
  push_strided(left, false, block, 2, 0);
  push_strided(right, false, block, 2, 1);
  EXPECT_EQ(left.write_pos, 3u);  // the trailing half frame is ignored
  EXPECT_EQ(right.write_pos, 3u);
  EXPECT_EQ((*left.ring)[2], 0.3f);
  EXPECT_EQ((*right.ring)[2], -0.3f);
  push_strided(left, false, block, 2, 2);  // no such channel
  EXPECT_EQ(left.write_pos, 3u);
}

TEST(Jitter, UnderrunConcealsAndRecoversWithJump) {
  JitterBuffer b(fixed_params(128));
  Stream s;
  s.push(b, 192);
  read_n(b, 64);
  read_n(b, 64);
  auto out = read_n(b, 64);  // depth 64 → 1 at the last sample
  EXPECT_EQ(out[62], value_at(190));
  EXPECT_EQ(out[63], 0.0f);
  EXPECT_TRUE(b.underrun);
  EXPECT_EQ(b.underruns, 1u);
  EXPECT_EQ(b.concealed, 1u);

  s.push(b, 64);  // depth 65: below the target, still concealing
  out = read_n(b, 64);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(b.concealed, 65u);

  s.push(b, 128);  // depth 193: 65 above the target, more than a frame: jump
  out = read_n(b, 64);
  EXPECT_FALSE(b.underrun);
  EXPECT_EQ(b.skipped, 65u);
  EXPECT_EQ(b.holdoff, 2399.0 - 63);  // set at the recovery sample, then counted down
  EXPECT_EQ(b.underruns, 1u);
  // Read position 191 + 65 = 256: the first sample is 1/96 signal, 95/96 concealment (0).
  for (std::size_t k = 0; k < 64; ++k) {
    ASSERT_NEAR(out[k], value_at(256 + k) * static_cast<float>(k + 1) / 96.0f, 1e-6) << k;
  }
  out = read_n(b, 64);
  EXPECT_FLOAT_EQ(out[31], value_at(256 + 95));  // 96th sample after recovery: pure
  EXPECT_EQ(out[32], value_at(256 + 96));
}

// An underrun ends with 65 samples over the target. Told that the sender lost time since the
// last recovery, the buffer keeps them (the sender's device emptied it: nothing is queued
// behind the gap); told nothing new, it drops them as a stall's backlog.
TEST(Jitter, RecoveryAfterTheSendersLostTimeKeepsTheExcess) {
  struct Case {
    const char* name;
    double slip_before_first;   // told before the first underrun ends
    double slip_before_second;  // told before the second one ends
    std::uint64_t skipped_first, skipped_second;
  };
  const Case cases[] = {
      {"the sender lost nothing", 0.0, 0.0, 65, 130},
      {"lost time before the first", 1333.0, 1333.0, 0, 65},
      {"lost time before each", 1333.0, 2666.0, 0, 0},
      {"lost time before the second only", 0.0, 1333.0, 65, 65},
      {"the stream started again (its slip from 0)", 2666.0, 1333.0, 0, 0},
  };
  for (const Case& c : cases) {
    JitterBuffer b(fixed_params(128));
    Stream s;
    // Each round: play the buffer empty, conceal, then 193 samples arrive at once.
    const auto round = [&](double slip) {
      s.push(b, 130);
      while (!b.underrun) read_n(b, 1);
      b.sender_slip_us = slip;
      s.push(b, 192);
      read_n(b, 1);
      EXPECT_FALSE(b.underrun) << c.name;
      while (depth(b) >= 2.0) read_n(b, 1);  // hold-off trims nothing: under two frames over
    };
    round(c.slip_before_first);
    EXPECT_EQ(b.skipped, c.skipped_first) << c.name;
    round(c.slip_before_second);
    EXPECT_EQ(b.skipped, c.skipped_second) << c.name;
  }
}

TEST(Jitter, RecoveryWithinAFrameDoesNotJump) {
  JitterBuffer b(fixed_params(128));
  Stream s;
  s.push(b, 130);
  read_n(b, 130);  // depth 1 at the last sample: it conceals
  EXPECT_EQ(b.underruns, 1u);
  EXPECT_EQ(b.read_pos, 129.0);
  s.push(b, 191);  // depth 192: 64 above the target is not more than one frame
  read_n(b, 1);
  EXPECT_FALSE(b.underrun);
  EXPECT_EQ(b.skipped, 0u);
  EXPECT_EQ(b.read_pos, 130.0);
}

TEST(Jitter, HoldoffTrimsExcessAfterRecovery) {
  JitterBuffer b(fixed_params(128));
  Stream s;
  s.push(b, 130);
  read_n(b, 130);
  s.push(b, 160);  // recovers at depth 160 (+32, no jump)
  auto out = read_n(b, 96);  // the recovery crossfade
  EXPECT_EQ(b.recover_fade, 0.0f);
  EXPECT_EQ(b.fade_out, 0.0f);
  s.push(b, 200);  // depth 65 + 200 = 265: 137 above the target, more than two frames
  const double before = b.read_pos;
  out = read_n(b, 96);
  // First sample starts the fade-out at 95/96; the 96th is 0 and triggers the jump.
  EXPECT_FLOAT_EQ(out[0], value_at(static_cast<std::uint64_t>(before)) * 95.0f / 96.0f);
  EXPECT_EQ(out[95], 0.0f);
  EXPECT_EQ(b.skipped, 137u);
  EXPECT_EQ(b.fade_in, 0.0f);
  s.push(b, 100);
  out = read_n(b, 96);
  const std::uint64_t p = static_cast<std::uint64_t>(before) + 96 + 137;
  for (std::size_t k = 0; k < 96; ++k) {
    ASSERT_NEAR(out[k], value_at(p + k) * static_cast<float>(k + 1) / 96.0f, 1e-6) << k;
  }
  EXPECT_EQ(b.fade_in, 1.0f);
}

// Holds the depth at `depth` at the start of every 64-sample read for 1500 reads (96000
// samples: one rate evaluation, at the last read or, after a pre-roll down from the target,
// shortly before it).
JitterBuffer steady(std::uint64_t depth, std::uint64_t target = 128) {
  JitterBuffer b(fixed_params(target));
  Stream s;
  if (depth - 64 < target) {
    s.push(b, target);
    read_n(b, target - (depth - 64));
  } else {
    s.push(b, depth - 64);
  }
  for (int i = 0; i < 1500; ++i) {
    s.push(b, 64);
    read_n(b, 64);
  }
  return b;
}

TEST(Jitter, RateControlTable) {
  struct Case {
    const char* name;
    std::uint64_t depth;  // seen at every read
    double rate;
  };
  // Target 128; the evaluation looks at bin × 24 − 128 of the 2 % quantile.
  const std::vector<Case> cases = {
      {"excess 112 inside the band", 248, 1.0},
      {"excess 0", 128, 1.0},
      {"excess -32 inside the band", 96, 1.0},
      {"excess 208: faster by 88 / 192000", 340, 1.0 + 88.0 / 192000.0},
      {"excess 280 capped at +500 ppm", 416, 1.0005},
      {"excess -56: slower by 8 / 192000", 72, 1.0 - 8.0 / 192000.0},
      {"excess 712: no skip yet", 848, 1.0005},
  };
  for (const auto& c : cases) {
    const JitterBuffer b = steady(c.depth);
    EXPECT_DOUBLE_EQ(b.rate, c.rate) << c.name;
    EXPECT_EQ(b.fade_out, 0.0f) << c.name;
  }
}

TEST(Jitter, RateChangesThePlayoutSpeed) {
  JitterBuffer b = steady(416);
  ASSERT_EQ(b.rate, 1.0005);
  EXPECT_EQ(b.depth_count, 0u);  // the evaluating read cleared the depth statistics
  const double before = b.read_pos;
  read_n(b, 64);
  EXPECT_NEAR(b.read_pos - before, 64 * 1.0005, 1e-9);
  EXPECT_EQ(b.depth_count, 1u);
}

TEST(Jitter, LargeExcessFadesJumpsAndFadesIn) {
  Stream s;
  JitterBuffer b(fixed_params(128));
  s.push(b, 1088 - 64);
  std::vector<float> out;
  for (int i = 0; i < 1500; ++i) {
    s.push(b, 64);
    out = read_n(b, 64);
  }
  // bin 45 × 24 − 128 = 952 > 720: the evaluating read starts a fade-out.
  EXPECT_EQ(b.skip_amount, 952.0);
  EXPECT_EQ(b.rate, 1.0);
  EXPECT_EQ(b.fade_out, 32.0f);
  const std::uint64_t p = 1499 * 64;  // stream position of that read's first sample
  EXPECT_FLOAT_EQ(out[0], value_at(p) * 95.0f / 96.0f);
  s.push(b, 64);
  out = read_n(b, 64);
  EXPECT_EQ(out[31], 0.0f);
  EXPECT_EQ(b.skipped, 952u);
  EXPECT_FLOAT_EQ(out[32], value_at(p + 96 + 952) / 96.0f);
  EXPECT_EQ(b.concealed, 0u);
}

TEST(Jitter, SkipLeavesTwoSamples) {
  JitterBuffer b(fixed_params(128));
  Stream s;
  s.push(b, 600);
  read_n(b, 1);
  b.skip_amount = 5000;  // more than the queue holds
  b.fade_out = 1;
  read_n(b, 1);
  EXPECT_DOUBLE_EQ(depth(b), 2.0);
  EXPECT_EQ(b.skipped, 596u);
}

TEST(Jitter, PlaysAcrossTheRingWrap) {
  JitterBuffer b(fixed_params(480));
  Stream s;
  s.push(b, 480);
  std::uint64_t p = 0;
  for (int i = 0; i < 2100; ++i) {  // 134400 samples: the ring wraps twice
    s.push(b, 64);
    const auto out = read_n(b, 64);
    for (float v : out) ASSERT_EQ(v, value_at(p++)) << i;
  }
  EXPECT_EQ(b.rate, 1.0);
  EXPECT_EQ(b.concealed, 0u);
  EXPECT_EQ(b.skipped, 0u);
  EXPECT_EQ(b.overflow_dropped, 0u);
}

TEST(Jitter, InterpolatesBetweenSamples) {
  JitterBuffer b(fixed_params(4));
  push_float(b, false, std::vector<float>{0.0f, 1.0f, 0.5f, 0.5f, 0.5f, 0.5f});
  read_n(b, 1);
  b.rate = 0.25;
  const auto out = read_n(b, 3);
  EXPECT_FLOAT_EQ(out[0], 1.0f);
  EXPECT_FLOAT_EQ(out[1], 0.875f);
  EXPECT_FLOAT_EQ(out[2], 0.75f);
}

TEST(Jitter, HistoryFeedsTheConcealer) {
  JitterParams p = fixed_params(64);
  p.conceal = ConcealMode::decay;
  JitterBuffer b(p);
  Stream s;
  s.push(b, 64);
  const auto out = read_n(b, 64);  // the last sample underruns
  EXPECT_FLOAT_EQ(out[63], value_at(62) * 0.995f);
  EXPECT_EQ(b.history_index, 64u);
  EXPECT_EQ((*b.history)[62], value_at(62));
}

TEST(Jitter, ResetStartsAgain) {
  JitterBuffer b(adaptive_params());
  for (std::uint64_t f = 0; f < 300; ++f) {
    push_pcm(b, static_cast<std::uint32_t>(f), on_time(f, f == 100 ? 20000 : 0),
             std::vector<std::int16_t>(64, 1000));
  }
  std::vector<float> out(64);
  for (int i = 0; i < 400; ++i) read(b, out);
  ASSERT_GT(b.underruns, 0u);
  ASSERT_NE(b.target, 480.0);
  reset(b);
  EXPECT_EQ(b.target, 480.0);
  EXPECT_EQ(b.write_pos, 0u);
  EXPECT_EQ(b.read_pos, 0.0);
  EXPECT_FALSE(b.started);
  EXPECT_FALSE(b.underrun);
  EXPECT_FALSE(b.last_counter.has_value());
  EXPECT_FALSE(b.slot_start_us.has_value());
  EXPECT_EQ(b.lateness_count, 0u);
  EXPECT_EQ(b.underruns, 0u);
  EXPECT_EQ(b.concealed, 0u);
  EXPECT_EQ(b.history_index, 0u);
  EXPECT_EQ((*b.history)[10], 0.0f);
  EXPECT_EQ(b.fade_in, 1.0f);
  EXPECT_TRUE(std::isinf(b.lateness_min[3]));
  // A new stream pre-rolls again; its first frame is frame 0.
  push_pcm(b, 9000, 1, std::vector<std::int16_t>(64, 0));
  EXPECT_EQ(b.frame_index, 0u);
  read(b, out);
  EXPECT_FALSE(b.started);
}

TEST(Jitter, RestartIsTellableFromReordering) {
  struct Case {
    const char* name;
    std::uint32_t counter, expected;
    std::uint64_t frame_samples;
    bool restart;
  };
  const std::vector<Case> cases = {
      {"in order", 100, 100, 64, false},
      {"ahead", 5000, 100, 64, false},
      {"one behind: reordered", 99, 100, 64, false},
      {"750 behind: still reordered", 1250, 2000, 64, false},
      {"751 behind: restart", 1249, 2000, 64, true},
      {"back to 0", 0, 1000000, 64, true},
      {"across the wrap", 0xFFFFFF00u, 10, 64, false},
      {"behind across the wrap", 0xFFFFFC00u, 10, 64, true},
      {"960-sample frames: 50 behind", 950, 1000, 960, false},
      {"960-sample frames: 51 behind", 949, 1000, 960, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_restart(c.counter, c.expected, c.frame_samples), c.restart) << c.name;
  }
}

TEST(Jitter, RestartedCounterKeepsTheTarget) {
  JitterBuffer b(adaptive_params());
  std::uint64_t f = 0;
  std::uint32_t counter = 500000;
  for (; f < 1500; ++f) push_pcm(b, counter++, on_time(f), std::vector<std::int16_t>(64, 0));
  const double target = b.target;
  // The sender starts counting from 0 again; its packets keep the same cadence.
  counter = 0;
  for (; f < 3000; ++f) push_pcm(b, counter++, on_time(f), std::vector<std::int16_t>(64, 0));
  EXPECT_LE(b.target, target);
  EXPECT_EQ(b.raw_target, 64.0);  // everything still in bin 0
}

// ---- block reads against the playout rules one sample at a time ---------------------------

// The read as its rules say it, one sample at a time (the rate evaluation left out: the
// scenario below never reaches it). read() plays the plain stretches of a block in one go;
// this is what it must equal, bit for bit.
void read_by_sample(JitterBuffer& b, std::span<float> out) {
  constexpr double kUnderrun = 2.0;
  if (!b.started) {
    if (b.target > depth(b)) {
      std::fill(out.begin(), out.end(), 0.0f);
      return;
    }
    b.started = true;
  }
  if (!b.underrun) {
    const double bins = std::max(depth(b), 0.0) / kBinSamples;
    b.depth_hist[bins >= double(kDepthBins - 1) ? kDepthBins - 1 : std::size_t(bins)] += 1;
    b.depth_count += 1;
  }
  b.depth_samples += out.size();
  const double write_pos = double(b.write_pos), target = b.target, frame = double(b.params.frame_samples);
  for (float& o : out) {
    float sample = 0.0f;
    double d = write_pos - b.read_pos;
    if (d < kUnderrun || (b.underrun && d < target)) {
      if (!b.underrun) {
        b.underrun = true;
        b.underruns += 1;
        conceal::begin(b.concealer, *b.history, b.history_index);
      }
      b.concealed += 1;
      sample = conceal::next(b.concealer);
    } else {
      if (b.underrun) {
        b.underrun = false;
        b.recover_fade = kFadeSamples;
        const bool sender_lost = b.sender_slip_us != b.slip_at_recovery_us;
        b.slip_at_recovery_us = b.sender_slip_us;
        if (d - target > frame && !sender_lost) {
          b.read_pos += d - target;
          b.skipped += std::uint64_t(d - target);
        }
        b.holdoff = kHoldoffSamples;
      } else if (b.holdoff > 0.0) {
        b.holdoff -= 1.0;
        if (d - target > 2.0 * frame && b.fade_out == 0.0f && b.recover_fade == 0.0f) {
          b.skip_amount = d - target;
          b.fade_out = kFadeSamples;
        }
      }
      const double whole = std::floor(b.read_pos);
      const std::uint64_t i = std::uint64_t(whole) & (kRingSamples - 1), j = (i + 1) & (kRingSamples - 1);
      const float frac = float(b.read_pos - whole);
      sample = (*b.ring)[i] + ((*b.ring)[j] - (*b.ring)[i]) * frac;
      b.read_pos += b.rate;
      if (b.recover_fade > 0.0f) {
        b.recover_fade -= 1.0f;
        const float w = 1.0f - b.recover_fade / kFadeSamples;
        sample = sample * w + (1.0f - w) * conceal::next(b.concealer);
      } else if (b.fade_out > 0.0f) {
        b.fade_out -= 1.0f;
        sample *= b.fade_out / kFadeSamples;
        if (b.fade_out == 0.0f) {
          const double room = write_pos - b.read_pos - kUnderrun;
          const double jump = std::max(room < b.skip_amount ? room : b.skip_amount, 0.0);
          b.read_pos += jump;
          b.skipped += std::uint64_t(jump);
          b.fade_in = 0.0f;
        }
      } else if (b.fade_in < 1.0f) {
        b.fade_in = std::min(b.fade_in + 1.0f / kFadeSamples, 1.0f);
        sample *= b.fade_in;
      }
    }
    (*b.history)[b.history_index] = sample;
    b.history_index = (b.history_index + 1) & (kHistorySamples - 1);
    o = sample;
  }
}

std::vector<std::uint32_t> bits(std::span<const float> x) {
  std::vector<std::uint32_t> out;
  for (float v : x) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

// Random writes with gaps, reads of 1 to 400 samples, playout rates at 1 and off it (whole and
// fractional positions), skips, underruns with recoveries and the ring's wrap, for each
// concealment: block reads and sample-by-sample reads give the same samples and state.
TEST(Jitter, BlockReadsPlayWhatTheSampleRulesDo) {
  for (const ConcealMode mode : {ConcealMode::zero, ConcealMode::decay, ConcealMode::pitch}) {
    std::mt19937 rng(static_cast<unsigned>(mode) + 7);
    JitterParams p = fixed_params(960);  // deeper than a read: most reads play plain
    p.conceal = mode;
    JitterBuffer block(p), sample(p);
    std::uint64_t next = 0;
    std::size_t whole = 0, fractional = 0;  // reads that began plain, at rate 1 from a whole position or not
    for (int step = 0; step < 1500; ++step) {
      // About as much written as read, but for a stretch of silence now and then.
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 400)(rng);
      const bool silent = step % 150 >= 140;
      std::vector<float> in(silent ? 0 : std::max<int>(0, int(n) + std::uniform_int_distribution<int>(-30, 40)(rng)));
      for (float& v : in) v = std::sin(0.01f * float(next++)) * 0.5f;
      const bool gap = rng() % 20 == 0;
      push_float(block, gap, in);
      push_float(sample, gap, in);
      if (rng() % 8 == 0) {
        // Binary fractions land the position on whole samples and the depth on exactly 2.
        constexpr double kExact[] = {0.5, 0.75, 1.25, 1.5};
        const double rate = rng() % 2 ? 1.0
                            : rng() % 2 ? kExact[rng() % 4]
                                        : 1.0 + std::uniform_real_distribution<double>(-0.3, 0.3)(rng);
        block.rate = sample.rate = rate;
      }
      if (rng() % 40 == 0 && block.fade_out == 0.0f && block.started) {
        block.skip_amount = sample.skip_amount = double(rng() % 500);
        block.fade_out = sample.fade_out = kFadeSamples;
      }
      if (rng() % 25 == 0) block.sender_slip_us = sample.sender_slip_us += 1333.0;  // the sender lost a cycle
      if (rng() % 30 == 0) block.read_pos = sample.read_pos = std::floor(block.read_pos);  // whole again
      block.depth_samples = sample.depth_samples = 0;  // no rate evaluation
      if (block.started && !block.underrun && block.fade_out == 0.0f && block.recover_fade == 0.0f &&
          block.fade_in >= 1.0f && block.holdoff <= 0.0 && depth(block) >= 3.0) {
        (block.rate == 1.0 && block.read_pos == std::floor(block.read_pos) ? whole : fractional) += 1;
      }
      std::vector<float> a(n), b(n);
      read(block, a);
      read_by_sample(sample, b);
      ASSERT_EQ(bits(a), bits(b)) << "step " << step;
      ASSERT_EQ(block.read_pos, sample.read_pos) << step;
      ASSERT_EQ(block.history_index, sample.history_index) << step;
      ASSERT_EQ(bits(*block.history), bits(*sample.history)) << step;
      ASSERT_EQ(block.underruns, sample.underruns) << step;
      ASSERT_EQ(block.concealed, sample.concealed) << step;
      ASSERT_EQ(block.skipped, sample.skipped) << step;
      ASSERT_EQ(block.fade_in, sample.fade_in) << step;
    }
    EXPECT_GE(block.underruns, 8u);
    EXPECT_GT(block.skipped, 0u);
    EXPECT_GT(block.write_pos, 2 * kRingSamples);
    EXPECT_GT(whole, 100u);
    EXPECT_GT(fractional, 100u);
  }
}

}  // namespace
}  // namespace vt::jitter
