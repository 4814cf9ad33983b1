// Sealing and opening room datagrams at the two sizes the audio path uses (a 26-byte Opus frame,
// a 512-byte PCM frame), and the replay record's most expensive mark.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "core/wire/link.h"
#include "core/wire/packet.h"
#include "core/wire/replay.h"

namespace vt {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::array<std::uint8_t, 32> key_for(std::uint32_t n) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(n * 13 + i);
  k[0] = static_cast<std::uint8_t>(n);
  k[1] = static_cast<std::uint8_t>(n >> 8);
  k[2] = static_cast<std::uint8_t>(n >> 16);
  return k;
}

void seal_bench(benchmark::State& state, packet::AudioCodec codec, std::size_t payload_bytes) {
  link::LinkCrypto link;
  if (!link::install_key(link, 1, key_for(1))) state.SkipWithError("install failed");
  std::array<std::uint8_t, packet::kMaxAudioDatagram> out{};
  Bytes payload(payload_bytes, 0x5A);
  std::uint32_t frame = 0;
  for (auto _ : state) {
    ++frame;
    const std::size_t n = packet::seal_audio(link, frame, frame * 1000, codec, 1, payload, out);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload_bytes));
}

// Each datagram opens once (the replay record refuses a second copy), so batches of fresh
// datagrams are sealed outside the timed region under a fresh key each time.
void open_bench(benchmark::State& state, std::size_t body_bytes) {
  constexpr std::uint32_t kBatch = 4096;
  link::LinkCrypto link;
  std::vector<Bytes> batch(kBatch, Bytes(10 + body_bytes + 16));
  std::uint32_t next = kBatch;
  std::uint32_t generation = 0;
  auto refill = [&] {
    ++generation;
    const auto key = key_for(generation);
    const auto id = static_cast<std::uint16_t>(generation % 60000 + 1);
    if (!link::install_key(link, id, key)) state.SkipWithError("install failed");
    for (std::uint32_t i = 0; i < kBatch; ++i) {
      Bytes& d = batch[i];
      std::span<std::uint8_t> all(d);
      const std::uint32_t seq = i + 1;
      packet::write_header(all.first<10>(), packet::DatagramType::audio, id, seq);
      crypto::seal(key, packet::relay_nonce(seq), all.first(10), all.subspan(10, body_bytes),
                   all.last<16>());
    }
    next = 0;
  };
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      refill();
      state.ResumeTiming();
    }
    auto opened = link::open(link, batch[next++]);
    if (!opened) state.SkipWithError("refused");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body_bytes));
}

void BM_SealOpus62(benchmark::State& state) { seal_bench(state, packet::AudioCodec::opus, 26); }
void BM_OpenOpus62(benchmark::State& state) { open_bench(state, 36); }
void BM_SealPcm548(benchmark::State& state) { seal_bench(state, packet::AudioCodec::pcm16, 512); }
void BM_OpenPcm548(benchmark::State& state) { open_bench(state, 522); }

// A jump of 1087 keeps every word and shifts each by a bit count that is not a multiple of 64.
void BM_ReplayMarkWorstShift(benchmark::State& state) {
  replay::ReplayWindow window;
  for (std::uint32_t s = 0; s < 2000; s += 3) replay::mark(window, s);
  for (auto _ : state) {
    if (window.next > 0xFFFFFFFFull - 2000) window.next = 2000;
    replay::mark(window, static_cast<std::uint32_t>(window.next - 1 + 1087));
    benchmark::DoNotOptimize(window);
  }
}

BENCHMARK(BM_SealOpus62);
BENCHMARK(BM_OpenOpus62);
BENCHMARK(BM_SealPcm548);
BENCHMARK(BM_OpenPcm548);
BENCHMARK(BM_ReplayMarkWorstShift);

}  // namespace
}  // namespace vt
