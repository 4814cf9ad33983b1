// The jitter buffer's share of the output callback: one receive-and-play cycle of a 64-sample
// stream, and the read in which a source starts concealing (the pitch search, the most
// expensive single step of a buffer). Times are per call, in nanoseconds.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "core/mix/conceal.h"
#include "core/mix/jitter.h"

namespace {

using vt::jitter::JitterBuffer;
using vt::jitter::JitterParams;

JitterParams params(vt::conceal::ConcealMode mode) {
  return {.frame_samples = 64, .margin = 64, .initial = 480, .quantile = 0.999, .max = 1200,
          .max_rate_dev = 0.0005, .conceal = mode, .adaptive = true};
}

// A voiced-like frame: a 110 Hz tone with a few harmonics, so the pitch search runs through.
std::vector<float> voiced(std::size_t start, std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(start + i) / 48000.0;
    double v = 0;
    for (int h = 1; h <= 4; ++h) v += std::sin(2 * std::numbers::pi * 110.0 * h * t) / (2.0 * h);
    out[i] = static_cast<float>(v);
  }
  return out;
}

// What the Opus path does per packet and per buffer: frame bookkeeping, arrival, write, read;
// with arg 1 the playout runs 0.05 % fast and slow by turns, as the rate control has it while
// the depth is off its target (by turns, so that the depth stays).
void BM_JitterCycle64(benchmark::State& state) {
  const bool off_rate = state.range(0) != 0;
  JitterBuffer b(params(vt::conceal::ConcealMode::pitch));
  const std::vector<float> frame = voiced(0, 64);
  std::vector<float> out(64);
  std::uint32_t counter = 0;
  std::uint64_t now = 1000000;
  for (int i = 0; i < 12; ++i) {  // past the pre-roll
    const auto step = vt::jitter::track_frame(b, counter++);
    vt::jitter::on_arrival(b, step.frame_index, now);
    vt::jitter::push_float(b, step.gap, frame);
  }
  for (auto _ : state) {
    const auto step = vt::jitter::track_frame(b, counter++);
    vt::jitter::on_arrival(b, step.frame_index, now);
    vt::jitter::push_float(b, step.gap, frame);
    if (off_rate) b.rate = counter % 2 ? 1.0005 : 0.9995;
    vt::jitter::read(b, out);
    now += 1333 + (counter % 3 == 0 ? 1 : 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["concealed"] = static_cast<double>(b.concealed);
}
BENCHMARK(BM_JitterCycle64)->Arg(0)->Arg(1)->ArgName("off_rate")->Unit(benchmark::kNanosecond);

// The concealer's start alone, per mode.
void BM_ConcealBegin(benchmark::State& state) {
  const auto mode = static_cast<vt::conceal::ConcealMode>(state.range(0));
  vt::conceal::Concealer c = vt::conceal::make(mode);
  const std::vector<float> history = voiced(0, vt::conceal::kHistorySamples);
  for (auto _ : state) {
    vt::conceal::begin(c, history, 0);
    benchmark::DoNotOptimize(vt::conceal::next(c));
  }
  state.SetLabel(std::string(vt::conceal::mode_word(mode)));
}
BENCHMARK(BM_ConcealBegin)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kNanosecond);

// A whole 64-sample read in which the stream runs dry and concealment starts: the worst
// single call a source costs. The setup between calls is not timed.
void BM_ReadStartingConcealment(benchmark::State& state) {
  const auto mode = static_cast<vt::conceal::ConcealMode>(state.range(0));
  JitterParams p = params(mode);
  p.adaptive = false;
  p.initial = 64;
  JitterBuffer b(p);
  std::vector<float> out(64);
  std::size_t position = 0;
  std::uint64_t starts = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vt::jitter::reset(b);
    vt::jitter::push_float(b, false, voiced(position, 64));
    position += 64;
    for (int i = 0; i < 64; ++i) {  // a full history of signal, one frame queued after it
      vt::jitter::push_float(b, false, voiced(position, 64));
      position += 64;
      vt::jitter::read(b, out);
    }
    state.ResumeTiming();  // this read takes the last frame and runs dry at its end
    vt::jitter::read(b, out);
    benchmark::DoNotOptimize(out.data());
    starts += b.underruns;
  }
  state.counters["starts_per_call"] =
      static_cast<double>(starts) / static_cast<double>(state.iterations());
  state.SetLabel(std::string(vt::conceal::mode_word(mode)));
}
BENCHMARK(BM_ReadStartingConcealment)->Arg(1)->Arg(2)->Unit(benchmark::kNanosecond);

}  // namespace
