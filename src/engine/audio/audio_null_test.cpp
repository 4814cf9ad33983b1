#include "engine/audio/audio_null.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <thread>

#include "engine/audio/audio_test_fixture.h"
#include "engine/audio/loopback.h"
#include "testing/eventually.h"

namespace vt::audio {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

AudioRequest device_default_buffer() {
  AudioRequest r;
  r.buffer_choice = {BufferChoiceKind::DeviceDefault, 0};
  return r;
}

TEST(NullBackend, DefaultDeviceOpens) {
  testing::Lines lines;
  NullBackend b(std::make_shared<NullState>(), lines.log());
  auto o = b.open(device_default_buffer());
  ASSERT_TRUE(o);
  EXPECT_EQ(o->input_channel, 0u);
  EXPECT_EQ(o->device, "Null");
  EXPECT_EQ(o->input_device, "Null");
  EXPECT_EQ(o->host, "Null");
  EXPECT_FALSE(o->buffer_frames);
  EXPECT_EQ(o->input_channels, 1u);
  EXPECT_EQ(o->output_channels, 2u);
  EXPECT_EQ(o->input_rate, 48000u);
  EXPECT_EQ(o->output_rate, 48000u);
  EXPECT_FALSE(o->wasapi || o->daw || o->interface);
  EXPECT_EQ(b.state()->opens.load(), 1u);
  EXPECT_TRUE(lines.take().empty());
}

TEST(NullBackend, OpenRulesAndTexts) {
  struct Case {
    const char* name;
    std::function<void(NullState&, AudioRequest&)> setup;
    std::string error;  // empty: opens
    std::uint64_t input_channels;
    Lines log;
  } cases[] = {
      {"all-fail", [](NullState& s, AudioRequest&) { s.fail_all_opens = true; }, "開不了裝置(測試故意的)", 0, {}},
      {"named-match", [](NullState& s, AudioRequest& r) {
         s.devices = {{"Alpha", 2}, {"Beta", 4}};
         r.device = "eta";
       }, "", 4, {}},
      {"named-missing-required", [](NullState&, AudioRequest& r) {
         r.device = "Box";
         r.require_named_device = true;
       },
       "ASIO 驅動「Box」載入不了,可能被別的程式(BOSS Tone Studio、DAW、Windows 預設輸出)佔用,關掉後再試", 0, {}},
      {"named-missing-falls-back", [](NullState&, AudioRequest& r) { r.device = "Box"; }, "", 1, {}},
      {"input-out-of-range", [](NullState&, AudioRequest& r) { r.input = 2; }, "Null 只有 1 個輸入,--input 要在 1–1 之間",
       0, {}},
      {"input-zero", [](NullState&, AudioRequest& r) { r.input = 0; }, "Null 只有 1 個輸入,--input 要在 1–1 之間", 0, {}},
      {"mic-never-opened", [](NullState&, AudioRequest& r) { r.mic_never_opened = true; }, "", 0,
       {"還沒開過麥克風,只開輸出「Null」"}},
      {"no-input-device", [](NullState& s, AudioRequest&) { s.devices = {{"Spk", 0}}; }, "", 0,
       {"沒有輸入裝置,只開輸出「Spk」"}},
      {"no-device", [](NullState& s, AudioRequest&) { s.devices.clear(); },
       "找不到可用的輸出裝置(要支援 48 或 44.1 kHz;藍牙耳機常常不行,請接耳機或喇叭)", 0, {}},
      {"input-fails", [](NullState& s, AudioRequest&) { s.fail_input = true; }, "開不了輸入(測試故意的)", 0, {}},
      {"input-fault-spares-output-only", [](NullState& s, AudioRequest& r) {
         s.fail_input = true;
         r.mic_never_opened = true;
       }, "", 0, {"還沒開過麥克風,只開輸出「Null」"}},
  };
  for (const auto& c : cases) {
    testing::Lines lines;
    auto st = std::make_shared<NullState>();
    AudioRequest r;
    c.setup(*st, r);
    auto o = NullBackend(st, lines.log()).open(r);
    if (c.error.empty()) {
      ASSERT_TRUE(o) << c.name << ": " << o.error().text;
      EXPECT_EQ(o->input_channels, c.input_channels) << c.name;
      EXPECT_EQ(o->buffer_frames, 64u) << c.name;
      EXPECT_EQ(st->opens.load(), 1u) << c.name;
    } else {
      ASSERT_FALSE(o) << c.name;
      EXPECT_EQ(o.error().text, c.error) << c.name;
      EXPECT_EQ(st->opens.load(), 0u) << c.name;
    }
    EXPECT_EQ(lines.take(), c.log) << c.name;
  }
}

TEST(NullBackend, FailNextOpensCountsDown) {
  auto st = std::make_shared<NullState>();
  st->fail_next_opens = 2;
  NullBackend b(st, testing::Lines{}.log());
  for (int i = 0; i < 2; ++i) {
    auto o = b.open(AudioRequest{});
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text, "開不了裝置(測試故意的,這次之後會好)");
  }
  EXPECT_TRUE(b.open(AudioRequest{}));
  EXPECT_EQ(st->fail_next_opens.load(), 0u);
}

