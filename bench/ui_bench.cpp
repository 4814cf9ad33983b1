// The page's snapshot of a full room: building the record from the engine core and writing it
// as the events thread ("state" value) and the shell (vt_snapshot text) do. The builder is the
// only place that holds engine locks, one at a time, so its whole time bounds how long any of
// them is held; the reader table's step, the longest single hold, is measured apart with eight
// readers. Targets: everything under 200 µs, any lock under 20 µs.
//
// The core is filled with what the engine keeps today for a room of ten: the link with ten
// placed members, ten received streams in the meters and the statistics, 32 input channels,
// the channel words, the devices, the metronome, the link's 100 kept chat lines. The room view
// and its link figures belong to the room session and reach the builder as empty; the writing
// benchmarks use a record with a full room (ten members, 50 chat lines, ten streams) instead.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/clicker.h"
#include "engine/engine_core.h"
#include "engine/stats.h"
#include "engine/ui.h"

namespace {

using namespace vt;

std::shared_ptr<engine_core::EngineCore> full_core() {
  auto core = std::make_shared<engine_core::EngineCore>();
  core->engine_stats = std::make_shared<stats::EngineStats>();
  core->host.input_channels = 32;
  core->host.device_name.set("Focusrite USB");
  core->host.audio_device.set(audio_host::AudioDeviceInfo{.host = "ASIO", .input_device = "Focusrite USB",
                                                          .output_device = "Focusrite USB", .buffer_frames = 64,
                                                          .input_channels = 32, .output_channels = 8,
                                                          .driver_buffer_range = audio_device::BufferRange{32, 2048}});
  core->input_mask = 0b11;
  core->input_stereo = 1;
  core->metronome_word = clicker::to_word({.tempo = 120, .accents = 1, .on = true, .subdivision = 1, .beats = 4, .spare = 0});
  core->metronome_stamp = std::uint64_t{1} << 32;
  auto link = std::make_unique<session::RelayLink>();
  link->name = "鼓手";
  link->code = *packet::parse_room_code("AB2CDE");
  link->room_id = 12345;
  for (std::uint16_t id = 1; id <= 10; ++id) {
    link->roster.members.push_back({.id = id, .name = "成員" + std::to_string(id)});
    core->channels[id] = session::pack_channel({.level_db = -6, .mute = false, .solo = false, .pan = 20, .hicut = 0});
  }
  for (std::uint64_t seq = 1; seq <= session::kChatLinesKept; ++seq)
    link->chat.chat.lines[seq] = session::ChatEntry{"account-" + std::to_string(seq % 10), "團員", "我們從副歌再來一次,慢一點",
                                                    "2024-05-01T12:30:00.250+00:00", seq, std::uint32_t(seq)};
  core->link_cell.store(std::move(link));
  for (std::size_t i = 0; i < 10; ++i) {
    auto& p = core->engine_stats->peers[i];
    p.in_use = 1;
    p.source_id = i + 1;
    p.target = 480;
    p.queue_min = 100;
    p.queue_max = 300;
  }
  stats::step(*core->engine_stats, 1);
  return core;
}

void raise_all(engine_core::EngineCore& core) {
  for (auto& p : core.input_peaks) stats::raise_level(p, 0.5f);
  for (std::size_t i = 0; i < core.member_meters.size(); ++i) {
    core.member_meters[i].id_plus_one = static_cast<std::uint32_t>(i + 2);
    stats::raise_level(core.member_meters[i].peak, 0.25f);
  }
  stats::raise_level(core.room_meter, 0.75f);
}

// A record with a full room, as the session will fill it.
ui::UiState full_room_record() {
  ui::UiState s;
  ui::RoomView room;
  room.you = 1;
  room.capacity = 10;
  for (std::uint16_t id = 1; id <= 10; ++id) {
    room.members.push_back({.id = id, .name = "團員 " + std::to_string(id), .rtt_ms = 23.5,
                            .at = ui::Spot{.x = 3, .y = 4, .d = ui::Facing::left},
                            .account = std::string("0123456789abcdef0123456789abcdef"), .net = ui::NetKind::wifi,
                            .geo = control::Geo{.country = "TW", .region = "臺北市", .city = "大安區", .asn = 3462, .isp = "HiNet"}});
    s.quality.push_back({.id = id, .up = ui::QualityFigures{1.23, 0.5, 0.1}, .down = ui::QualityFigures{2.5, 0.0, 0.0}});
    s.report.streams.push_back({.source = id, .target_ms = 10.0, .queue_ms = std::pair(2.0, 6.0), .codec_ms = 1.33});
    s.volumes.emplace_back(id, -6.0f);
    s.channels.emplace_back(id, ui::ChannelSettings{.db = -6.0f, .pan = 0.2f});
    s.stream_levels.emplace_back(id, -12.5f);
    s.looks.emplace_back(id, "h=spiky,b=red,i=guitar");
  }
  s.room_state = std::move(room);
  for (std::uint64_t seq = 1; seq <= 50; ++seq) {
    s.chat.lines.push_back({.seq = seq, .from = 2, .name = "團員 2", .text = "我們從副歌再來一次,慢一點", .nonce = 7,
                            .account = "acc", .said_at = "2024-05-01T12:00:00Z"});
  }
  s.input_levels.assign(32, -20.0f);
  s.name = "鼓手";
  s.log_file = "/tmp/Vantrelo/Logs/Vantrelo.log";
  return s;
}

void BM_SnapshotBuildFullRoom(benchmark::State& state) {
  auto core = full_core();
  for (int r = 0; r < 3; ++r) ui::snapshot(*core, "reader " + std::to_string(r));
  for (auto _ : state) {
    raise_all(*core);
    benchmark::DoNotOptimize(ui::snapshot(*core, "events"));
  }
}
BENCHMARK(BM_SnapshotBuildFullRoom)->Unit(benchmark::kMicrosecond);

void BM_ReaderStepEightReaders(benchmark::State& state) {
  ui::ReaderTable table;
  const auto now = std::chrono::steady_clock::now();
  ui::PeakSet fresh;
  fresh.inputs.assign(32, 0.5f);
  for (std::uint16_t id = 1; id <= 10; ++id) fresh.streams.push_back({id, 0.25f});
  for (int r = 0; r < 8; ++r) ui::reader_step(table, "reader " + std::to_string(r), now, fresh);
  for (auto _ : state) benchmark::DoNotOptimize(ui::reader_step(table, "reader 0", now, fresh));
}
BENCHMARK(BM_ReaderStepEightReaders)->Unit(benchmark::kMicrosecond);

void BM_WriteFullRoomText(benchmark::State& state) {
  const ui::UiState s = full_room_record();
  for (auto _ : state) benchmark::DoNotOptimize(ui::snapshot_text(s));
}
BENCHMARK(BM_WriteFullRoomText)->Unit(benchmark::kMicrosecond);

void BM_WriteFullRoomValue(benchmark::State& state) {
  const ui::UiState s = full_room_record();
  for (auto _ : state) benchmark::DoNotOptimize(ui::state_to_value(s)->dump());
}
BENCHMARK(BM_WriteFullRoomValue)->Unit(benchmark::kMicrosecond);

// What the events thread does ten times a second: build, the value, its text. The counter is
// the processor time it takes per second at that rate (1 ms is a share of 0.1 %).
void BM_EventsPushFullRoom(benchmark::State& state) {
  auto core = full_core();
  const ui::UiState room = full_room_record();
  for (auto _ : state) {
    raise_all(*core);
    ui::UiState s = ui::snapshot(*core, "events");
    s.room_state = room.room_state;  // the room the session will add
    s.chat = room.chat;
    s.quality = room.quality;
    benchmark::DoNotOptimize(ui::state_to_value(s)->dump());
  }
  // time / (iterations / 10): the time of ten pushes.
  state.counters["cpu_per_second_at_10hz"] = benchmark::Counter(static_cast<double>(state.iterations()) / 10.0,
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EventsPushFullRoom)->Unit(benchmark::kMicrosecond);

}  // namespace
