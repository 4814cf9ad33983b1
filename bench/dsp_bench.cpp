// Cost of the signal blocks the audio callbacks run per buffer, in ns per call. A 64-frame
// buffer at 48000 Hz lasts 1333 µs, a 256-frame one 5333 µs.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/mix/live.h"
#include "core/mix/reverb.h"
#include "engine/dsp/detect.h"
#include "engine/dsp/tone.h"

namespace {

std::vector<float> noise(std::size_t n, std::uint32_t seed, float level) {
  std::vector<float> v(n);
  for (float& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = level * (float(seed >> 8) / float(1u << 23) - 1.0f);
  }
  return v;
}

// One block of stereo frames through the room reverb, as the room mix runs it.
void BM_Reverb(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  vt::reverb::Reverb r = vt::reverb::new_stereo();
  const std::vector<float> in = noise(2 * frames, 1, 0.3f);
  std::vector<float> left(frames), right(frames);
  for (auto _ : state) {
    const float wet = vt::reverb::begin_block(r, 40);
    for (std::size_t i = 0; i < frames; ++i) {
      const vt::reverb::Frame f = vt::reverb::process(r, in[2 * i], in[2 * i + 1]);
      left[i] = in[2 * i] + wet * f.left;
      right[i] = in[2 * i + 1] + wet * f.right;
    }
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
  }
}
BENCHMARK(BM_Reverb)->Arg(64)->Arg(256);

// The engineer's ear: 8 stereo sources with faders, one delayed, reverb send, limiter; no
// level windows (the output callback's use). Arg 1 = 1 adds the live push's level windows.
void BM_LiveMix8(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  const bool with_windows = state.range(1) != 0;
  vt::live::LiveMixer m = vt::live::new_mixer();
  std::vector<vt::live::FaderValue> faders;
  for (std::uint16_t id = 1; id <= 8; ++id)
    faders.push_back({.id = id, .db = -3.0f * id, .pan = 0.2f * (id - 4), .mute = false});
  vt::live::faders_from_list(m, -1.0f, 30, faders);
  vt::live::set_delay(m, 3, 2400);
  std::vector<std::vector<float>> rows;
  std::vector<vt::live::LiveSource> sources;
  for (std::uint16_t id = 1; id <= 8; ++id) rows.push_back(noise(2 * frames, id, 0.2f));
  for (std::uint16_t id = 1; id <= 8; ++id)
    sources.push_back({.samples = rows[id - 1], .channels = 2, .id = id, .dry = id == 8});
  std::vector<float> out(2 * frames);
  vt::live::LevelWindows windows;
  for (auto _ : state) {
    vt::live::mix_block(m, sources, out, with_windows ? &windows : nullptr);
    windows.closed.clear();
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LiveMix8)->Args({64, 0})->Args({256, 0})->Args({256, 1});

// Instrument detection over one buffer of an interface with `channels` inputs.
void BM_Detect(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  const auto channels = static_cast<std::size_t>(state.range(1));
  vt::detect::Detector d;
  const std::vector<float> in = noise(frames * channels, 7, 0.01f);
  for (auto _ : state) {
    vt::detect::begin(d, 1, channels, 0);
    benchmark::DoNotOptimize(vt::detect::feed(d, in, channels));
  }
}
BENCHMARK(BM_Detect)->Args({64, 2})->Args({64, 8})->Args({64, 32})->Args({256, 32});

// One member's high-cut and pan into the room bus.
void BM_ToneMix(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  vt::tone::ToneFilter f;
  const std::vector<float> l = noise(frames, 3, 0.3f), r = noise(frames, 4, 0.3f);
  std::vector<float> ol(frames), orr(frames);
  for (auto _ : state) {
    vt::tone::mix(f, ol, orr, l, r, frames, 0.8f, -0.3f, 40);
    benchmark::DoNotOptimize(ol.data());
    benchmark::DoNotOptimize(orr.data());
  }
}
BENCHMARK(BM_ToneMix)->Arg(64)->Arg(256);

}  // namespace
