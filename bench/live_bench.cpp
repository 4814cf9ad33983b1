// The live push: mixing, encoding and assembling one 4 s media segment (three sources, with
// levels and timed metadata) on the thread "push", as a fraction of the 4 s it covers
// (`of_segment`); the push keeps up while this stays well below 1.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <numbers>

#include "engine/live/segmenter.h"

namespace {

using namespace vt;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSources = 3;
constexpr std::size_t kBlock = 256;                 // frames per stems block, as a device buffer
constexpr std::size_t kSegmentFrames = 192000;      // 4 s

void BM_LiveSegment(benchmark::State& state) {
  auto feed = std::make_shared<live_feed::PushState>(8192, 624000);
  auto run = std::make_shared<segmenter::Run>();
  auto [mix_tx, mix_rx] = channel::make_channel<segmenter::MixMessage>();
  auto encoder = opus::new_encoder(960, 2);
  if (!encoder) {
    state.SkipWithError(encoder.error().c_str());
    return;
  }
  segmenter::State s(std::move(*encoder), 200, 1, 0, feed, std::move(mix_rx));
  auto [tx, rx] = channel::make_channel<segmenter::LiveSegment>();
  segmenter::Queue queue{std::move(tx), run, nullptr};
  {
    std::vector<hls::RosterEntry> roster;
    for (std::uint16_t id = 1; id <= kSources; ++id) roster.push_back({.name = "player", .id = id, .pos = hls::Position{1, id}});
    std::lock_guard hold(run->roster_lock);
    run->roster = std::make_shared<const std::vector<hls::RosterEntry>>(std::move(roster));
  }
  // The receiver lives in `s` for the whole run, so the send cannot fail.
  (void)mix_tx.send(segmenter::FullMix{.master_db = -1, .reverb = 30, .faders = {{1, -3, -0.5f, false}, {2, 0, 0.5f, false}}});
  std::uint64_t written = 0;
  double total = 0;
  for (auto _ : state) {
    // The audio of one segment, written as the output callback writes it (not timed).
    for (std::size_t done = 0; done < kSegmentFrames; done += kBlock) {
      feed->ring.stage(float(kBlock), float(kSources));
      for (std::size_t k = 0; k < kSources; ++k) {
        feed->ring.stage(float(k + 1), 0);
        for (std::size_t i = 0; i < kBlock; ++i) {
          const float v = 0.3f * float(std::sin(2 * std::numbers::pi * 110.0 * double(k + 1) * double(written + i) / 48000.0));
          feed->ring.stage(v, v);
        }
      }
      feed->ring.commit();
      written += kBlock;
    }
    const auto t0 = Clock::now();
    segmenter::pass(s, queue);
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(dt);
    total += dt;
    while (auto seg = rx.recv_until(channel::Deadline::min())) {
      benchmark::DoNotOptimize(seg->bytes.data());
      run->queued.fetch_sub(1);
    }
  }
  state.counters["of_segment"] = total / double(state.iterations()) / 4.0;
}
BENCHMARK(BM_LiveSegment)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
