// The daw-link round trip at 128 frames and 48 kHz: the plug-in's side publishes one block
// into ring A and signals the event; the application's link thread "daw-audio" wakes, runs
// both callbacks and writes its mix into ring B. One iteration is that whole road, from the
// signal to the mix being readable. The DAW's own period (2.67 ms) bounds what is usable.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "daw-link/daw_link.h"
#include "engine/audio/daw.h"
#include "platform/ipc/named_event.h"
#include "platform/process.h"

namespace {

using namespace vt;
using daw_link::field;

// Plays the plug-in's end of the link in the benchmark thread while start_link runs the
// application's end. Setup opens the block, marks the plug-in alive and sets the block size before
// the link starts. Each iteration then writes one block, signals, and spins until ring B's write
// index has moved on by a block. The keep-alive must be repeated throughout the run, and teardown
// stops the link before the mapping and the folder go.
constexpr std::uint32_t kFrames = 128;
constexpr std::uint32_t kRate = 48000;

[[noreturn]] void setup_failed(const char* what) {
  std::fprintf(stderr, "daw_link_bench: %s\n", what);
  std::abort();
}

void BM_DawLinkRoundTrip(benchmark::State& state) {
  // mkdtemp fills in the X characters in place, so this must be a writable array.
  char tmpl[] = "/tmp/vt-daw-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) setup_failed("no temporary folder");
  const std::filesystem::path dir = tmpl;
  const auto path = dir / "daw-link";

  auto plugin_link = daw_link::open(path);
  if (!plugin_link) setup_failed("the block cannot be opened");
  daw_link::DawLinkBlock& b = plugin_link->block();
  const auto beat = [&] {
    daw_link::keep_alive(b, daw_link::End::Plugin, plugin_link->token(), process::unix_time_ms(), kRate);
  };
  beat();
  field(b.block_frames).store(kFrames);

  audio::OpenedAudio opened;
  opened.buffer_frames = kFrames;
  opened.daw_block_frames = std::make_shared<std::atomic<std::uint32_t>>(kFrames);
  // One stereo block, 256 floats, carried from the input callback to the output callback. It has
  // no lock because the link thread runs both.
  std::vector<float> last_in(2 * kFrames);
  auto stream = daw::start_link(
      path, kRate, opened,
      [&](std::span<float> in, audio::Latency) {
        std::copy_n(in.begin(), std::min(in.size(), last_in.size()), last_in.begin());
      },
      [&](std::span<float> out, audio::Latency) {
        // Halves the input, so the 0.25 written below comes back as 0.125. The modulo keeps the
        // index in range if the output span is longer than the stored block.
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = 0.5f * last_in[i % last_in.size()];
      },
      [](std::string_view) {});
  if (!stream) setup_failed("the link thread did not start");

  const daw_link::Ring ring_a = daw_link::daw_to_app(b);
  const daw_link::Ring ring_b = daw_link::app_to_daw(b);
  std::vector<float> block(2 * kFrames, 0.25f), back(2 * kFrames);
  auto last_beat = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Read before the signal; afterwards the link thread might already have moved the index, and
    // the target would lie a block too far. From 1280 the wait ends at 1408.
    const std::uint64_t want = field(*ring_b.write_index).load() + kFrames;
    daw_link::write_frames(ring_a, block);
    field(b.blocks_written).fetch_add(1);
    plugin_link->signal();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // Spins instead of sleeping, so this thread's own wake-up does not add to the time. The
    // acquire load keeps the sample reads below from moving ahead of the index check.
    while (field(*ring_b.write_index).load(std::memory_order_acquire) < want) {
      if (std::chrono::steady_clock::now() > give_up) {
        state.SkipWithError("no mix came back within a second");
        break;
      }
    }
    // Takes out one block for each one put in, so ring B does not fill up over the run.
    daw_link::read_frames(ring_b, back);
    benchmark::DoNotOptimize(back.data());
    // The keep-alive is left out of the measured time and renewed only once more than 50 ms have
    // passed.
    state.PauseTiming();
    if (std::chrono::steady_clock::now() - last_beat > std::chrono::milliseconds(50)) {
      beat();
      last_beat = std::chrono::steady_clock::now();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
  // The callbacks hold references to last_in and the link works on the block, so the stream goes
  // first. The event name is copied before the link is replaced by an empty one, since removing
  // the event still needs it.
  stream->reset();
  const std::string event = plugin_link->event_name();
  *plugin_link = daw_link::DawLink();
  named_event::remove(event);
  std::filesystem::remove_all(dir);
}
// Wall-clock time, because much of the round trip runs on the link thread, whose work is not in
// this thread's CPU time.
BENCHMARK(BM_DawLinkRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
