// The backing track: preparing a 5-minute 44.1 kHz MP3 (decode, conversion to 48 kHz,
// loudness) as a fraction of the track's own duration (`of_duration`), the peak memory of
// preparing 5, 20 and 60 minutes over the track's size (`peak_over_track`), and the output
// callback with the track playing and sent over its child link against the same room without
// it (`of_period`: the call's average time as a fraction of the 64-frame period, 1333 µs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/rt/client.h"
#include "engine/rt/client_test_fixture.h"
#include "engine/track/pgm_loudness.h"

namespace {

using namespace vt;
using namespace vt::client::testing;
using Clock = std::chrono::steady_clock;

constexpr double kTrackSeconds = 300;

// Five minutes of a 44.1 kHz stereo MP3 encoded with `options` (music-like: two tones and a
// little noise, so the encoder works); empty when ffmpeg could not make it.
std::vector<std::uint8_t> five_minutes_of_mp3(const std::string& options) {
  const auto path = std::filesystem::temp_directory_path() / ("vt-pgm-bench-" + std::to_string(::getpid()) + ".mp3");
  const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=220:sample_rate=44100:duration=300' "
                              "-f lavfi -i 'anoisesrc=color=pink:sample_rate=44100:duration=300:amplitude=0.05' "
                              "-filter_complex amix=inputs=2 -ac 2 -ar 44100 -c:a libmp3lame " + options + " '" +
                              path.string() + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return out;
}

// The MP3 made once per run.
const std::vector<std::uint8_t>& five_minute_mp3() {
  static const std::vector<std::uint8_t> bytes = five_minutes_of_mp3("-b:a 192k");
  return bytes;
}

// At 32 kbps, the kind of file a long rehearsal is kept in, and without an Xing header, so
// that copies of it one after the other make one longer file.
const std::vector<std::uint8_t>& five_minutes_at_32_kbps() {
  static const std::vector<std::uint8_t> bytes = five_minutes_of_mp3("-b:a 32k -write_xing 0");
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

// A figure of /proc/self/status in bytes ("VmRSS:", "VmHWM:").
std::uint64_t status_bytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  return 0;
}

// Preparing a long MP3 (decode, conversion to 48 kHz): the process's peak memory above what it
// held before, over the finished track's size (`peak_over_track`, target 1.2; `of_target` its
// ratio to that). Each run is a child process of its own, so that no earlier run's freed
// memory hides a peak.
void BM_PgmPeakMemory(benchmark::State& state) {
  const auto& five = five_minutes_at_32_kbps();
  if (five.empty()) {
    state.SkipWithError("ffmpeg could not make the MP3");
    return;
  }
  std::vector<std::uint8_t> mp3;
  for (std::int64_t i = 0; i < state.range(0) / 5; ++i) mp3.insert(mp3.end(), five.begin(), five.end());
  double peak_over_track = 0;
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const auto t0 = Clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(fds[0]);
      { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from now
      const double before = double(status_bytes("VmRSS:"));
      const auto track = pgm::decode_file(mp3, "long.mp3");
      const double figures[2] = {double(status_bytes("VmHWM:")) - before,
                                 track ? double(track->samples.size() * sizeof(std::int16_t)) : 0.0};
      (void)!::write(fds[1], figures, sizeof figures);
      ::_exit(0);
    }
    ::close(fds[1]);
    double figures[2] = {0, 0};
    const bool got = ::read(fds[0], figures, sizeof figures) == sizeof figures;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (!got || figures[1] <= 0) {
      state.SkipWithError("the track did not load");
      return;
    }
    peak_over_track = figures[0] / figures[1];
    state.counters["track_mb"] = figures[1] / 1e6;
  }
  state.counters["peak_over_track"] = peak_over_track;
  state.counters["of_target"] = peak_over_track / 1.2;
}
BENCHMARK(BM_PgmPeakMemory)->Arg(5)->Arg(20)->Arg(60)->ArgNames({"minutes"})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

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