TEST(NullBackend, Lists) {
  auto st = std::make_shared<NullState>();
  st->devices = {{"Null", 1}, {"Spk", 0}};
  NullBackend b(st);
  EXPECT_EQ(*b.devices(), (std::vector<DeviceInfo>{{"Null", "Null", 1, 2}, {"Spk", "Null", 0, 2}}));
  EXPECT_EQ(b.device_names(AudioSystem::Asio), (std::vector<DeviceName>{{"Null", true, true}, {"Spk", false, false}}));
  EXPECT_EQ(st->name_queries.load(), 1u);
}

// The clock loop run by hand: the callbacks stop it after a number of periods.
struct Recorded {
  std::vector<std::vector<float>> inputs;
  int outputs = 0;
};

Recorded run_clock(std::uint32_t frames, std::uint32_t rate, std::uint64_t channels, int periods,
                   std::function<void(NullClock&, int)> between = {}) {
  NullClock c;
  c.state = std::make_shared<NullState>();
  c.frames = frames;
  c.input_rate = rate;
  c.input_channels = channels;
  Recorded r;
  c.input = [&](std::span<float> s, Latency) { r.inputs.emplace_back(s.begin(), s.end()); };
  c.output = [&](std::span<float> s, Latency) {
    for (float x : s) EXPECT_EQ(x, 0.0f);  // handed zeroed
    s[0] = 1.0f;
    if (between) between(c, r.outputs);
    if (++r.outputs == periods) c.stop = true;
  };
  null_clock_loop(c);
  EXPECT_EQ(c.state->frames_played.load(), std::uint64_t{frames} * static_cast<std::uint64_t>(periods));
  return r;
}

TEST(NullClock, InputIsAQuiet750HzToneOnTheFirstChannel) {
  const Recorded r = run_clock(480, 48000, 2, 3);
  ASSERT_EQ(r.inputs.size(), 3u);
  for (const auto& in : r.inputs) ASSERT_EQ(in.size(), 960u);
  for (std::size_t k = 0; k < 3 * 480; ++k) {
    const auto& in = r.inputs[k / 480];
    const std::size_t f = k % 480;
    EXPECT_NEAR(in[2 * f], std::sin(double(k) * 2 * std::numbers::pi * 750 / 48000) * 0.01, 1e-7) << k;
    EXPECT_EQ(in[2 * f + 1], 0.0f);
  }
}

// The tone as it is defined: 0.01 × sin(2π · 750 · k / rate), its phase reduced exactly.
double tone_at(std::uint64_t k, std::uint64_t rate) {
  const long double phase = 2.0L * std::numbers::pi_v<long double> * static_cast<long double>((750 * (k % rate)) % rate) /
                            static_cast<long double>(rate);
  return static_cast<double>(std::sin(phase)) * 0.01;
}

