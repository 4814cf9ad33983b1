// Control messages: reading and writing the largest room state the control ring passes on
// (1226 bytes) and a ping with every field set. Both run once per received or sent message
// on the control thread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/control/control.h"

namespace {

using namespace vt::control;

// Builds two extreme control messages and times their conversion to and from JSON. Each benchmark
// builds its message and any checked body before its loop, so only the parse or the write is
// timed. json_of serves as the measuring tool for building the state and as the source of the
// bodies that are read. A body of the wrong size, or one that does not read back equal, aborts the
// program instead of giving a figure for other work.
constexpr std::size_t kMaxBody = 1226;

std::vector<std::uint8_t> json_of(const Control& c) {
  std::vector<std::uint8_t> out;
  write_json(c, out);
  return out;
}

[[noreturn]] void setup_failed(const char* what) {
  std::fprintf(stderr, "control_bench: %s\n", what);
  std::abort();
}

// Every key of the snapshot set, members filling the rest, the track name padding it to the
// exact size.
Control largest_state() {
  // Numeric fields mostly take the largest value of their width, since in JSON text the cost
  // follows the digit count: 65535 takes five characters, 4294967295 ten.
  RoomSnapshot s;
  s.pgm = SharedPgm{65535, 4294967295u, "", PgmSource::youtube, true, 1234.5678, 3599.125};
  s.pgm_seek = PgmSeek{4294967295u, 4294967295u, 61.25, true};
  s.pgm_seek_ack = 4294967295u;
  s.you = 65535;
  s.host = 65535;
  s.capacity = 255;
  s.remaining_s = 4294967295u;
  s.metronome = MetronomeState{true, 123.456, 2, 12, 65535, 255, 65535};
  s.beat_one_ago_ms = 4294967295u;
  s.roster = 4294967295u;
  s.hidden = true;
  s.live = Live{"live-0123456789abcdef", true, 65535};
  s.mixer = 65535;
  s.foh = 65535;
  s.mix = Segment{4294967295u, 4294967295u};
  const Presence p{65535, Spot{255, 255, Facing::right}, true};
  // Measures the whole body after each added member, because separators count too, and takes back
  // the one that went over the limit.
  for (;;) {
    s.members.push_back(p);
    if (json_of(Control{s}).size() > kMaxBody) {
      s.members.pop_back();
      break;
    }
  }
  // Each 'm' is one byte in JSON and needs no escape, so a body of 1200 bytes gets 26 of them and
  // ends at 1226. The subtraction is unsigned and relies on the state without members fitting the
  // limit.
  s.pgm->music.append(kMaxBody - json_of(Control{s}).size(), 'm');
  Control c{s};
  if (json_of(c).size() != kMaxBody) setup_failed("state body is not 1226 bytes");
  return c;
}

Control full_ping() {
  Ping p;
  p.rtt_ms = 23.456789;
  p.instrument = "Electric bass 電貝斯";
  p.pgm = Pgm{PgmTrack::music, 65535};
  p.metronome = true;
  p.at = Spot{255, 255, Facing::left};
  p.echo = true;
  p.link = link_totals(123456789, 1234, 567, 98765432101ull, 123456);
  p.roster_seen = 4294967295u;
  p.t = 4294967295u;
  p.muted = true;
  p.echo_paused = true;
  p.net = Net{NetKind::wifi, Wifi{-61, -95, "5", 149, 866.7f}};
  p.geo = Geo{"Taiwan", "Taipei City", "Taipei", 3462, "Chunghwa Telecom"};
  p.cb = CallbackSizes{256, 512};
  // Ten entries with distinct ids, 65535 down to 65526, all five digits long.
  for (std::uint16_t i = 0; i < 10; ++i) {
    p.jb.push_back(JbEntry{static_cast<std::uint16_t>(65535 - i), 65535, 4294967295u, 4294967295u});
  }
  return Control{p};
}

void read_bench(benchmark::State& state, const Control& c) {
  const std::vector<std::uint8_t> body = json_of(c);
  // Checked once before timing, so that the loop cannot end up measuring an early parse failure.
  const auto check = read_json(body);
  if (!check || !(*check == c)) setup_failed("body does not read back");
  for (auto _ : state) {
    auto m = read_json(body);
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void write_bench(benchmark::State& state, const Control& c) {
  std::vector<std::uint8_t> out;
  // clear() keeps the capacity, so a 1226-byte body never makes the buffer grow inside the loop.
  out.reserve(2048);
  for (auto _ : state) {
    out.clear();
    write_json(c, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}

void BM_ControlReadLargestState(benchmark::State& state) { read_bench(state, largest_state()); }
void BM_ControlWriteLargestState(benchmark::State& state) { write_bench(state, largest_state()); }
void BM_ControlReadFullPing(benchmark::State& state) { read_bench(state, full_ping()); }
void BM_ControlWriteFullPing(benchmark::State& state) { write_bench(state, full_ping()); }

BENCHMARK(BM_ControlReadLargestState);
BENCHMARK(BM_ControlWriteLargestState);
BENCHMARK(BM_ControlReadFullPing);
BENCHMARK(BM_ControlWriteFullPing);

}  // namespace
