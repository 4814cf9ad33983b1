// The two real-time callbacks as a device runs them, with the network on loopback. Each
// benchmark times the callback alone (the datagrams are sent before the clock starts) and
// reports `of_period`: the call's average time as a fraction of the buffer's period at
// 48000 Hz (64 frames: 1333 µs, 256 frames: 5333 µs). Targets: 8 sources under 0.10 and 16
// sources under 0.20 of the 64-frame period; the input callback under 0.03.
// The output benchmarks also time the call's codec floor in the same loop and report
// `of_floor`, the callback's mean time over the floor's (target: 8 sources at most 1.3), both
// over the runs in which the system did not take the processor from the thread (its count of
// involuntary switches unchanged), so that a busy machine's waits for a processor, which
// neither side's code causes, do not decide it; `preempted` is the share of runs left out.
// A room has ten peer slots; the 16-source runs build sixteen so that every source is
// decoded and mixed, the cost a larger room would have.
#include <benchmark/benchmark.h>

#include <chrono>
#include <array>
#include <cmath>
#include <numbers>

#include "core/codec/opus.h"
#include "core/mix/reverb.h"
#include "engine/rt/record_feed_test_fixture.h"
#include "engine/rt/client.h"
#include "engine/rt/client_test_fixture.h"
#include "platform/threads.h"

namespace {

using namespace vt;
using namespace vt::client::testing;
using Clock = std::chrono::steady_clock;

std::vector<Bytes> opus_frames(unsigned channels) {
  auto enc = opus::new_encoder(64, channels);
  std::vector<Bytes> out;
  for (int k = 0; k < 64; ++k) {
    std::vector<float> x(64 * channels);
    for (int i = 0; i < 64; ++i)
      for (unsigned c = 0; c < channels; ++c)
        x[i * channels + c] = 0.3f * float(std::sin(2 * std::numbers::pi * (220.0 + 55 * c) * (k * 64 + i) / 48000.0));
    std::array<std::uint8_t, 64> p{};
    const int n = opus::encode(*enc, x, p);
    out.emplace_back(p.begin(), p.begin() + n);
  }
  return out;
}

// A room with every consumer of the output callback switched on.
struct Busy {
  Room room;
  std::unique_ptr<client::OutputState> out;
  std::unique_ptr<client::InputState> in;
  std::shared_ptr<control_ring::Ring> control;
  record_feed::RecordShared* recorder = nullptr;
  live_feed::PushState* pusher = nullptr;
  std::vector<Bytes> mono = opus_frames(1), stereo = opus_frames(2);
  std::uint32_t counter = 0;
  std::vector<float> sink = std::vector<float>(1 << 18);

  explicit Busy(std::size_t peers) {
    auto p = room.params();
    p.jitter.initial = 480;
    p.jitter.adaptive = true;
    p.jitter.conceal = jitter::ConcealMode::pitch;
    auto s = audio_host::build_states(p);
    out = std::move(s->output);
    in = std::move(s->input);
    control = s->control;
    if (peers > out->peers.size()) {
      auto more = audio_host::make_peer_slots(audio_host::jitter_params_at_open(p.jitter, 64),
                                              peers - out->peers.size());
      for (auto& slot : *more) out->peers.push_back(std::move(slot));
    }
    engine_core::EngineCore& core = *room.core;
    core.mix.space = 40u << 8;  // room reverb
    core.metronome.metronome_id = 200;
    core.metronome.metronome_link.store(child_link(room.key, 0x31));
    core.metronome.metronome_word = clicker::to_word({.tempo = 120, .accents = 1, .on = true, .subdivision = 2, .beats = 4});
    core.metronome.metronome_stamp = (1ull << 32) | (room.now_us & 0xFFFFFFFF);
    std::vector<std::int16_t> track(2 * 48000 * 60);
    for (std::size_t i = 0; i < track.size(); ++i) track[i] = std::int16_t(6000 * std::sin(0.002 * double(i)));
    core.pgm.track = pgm::Track{std::move(track), 2};
    core.pgm.child.store(child_link(room.key, 0x66));
    core.pgm.playing = 1;
    core.pgm.source_id = 201;
    auto rec = record_feed::test_take(record_feed::kAllTracks, 2 << 14, 2 * 8192);
    for (std::uint16_t id = 1; id <= 10; ++id) record_feed::route(*rec, id, id - 1u);
    recorder = rec.get();
    core.taps.recording.store(rec);
    auto push = std::make_unique<live_feed::PushState>(8192, 1 << 18);
    pusher = push.get();
    core.taps.live_push.store(std::move(push));
    for (std::uint16_t id = 1; id <= 16; ++id)
      core.mix.channels[id] = cells::pack_channel({.level_db = -6, .pan = std::int8_t(id * 10 - 80), .hicut = std::uint8_t(id % 3 ? 40 : 0)});
  }