TEST(NullClock, TheToneWriterMatchesTheToneAnywhereInALongRun) {
  struct Case {
    std::uint64_t k, frames, rate, channels;
  };
  // the start of a run, a call of the largest size, a month in at 48 kHz, past 2^32 samples at
  // 44.1 kHz (a rate whose cycle is not a whole number of samples), a 96 kHz eight-channel device
  for (const Case c : {Case{0, 64, 48000, 1}, Case{123, 8192, 48000, 2}, Case{48000ull * 86400 * 31 + 17, 480, 48000, 1},
                       Case{(1ull << 32) + 5, 4096, 44100, 1}, Case{999999937, 1000, 96000, 8}}) {
    std::vector<float> buf(c.frames * c.channels, 7.0f);
    write_test_tone(buf, c.channels, c.k, c.frames, c.rate);
    for (std::uint64_t f = 0; f < c.frames; ++f) {
      ASSERT_NEAR(buf[f * c.channels], tone_at(c.k + f, c.rate), 1e-8) << "k " << c.k << " frame " << f;
      for (std::uint64_t ch = 1; ch < c.channels; ++ch) ASSERT_EQ(buf[f * c.channels + ch], 7.0f) << "other channels untouched";
    }
  }
}

TEST(NullClock, TheToneRunsOnAcrossCallsAtAnInputRateOfItsOwn) {
  // 64 engine frames are 58.8 frames at 44.1 kHz: the calls take 58 or 59, and the tone follows
  // its samples across them.
  const Recorded r = run_clock(64, 44100, 1, 40);
  std::uint64_t k = 0;
  for (const auto& in : r.inputs) {
    ASSERT_TRUE(in.size() == 58 || in.size() == 59) << in.size();
    for (const float x : in) {
      ASSERT_NEAR(x, tone_at(k, 44100), 1e-8) << k;
      ++k;
    }
  }
  EXPECT_EQ(k, (64ull * 40 * 44100) / 48000);
}

// The RMS of each 10 ms slot of mono calls, a call counted in the slot in which it starts: how
// the callbacks level the input and the headphone feed for the echo check.
std::vector<float> slot_levels(const std::vector<std::vector<float>>& calls) {
  std::vector<float> out;
  std::uint64_t at = 0;  // frames before the call
  double sum = 0;
  std::size_t count = 0, slot = 0;
  for (const auto& call : calls) {
    if (at / 480 != slot && count > 0) {
      out.push_back(float(std::sqrt(sum / double(count))));
      sum = 0;
      count = 0;
    }
    slot = at / 480;
    for (const float x : call) sum += double(x) * x, ++count;
    at += call.size();
  }
  return out;
}

// Two players' engines without devices, each hearing a sine backing track: the level of the
// test input must not follow the track's, at any call size the null device is opened with.
TEST(NullClock, TheInputCannotSeemAnEchoOfASineInTheHeadphones) {
  for (const std::uint32_t frames : {64u, 128u, 256u}) {
    const Recorded r = run_clock(frames, 48000, 1, int(96000 / frames));  // two seconds
    std::vector<std::vector<float>> track;
    std::uint64_t k = 0;
    for (std::size_t i = 0; i < r.inputs.size(); ++i) {
      std::vector<float> call(frames);
      for (float& x : call) x = 0.3f * float(std::sin(double(k++) * 2 * std::numbers::pi * 440 / 48000 + 0.7));
      track.push_back(std::move(call));
    }
    const std::vector<float> input = slot_levels(r.inputs);
    ASSERT_GE(input.size(), 150u) << frames;
    const auto [low, high] = std::minmax_element(input.begin(), input.end());
    EXPECT_NEAR(*low, 0.01 / std::numbers::sqrt2, 1e-5) << frames;
    EXPECT_LT(*high - *low, 1e-6) << frames << ": the level per slot moves";
    const std::optional<double> follows = loopback::similarity(slot_levels(track), input);
    EXPECT_TRUE(!follows || *follows < 0.5) << frames << ": similarity " << *follows;
  }
}

TEST(NullClock, InputFramesFollowTheInputRateWithACarry) {
  // 64 frames at 44.1 kHz are 58.8 input frames: 58 or 59 per call, never drifting.
  const Recorded r = run_clock(64, 44100, 1, 10);
  std::size_t total = 0;
  for (const auto& in : r.inputs) {
    EXPECT_TRUE(in.size() == 58 || in.size() == 59) << in.size();
    total += in.size();
  }
  EXPECT_EQ(total, 588u);  // floor(10 × 64 × 44100 / 48000)
}

