// The recorder's two hot paths, each against its own time budget:
// - the output callback's recording tap at its worst case: a 4096-frame block with all 14
//   tracks, ten member streams routed, the own track, clicks and backing track into their
//   tracks and the mix, and the hand-over to the 14 rings (`of_period`: the tap's time as a
//   share of the block's 85.3 ms period);
// - one writer pass over 14 tracks (ten members, half of them stereo, and the four fixed
//   tracks) holding 20 ms of audio each, converted to 24-bit and appended to files on tmpfs
//   (`of_pass`: its time as a share of the 20 ms the writer sleeps between passes at most).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "engine/rt/record_feed_test_fixture.h"
#include "engine/record/record_writer.h"
#include "testing/temp_dir.h"

namespace vt {
namespace {

constexpr std::size_t kBlock = 4096;

std::vector<float> tone(std::size_t n, double step) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.3f * float(std::sin(step * double(i)));
  return v;
}

void BM_RecordTapWorstCase(benchmark::State& state) {
  auto take = record_feed::test_take(record_feed::kAllTracks);
  for (std::uint16_t id = 1; id <= 10; ++id) record_feed::route(*take, id, id - 1u);
  const std::vector<float> left = tone(kBlock, 0.01), right = tone(kBlock, 0.013);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < kBlock; ++i) take->own_ring.stage(left[i], right[i]);
    take->own_ring.commit();
    if (!record_feed::begin_block(*take, kBlock)) state.SkipWithError("busy");
    for (std::uint16_t id = 1; id <= 10; ++id) {
      record_feed::add_member(*take, id, std::uint8_t(1 + id % 2), left, right);
      record_feed::add_source(*take, record_feed::kMixTrack, left, right, 0.7f, 0.6f);
    }
    record_feed::add_source(*take, record_feed::kMetronomeTrack, left, left, 1.0f, 1.0f);
    record_feed::add_source(*take, record_feed::kMixTrack, left, left, 0.5f, 0.5f);
    record_feed::add_source(*take, record_feed::kPgmTrack, left, right, 1.0f, 1.0f);
    record_feed::add_source(*take, record_feed::kMixTrack, left, right, 0.8f, 0.8f);
    record_feed::end_block(*take, kBlock);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (auto& ring : take->rings->ring) ring->discard(ring->available());  // the writer's side
    benchmark::ClobberMemory();
  }
  if (take->dropped.load() != 0) state.SkipWithError("a block was dropped");
  const double period = double(kBlock) / 48000.0;
  state.counters["of_period"] = total / double(state.iterations()) / period;
}
BENCHMARK(BM_RecordTapWorstCase)->UseRealTime();

void BM_RecordWriterPass14Tracks(benchmark::State& state) {
  testing::TempDir dir("bench-writer", "/dev/shm");
  auto control = std::make_shared<record_feed::WriterControl>();
  for (std::uint8_t t = 0; t < record_feed::kMemberTracks; ++t) {
    control->pending.push_back({"member-" + std::to_string(t), t, false, 0});
    control->channels[t] = std::uint8_t(1 + t % 2);
  }
  control->pending.push_back({"me", std::uint8_t(record_feed::kMeTrack), true, 1});
  control->pending.push_back({"pgm", std::uint8_t(record_feed::kPgmTrack), true, 2});
  control->pending.push_back({"metronome", std::uint8_t(record_feed::kMetronomeTrack), true, 1});
  control->pending.push_back({"mix", std::uint8_t(record_feed::kMixTrack), true, 2});
  auto rings = std::make_shared<record_feed::TrackRings>();
  record::Writer writer({rings, dir.path, record::Limits{}, control, [](std::string_view) {}});
  (void)writer.pass();  // opens the 14 files
  if (control->files.load() != record_feed::kTracks) state.SkipWithError("the files did not open");
  const std::vector<float> pass_audio = tone(2 * 960, 0.02);
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& ring : rings->ring) {
      (void)ring->stage_frames(pass_audio);
      ring->commit();
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    if (!writer.pass()) state.SkipWithError("the writer ended");
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  writer.finish();
  state.counters["of_pass"] = total / double(state.iterations()) / 0.020;
}
BENCHMARK(BM_RecordWriterPass14Tracks)->UseRealTime();

}  // namespace
}  // namespace vt
