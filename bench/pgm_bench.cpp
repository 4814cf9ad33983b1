// The backing track: preparing a 5-minute 44.1 kHz MP3 (decode, conversion to 48 kHz,
// loudness) as a fraction of the track's own duration (`of_duration`), and the output
// callback with the track playing and sent over its child link against the same room without
// it (`of_period`: the call's average time as a fraction of the 64-frame period, 1333 µs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "engine/rt/client.h"
#include "engine/rt/client_test_fixture.h"
#include "engine/track/pgm_loudness.h"

namespace {

using namespace vt;
using namespace vt::client::testing;
using Clock = std::chrono::steady_clock;

constexpr double kTrackSeconds = 300;

// The MP3 made once per run (music-like: two tones and a little noise, so the encoder works).
const std::vector<std::uint8_t>& five_minute_mp3() {
  static const std::vector<std::uint8_t> bytes = [] {
    const auto path = std::filesystem::temp_directory_path() / ("vt-pgm-bench-" + std::to_string(::getpid()) + ".mp3");
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=220:sample_rate=44100:duration=300' "
                                "-f lavfi -i 'anoisesrc=color=pink:sample_rate=44100:duration=300:amplitude=0.05' "
                                "-filter_complex amix=inputs=2 -ac 2 -c:a libmp3lame -b:a 192k '" + path.string() + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return std::vector<std::uint8_t>{};
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    return out;
  }();
  return bytes;
}

void BM_PgmPrepare(benchmark::State& state) {
  const auto& mp3 = five_minute_mp3();
  if (mp3.empty()) {
    state.SkipWithError("ffmpeg could not make the MP3");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto track = pgm::decode_file(mp3, "bench.mp3");
    if (!track) {
      state.SkipWithError(track.error().c_str());
      return;
    }
    track->gain = pgm::loudness_gain(*track);
    benchmark::DoNotOptimize(track->gain);
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(dt);
    total += dt;
  }
  state.counters["of_duration"] = total / double(state.iterations()) / kTrackSeconds;
}
BENCHMARK(BM_PgmPrepare)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Arg 0 = 1 plays a stereo track into the room mix and sends it (encode, seal, send).
void BM_OutputWithTrack(benchmark::State& state) {
  const bool playing = state.range(0) != 0;
  Room room;
  auto s = audio_host::build_states(room.params());
  auto out = std::move(s->output);
  engine_core::EngineCore& core = *room.core;
  std::vector<std::int16_t> samples(2 * 48000 * 60);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = std::int16_t(6000 * std::sin(0.002 * double(i)));
  pgm::Track track{std::move(samples), 2};
  track.gain = 0.7f;
  core.pgm.length = track.frames();
  core.pgm.track = std::move(track);
  core.pgm.child.store(child_link(room.key, 0x66));
  core.pgm.playing = playing ? 1 : 0;
  std::vector<float> device(2 * 64);
  double total = 0;
  for (auto _ : state) {
    if (core.pgm.position.load() + 64 >= core.pgm.length.load()) core.pgm.position = 0;
    core.pgm.playing = playing ? 1 : 0;
    const auto t0 = Clock::now();
    client::on_output(*out, device, std::nullopt);
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(dt);
    total += dt;
    room.advance_us(1333);
    drain(room.relay);
  }
  state.counters["of_period"] = total / double(state.iterations()) / (64.0 / 48000.0);
}
BENCHMARK(BM_OutputWithTrack)->Arg(0)->Arg(1)->ArgNames({"track"})->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