  // One buffer's worth of bundles from `sources` members (mono and stereo Opus).
  void send(std::size_t sources, std::size_t frames, bool skip = false) {
    for (std::size_t k = 0; k < frames / 64; ++k) {
      ++counter;
      if (skip) continue;
      std::vector<Entry> entries;
      for (std::size_t s = 0; s < sources; ++s) {
        const bool st = s % 2 == 1;
        entries.push_back({.source = std::uint16_t(s + 1), .frame = counter, .codec = packet::AudioCodec::opus,
                           .channels = std::uint8_t(st ? 2 : 1), .payload = (st ? stereo : mono)[counter % 64]});
      }
      room.send_audio(std::uint32_t(room.now_us), entries);
    }
  }
  // What the other threads do between buffers: drain the rings and the relay's socket.
  void others() {
    for (auto& ring : recorder->rings->ring) ring->pop(sink);
    pusher->ring.pop(sink);
    while (control->front()) control->pop();
    drain(room.relay);
  }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The work an output call cannot avoid: per 64 frames one Opus decode per source (mono and
// stereo as Busy sends them), the backing track's stereo and the metronome's mono encode
// and seal; and one reverb block over the call's frames. Nothing else: no receive, mix,
// jitter buffer, taps or sends.
struct CodecFloor {
  std::vector<opus::OpusDecoder> decoders;
  opus::OpusEncoder track = std::move(*opus::new_encoder(64, 2));
  opus::OpusEncoder click = std::move(*opus::new_encoder(64, 1));
  std::unique_ptr<room_link::ChildLink> link;
  reverb::Reverb verb = reverb::new_stereo();
  std::vector<Bytes> mono = opus_frames(1), stereo = opus_frames(2);
  std::array<float, 128> pcm{};
  std::array<float, 128> track_block{}, click_block{};
  std::array<std::uint8_t, packet::kMaxAudioDatagram> datagram{};
  std::vector<float> left = std::vector<float>(4096), right = std::vector<float>(4096);
  std::uint32_t counter = 0;
  float sink = 0;

  CodecFloor(std::size_t sources, const std::array<std::uint8_t, 32>& key) : link(child_link(key, 0x77)) {
    for (std::size_t s = 0; s < sources; ++s) decoders.push_back(std::move(*opus::new_decoder(64, s % 2 == 1 ? 2 : 1)));
    for (std::size_t i = 0; i < track_block.size(); ++i) {
      track_block[i] = 0.2f * float(std::sin(0.01 * double(i)));
      click_block[i] = 0.3f * float(std::sin(0.05 * double(i)));
    }
    for (std::size_t i = 0; i < left.size(); ++i) left[i] = right[i] = 0.1f * float(std::sin(0.003 * double(i)));
  }

  // Returns the seconds the floor of one call of `frames` took.
  double run(std::size_t frames) {
    const auto t0 = Clock::now();
    for (std::size_t k = 0; k < frames / 64; ++k) {
      ++counter;
      for (std::size_t s = 0; s < decoders.size(); ++s) {
        const Bytes& p = (s % 2 == 1 ? stereo : mono)[counter % 64];
        sink += float(opus::decode(decoders[s], p, pcm));
      }
      sink += float(opus::encode_and_seal(&track, link->crypto, counter, counter, track_block, 2, datagram));
      sink += float(opus::encode_and_seal(&click, link->crypto, counter, counter,
                                          std::span<const float>(click_block).first(64), 1, datagram));
    }
    const float wet = reverb::begin_block(verb, 40);
    for (std::size_t i = 0; i < frames; ++i) {
      const reverb::Frame f = reverb::process(verb, left[i], right[i]);
      sink += f.left * wet + f.right * wet;
    }
    const double dt = seconds(Clock::now() - t0);
    benchmark::DoNotOptimize(sink);
    return dt;
  }
};

// The runs of one piece of work in which the thread kept its processor, and those it did not.
struct OwnTime {
  double seconds = 0;
  std::uint64_t runs = 0;
  std::uint64_t preempted = 0;

  // Runs `work` (which returns the seconds it took) and counts its time when it was the
  // thread's own; returns that time either way.
  template <class Work>
  double time(Work&& work) {
    const std::optional<std::uint64_t> s0 = threads::involuntary_switches();
    const double dt = work();
    if (s0 == threads::involuntary_switches()) {
      seconds += dt;
      ++runs;
    } else {
      ++preempted;
    }
    return dt;
  }
  double mean() const { return runs > 0 ? seconds / double(runs) : 0.0; }
};

void report(benchmark::State& state, double total, std::size_t frames) {
  const double period = double(frames) / 48000.0;
  state.counters["of_period"] = total / double(state.iterations()) / period;
}

void BM_Output(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  const auto sources = static_cast<std::size_t>(state.range(1));
  Busy b(sources);
  CodecFloor floor(sources, b.room.key);
  std::vector<float> device(2 * frames);
  for (int i = 0; i < 20; ++i) {  // past the pre-roll
    b.send(sources, frames);
    client::on_output(*b.out, device, std::nullopt);
    b.room.advance_us(frames * 1000000 / 48000);
    b.others();
  }
  double total = 0;
  OwnTime call, floor_call;
  for (auto _ : state) {
    b.send(sources, frames);
    const double dt = call.time([&] {
      const auto t0 = Clock::now();
      client::on_output(*b.out, device, std::nullopt);
      return seconds(Clock::now() - t0);
    });
    state.SetIterationTime(dt);
    total += dt;
    b.room.advance_us(frames * 1000000 / 48000);
    b.others();
    (void)floor_call.time([&] { return floor.run(frames); });
  }
  report(state, total, frames);
  state.counters["of_floor"] = floor_call.mean() > 0 ? call.mean() / floor_call.mean() : 0.0;
  state.counters["preempted"] =
      double(call.preempted + floor_call.preempted) / double(std::max<std::uint64_t>(2 * state.iterations(), 1));
}
BENCHMARK(BM_Output)
    ->ArgsProduct({{64, 256}, {1, 4, 8, 16}})
    ->ArgNames({"frames", "sources"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The codec floor alone, as a fraction of the period (what BM_Output's of_floor divides by).
void BM_CodecFloor(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  const auto sources = static_cast<std::size_t>(state.range(1));
  const Room room;
  CodecFloor floor(sources, room.key);
  for (int i = 0; i < 20; ++i) (void)floor.run(frames);  // warm-up; its times are not wanted
  double total = 0;
  for (auto _ : state) {
    const double dt = floor.run(frames);
    state.SetIterationTime(dt);
    total += dt;
  }
  report(state, total, frames);
}
BENCHMARK(BM_CodecFloor)
    ->ArgsProduct({{64, 256}, {1, 4, 8, 16}})
    ->ArgNames({"frames", "sources"})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The buffer in which every source runs dry at once and starts concealing (a pitch search
// per buffer): the sources stop together, and the call whose underrun count jumps is timed.
void BM_OutputConcealmentBurst(benchmark::State& state) {
  const auto sources = static_cast<std::size_t>(state.range(0));
  Busy b(sources);
  std::vector<float> device(2 * 64);
  const auto underruns = [&] {
    std::uint64_t u = 0;
    for (const auto& p : b.out->peers) u += p.left.underruns + p.right.underruns;
    return u;
  };
  const auto cycle = [&](bool skip) {
    b.send(sources, 64, skip);
    const std::uint64_t before = underruns();
    const auto t0 = Clock::now();
    client::on_output(*b.out, device, std::nullopt);
    const double dt = seconds(Clock::now() - t0);
    b.room.advance_us(1333);
    b.others();
    return std::pair{dt, underruns() - before};
  };
  for (int i = 0; i < 40; ++i) cycle(false);
  double total = 0;
  std::uint64_t bursts = 0;
  for (auto _ : state) {
    for (int i = 0; i < 30; ++i) cycle(false);
    double dt = 0;
    for (int i = 0; i < 100; ++i) {  // a few buffers until the queues run dry
      const auto [t, started] = cycle(true);
      if (started >= 2 * sources) {
        dt = t;
        ++bursts;
        break;
      }
    }
    state.SetIterationTime(dt);
    total += dt;
  }
  report(state, total, 64);
  state.counters["bursts"] = double(bursts);
}
BENCHMARK(BM_OutputConcealmentBurst)->Arg(4)->Arg(8)->ArgNames({"sources"})->UseManualTime()->Unit(benchmark::kMicrosecond);

// A flood of sealed junk (each one a failed tag check) on top of 8 sources.
void BM_OutputFlood(benchmark::State& state) {
  Busy b(8);
  std::vector<float> device(2 * 64);
  Bytes junk = relay_seal(b.room.key, b.room.key_id, 1, packet::DatagramType::audio, Bytes(400, 1));
  junk.back() ^= 1;
  for (int i = 0; i < 20; ++i) {
    b.send(8, 64);
    client::on_output(*b.out, device, std::nullopt);
    b.room.advance_us(1333);
    b.others();
  }
  double total = 0;
  for (auto _ : state) {
    for (int i = 0; i < 1000; ++i) b.room.send_raw(junk);
    b.send(8, 64);
    const auto t0 = Clock::now();
    client::on_output(*b.out, device, std::nullopt);
    const double dt = seconds(Clock::now() - t0);
    state.SetIterationTime(dt);
    total += dt;
    b.room.advance_us(1333);
    b.others();
  }
  report(state, total, 64);
  state.counters["discarded_per_call"] = double(b.room.stats->discarded) / double(state.iterations() + 20);
}
BENCHMARK(BM_OutputFlood)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

// The input callback: arg 0 = 1 sends a stereo Opus stream (combine, encode, seal, send),
// 0 runs the detection over four channels with no channel chosen.
void BM_Input(benchmark::State& state) {
  const bool sending = state.range(0) != 0;
  Room room;
  auto p = room.params();
  p.input_channels = 4;
  auto s = audio_host::build_states(p);
  client::InputState& in = *s->input;
  if (sending) {
    room.core->input.input_mask = 0b10011;
    room.core->input.input_stereo = 1;
  }
  auto push = std::make_unique<live_feed::PushState>(1 << 14, 16);
  live_feed::PushState* pusher = push.get();
  room.core->taps.live_push.store(std::move(push));
  std::vector<float> capture(4 * 64);
  std::vector<float> sink(1 << 15);
  double total = 0;
  std::uint64_t k = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < capture.size(); ++i) capture[i] = 0.002f * float((k * 7 + i * 13) % 100);
    ++k;
    const auto t0 = Clock::now();
    client::on_input(in, capture, std::nullopt);
    const double dt = seconds(Clock::now() - t0);
    state.SetIterationTime(dt);
    total += dt;
    room.advance_us(1333);
    pusher->own.ring.pop(sink);
    if (k % 64 == 0) drain(room.relay);
  }
  report(state, total, 64);
}
BENCHMARK(BM_Input)->Arg(1)->Arg(0)->ArgNames({"sending"})->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