TEST(NullClock, DisabledInputAndPauseSkipCallbacks) {
  const Recorded r = run_clock(48, 48000, 1, 6, [](NullClock& c, int n) {
    c.input_enabled = n >= 2;  // input off during the first periods
  });
  EXPECT_EQ(r.inputs.size(), 4u);

  // Paused: time passes, nothing is called.
  NullClock c;
  c.state = std::make_shared<NullState>();
  c.state->paused = true;
  c.frames = 48;
  int calls = 0;
  c.output = [&](std::span<float>, Latency) { ++calls; };
  c.input = [&](std::span<float>, Latency) { ++calls; };
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    c.stop = true;
  });
  null_clock_loop(c);
  stopper.join();
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(c.state->frames_played.load(), 0u);
}

TEST(NullClock, LostCyclesAreNeverMadeAndTheToneRunsOnPastThem) {
  // 48 frames are 1000 cycles a second: losing 250 of them is every fourth.
  NullClock c;
  c.state = std::make_shared<NullState>();
  c.state->lost_cycles_per_second = 250;
  c.frames = 48;
  c.input_rate = 48000;
  c.input_channels = 1;
  std::vector<float> firsts;
  c.input = [&](std::span<float> s, Latency) { firsts.push_back(s[0]); };
  int outputs = 0;
  c.output = [&](std::span<float>, Latency) {
    if (++outputs == 12) c.stop = true;
  };
  null_clock_loop(c);
  EXPECT_EQ(c.state->cycles_lost.load(), 3u) << "cycles 4, 8 and 12 of the 15 it ran";
  EXPECT_EQ(c.state->frames_played.load(), 12u * 48);
  ASSERT_EQ(firsts.size(), 12u);
  // Each call's first sample is the tone at the cycle's place in time, lost ones included.
  for (std::size_t call = 0; call < firsts.size(); ++call) {
    const std::size_t cycle = call + call / 3;
    EXPECT_NEAR(firsts[call], std::sin(double(cycle * 48) * 2 * std::numbers::pi * 750 / 48000) * 0.01, 1e-7)
        << call;
  }
}

// A clock that wakes late makes the periods it missed, so that the frames made keep real time;
// one that wakes too far behind loses them instead, and says so.
TEST(NullClock, ALateWakeUpMakesThePeriodsItMissedOrCountsThemLost) {
  using namespace std::chrono;
  constexpr std::uint32_t kFrames = 480;  // 10 ms
  const auto period = nanoseconds(10ms);
  struct Case {
    const char* what;
    std::vector<nanoseconds> late;  // how late each sleep ends, in turn (then on time)
    std::uint64_t lost;
  };
  const Case cases[] = {
      {"on time", {}, 0},
      {"one wake-up 35 ms late", {0ns, 35ms}, 0},
      {"every wake-up 4 ms late", std::vector<nanoseconds>(40, 4ms), 0},
      {"several wake-ups late in a row", {12ms, 25ms, 18ms, 30ms, 9ms}, 0},
      {"one wake-up 95 ms late", {0ns, 95ms}, 0},
      {"one wake-up 250 ms late, as after a suspend: one period made late, 24 lost", {0ns, 250ms}, 24},
  };
  for (const Case& tc : cases) {
    NullClock c;
    c.state = std::make_shared<NullState>();
    c.frames = kFrames;
    c.input_channels = 1;
    steady_clock::time_point t{};
    std::size_t sleeps = 0;
    c.now = [&] { return t; };
    c.sleep_until = [&](steady_clock::time_point until) {
      t = std::max(t, until) + (sleeps < tc.late.size() ? tc.late[sleeps] : 0ns);
      ++sleeps;
    };
    constexpr int kCalls = 60;
    int outputs = 0;
    int inputs = 0;
    c.input = [&](std::span<float>, Latency) { ++inputs; };
    steady_clock::time_point last{};
    c.output = [&](std::span<float>, Latency) {
      // No call comes before its period's time: catching up never runs ahead.
      EXPECT_GE(t - steady_clock::time_point{}, (outputs + static_cast<int>(c.state->cycles_lost.load())) * period)
          << tc.what << ", call " << outputs;
      last = t;
      if (++outputs == kCalls) c.stop = true;
    };
    null_clock_loop(c);
    EXPECT_EQ(c.state->frames_played.load(), std::uint64_t{kCalls} * kFrames) << tc.what;
    EXPECT_EQ(inputs, kCalls) << tc.what;
    EXPECT_EQ(c.state->cycles_lost.load(), tc.lost) << tc.what;
    // The last call is made in its own period: made and lost periods together span the time.
    const auto spanned = (kCalls + static_cast<std::int64_t>(tc.lost)) * period;
    EXPECT_LE(last - steady_clock::time_point{}, spanned) << tc.what;
    EXPECT_GE(last - steady_clock::time_point{}, spanned - 2 * period) << tc.what;
  }
}

TEST(NullClock, LosesNoCycleUnlessAsked) {
  const Recorded r = run_clock(48, 48000, 1, 50);
  EXPECT_EQ(r.inputs.size(), 50u);
}

TEST(NullClock, TheTestHookSetsTheLossOfBackendsMadeAfterIt) {
  lose_null_cycles_for_testing(10);
  const NullState asked;
  lose_null_cycles_for_testing(0);
  const NullState plain;
  EXPECT_EQ(asked.lost_cycles_per_second.load(), 10u);
  EXPECT_EQ(plain.lost_cycles_per_second.load(), 0u);
}

TEST(NullClock, StreamRunsAtTheBufferRate) {
  auto st = std::make_shared<NullState>();
  NullBackend b(st, testing::Lines{}.log());
  AudioRequest r;
  r.buffer = 480;
  auto o = b.open(r);
  ASSERT_TRUE(o);
  auto ins = std::make_shared<std::atomic<int>>(0);
  auto samples = std::make_shared<std::atomic<std::size_t>>(0);
  auto s = start(
      *o,
      [ins, samples](std::span<float> b, Latency) {
        ins->fetch_add(1);
        samples->store(b.size());
      },
      [](std::span<float>, Latency) {});
  ASSERT_TRUE(s);
  const auto t0 = std::chrono::steady_clock::now();
  // 100 periods a second: they come (a loaded machine may run late, and a late clock does not
  // catch up), never faster (the first period starts at once).
  (void)vt::testing::eventually([&] { return st->frames_played.load() >= 480u * 15; });
  const std::uint64_t played = st->frames_played.load();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  s->reset();
  EXPECT_LE(played, static_cast<std::uint64_t>((elapsed * 100 + 2) * 480));
  EXPECT_GE(played, 480u * 15);
  EXPECT_EQ(samples->load(), 480u);
  EXPECT_GT(ins->load(), 0);
}

TEST(NullClock, ArmedFaultsAreTakenOnce) {
  struct Case {
    const char* name;
    std::uint32_t min_frames;
    bool fail_with_input;
    bool mic_never_opened;
    bool fault;
  } cases[] = {
      {"none", 0, false, false, false},
      {"small-buffer", 128, false, false, true},
      {"input-stream", 0, true, false, true},
      {"input-fault-without-input", 0, true, true, false},
  };
  for (const auto& c : cases) {
    auto st = std::make_shared<NullState>();
    st->min_buffer_frames = c.min_frames;
    st->fail_stream_with_input = c.fail_with_input;
    NullBackend b(st, testing::Lines{}.log());
    AudioRequest r;
    r.mic_never_opened = c.mic_never_opened;
    auto o = b.open(r);
    ASSERT_TRUE(o) << c.name;
    auto s = start(*o, [](std::span<float>, Latency) {}, [](std::span<float>, Latency) {});
    ASSERT_TRUE(s) << c.name;
    const auto f = (*s)->take_fault();
    EXPECT_EQ(f.has_value(), c.fault) << c.name;
    if (f) {
      EXPECT_EQ(*f, (StreamFault{StreamFault::Kind::Stopped, "音訊串流被系統停掉了(測試故意的)"})) << c.name;
    }
    EXPECT_FALSE((*s)->take_fault()) << c.name;
  }
}

}  // namespace
}  // namespace vt::audio
