// The page's snapshot of a full room: building the record from the engine core and writing it
// as the events thread ("state", the value form's text), the "state.get" reply (the same text) and
// the shell (vt_snapshot text) do. Targets: building and both forms under 200 µs together, any
// engine lock held under 20 µs.
//
// The room is filled the way the engine fills it: ten members, their places, looks and link
// figures reach the link through the room session's own message handler; the core holds ten
// received streams in the meters and the statistics, 32 input channels, the channel words,
// the devices and the metronome. The builder takes each lock for one copy only, so the
// source reads below, each under its lock, bound the hold times; the reader table's step is
// measured with eight readers. The link holds its 100 kept chat lines.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/json.h"
#include "engine/commands/account_commands.h"
#include "engine/dsp/clicker.h"
#include "engine/commands/command_result.h"
#include "engine/session/engine_core.h"
#include "engine/host/event_thread.h"
#include "engine/util/events.h"
#include "engine/commands/room_commands.h"
#include "engine/session/session.h"
#include "engine/rt/stats.h"
#include "engine/ui/ui.h"
#include "engine/ui/ui_sources.h"
#include "platform/threads.h"

namespace {

using namespace vt;

constexpr std::uint16_t kMembers = 10;

void fill_room(engine_core::EngineCore& core, const std::shared_ptr<session::RelayLink>& link) {
  const auto relay = [&](control::Control m) { session::handle_control(core, link, std::move(m), 0); };
  commands::set_presence(core, true, true);
  std::vector<control::RosterMember> roster;
  control::RoomSnapshot snap;
  snap.you = 1;
  snap.capacity = kMembers;
  snap.host = 1;
  snap.remaining_s = 3600;
  snap.metronome = {true, 120, 1, 4, 1, 0, std::uint16_t(1)};
  std::vector<control::PongMember> pong;
  for (std::uint16_t id = 1; id <= kMembers; ++id) {
    control::RosterMember m{.id = id, .name = "團員 " + std::to_string(id), .account = "AAAAAAAAAAAAAAAAAAAAAA",
                            .look = "h=spiky,b=red,i=guitar"};
    m.net = control::NetKind::wifi;
    m.geo = control::Geo{.country = "TW", .region = "臺北市", .city = "大安區", .asn = 3462, .isp = "HiNet"};
    if (id > 8) m.seat = control::SeatKind::audience;  // two listeners the state does not list
    roster.push_back(std::move(m));
    if (id <= 8) snap.members.push_back({id, control::Spot{std::uint8_t(id), 4, control::Facing::left}, false});
    pong.push_back({.id = id, .rtt_ms = 23.5, .up = {1000, 2, 1, 123456, 100}, .down = {990, 0, 3, 65432, 100}});
  }
  relay(control::Control{control::Roster{1, 0, 1, roster}});
  relay(control::Control{control::PgmSync{.v = 1,
                                          .pgm = control::SharedPgm{.owner = 2, .song_id = 7, .music = "伴奏",
                                                                    .source = control::PgmSource::file, .playing = true,
                                                                    .position_s = 10, .length_s = 180},
                                          .seek = std::nullopt,
                                          .ack = std::nullopt}});
  relay(control::Control{snap});
  relay(control::Control{control::AudienceSpots{0, 1, {{9, 1, 1, control::Facing::up}, {10, 2, 2, control::Facing::up}}}});
  relay(control::Control{control::Pong{0, 0, pong}});
  for (auto& p : pong) p.up.pkts += 500, p.down.pkts += 500;
  relay(control::Control{control::Pong{0, 0, pong}});
}

std::shared_ptr<engine_core::EngineCore> full_core() {
  auto core = std::make_shared<engine_core::EngineCore>();
  core->session.log = [](std::string_view) {};
  core->host_part.engine_stats = std::make_shared<stats::EngineStats>();
  core->host.input_channels = 32;
  core->host.device_name.set("Focusrite USB");
  core->host.audio_device.set(audio_host::AudioDeviceInfo{.host = "ASIO", .input_device = "Focusrite USB",
                                                          .output_device = "Focusrite USB", .buffer_frames = 64,
                                                          .input_channels = 32, .output_channels = 8,
                                                          .driver_buffer_range = audio_device::BufferRange{32, 2048}});
  core->input.input_mask = 0b11;
  core->input.input_stereo = 1;
  core->metronome.metronome_word = clicker::to_word({.tempo = 120, .accents = 1, .on = true, .subdivision = 1, .beats = 4, .spare = 0});
  core->metronome.metronome_stamp = std::uint64_t{1} << 32;
  auto link = std::make_unique<session::RelayLink>();
  link->name = "鼓手";
  link->code = *packet::parse_room_code("AB2CDE");
  link->room_id = 12345;
  for (std::uint64_t seq = 1; seq <= session::kChatLinesKept; ++seq)
    link->chat.chat.lines[seq] = session::ChatEntry{"account-" + std::to_string(seq % 10), "團員", "我們從副歌再來一次,慢一點",
                                                    "2024-05-01T12:30:00.250+00:00", seq, std::uint32_t(seq)};
  core->link_cell.store(std::move(link));
  fill_room(*core, core->link_cell.get());
  for (std::uint16_t id = 1; id <= kMembers; ++id)
    session::apply_channel_change(core->link_cell, core->mix, core->session, id, {.db = -6, .pan = 0.2f, .hicut = 0, .mute = false, .solo = false});
  for (std::size_t i = 0; i < 10; ++i) {
    auto& p = core->host_part.engine_stats->peers[i];
    p.in_use = 1;
    p.source_id = i + 1;
    p.target = 480;
    p.queue_min = 100;
    p.queue_max = 300;
  }
  stats::step(*core->host_part.engine_stats, 1);
  return core;
}

void raise_all(engine_core::EngineCore& core) {
  for (auto& p : core.input.input_peaks) stats::raise_level(p, 0.5f);
  for (std::size_t i = 0; i < core.mix.member_meters.size(); ++i) {
    core.mix.member_meters[i].id_plus_one = static_cast<std::uint32_t>(i + 2);
    stats::raise_level(core.mix.member_meters[i].peak, 0.25f);
  }
  stats::raise_level(core.mix.room_meter, 0.75f);
}

// The 50 chat lines the page shows at most.
ui::ChatView full_chat() {
  ui::ChatView chat;
  for (std::uint64_t seq = 1; seq <= 50; ++seq) {
    chat.lines.push_back({.seq = seq, .from = 2, .name = "團員 2", .text = "我們從副歌再來一次,慢一點", .nonce = 7,
                          .account = "00000000-0000-0000-0000-000000000000", .said_at = "2024-05-01T12:00:00Z"});
  }
  return chat;
}

// One read of the events reader after a buffer's peaks, with the chat lines.
ui::UiState full_room_record(engine_core::EngineCore& core, const ui::ChatView& chat) {
  raise_all(core);
  ui::UiState s = ui::snapshot(core, "events");
  s.chat = chat;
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

// The whole of one read for both forms: build, the value's text and the shell's text.
void BM_SnapshotBothFormsFullRoom(benchmark::State& state) {
  auto core = full_core();
  const ui::ChatView chat = full_chat();
  for (auto _ : state) {
    const ui::UiState s = full_room_record(*core, chat);
    benchmark::DoNotOptimize(ui::state_to_value(s)->dump());
    benchmark::DoNotOptimize(ui::snapshot_text(s));
  }
}
BENCHMARK(BM_SnapshotBothFormsFullRoom)->Unit(benchmark::kMicrosecond);

// The same with the value form's text written straight from the record, as the events thread
// writes it.
void BM_SnapshotBothFormsStraightFullRoom(benchmark::State& state) {
  auto core = full_core();
  const ui::ChatView chat = full_chat();
  for (auto _ : state) {
    const ui::UiState s = full_room_record(*core, chat);
    benchmark::DoNotOptimize(ui::state_value_text(s)->rest);
    benchmark::DoNotOptimize(ui::snapshot_text(s));
  }
}
BENCHMARK(BM_SnapshotBothFormsStraightFullRoom)->Unit(benchmark::kMicrosecond);

void BM_WriteFullRoomText(benchmark::State& state) {
  auto core = full_core();
  const ui::UiState s = full_room_record(*core, full_chat());
  for (auto _ : state) benchmark::DoNotOptimize(ui::snapshot_text(s));
}
BENCHMARK(BM_WriteFullRoomText)->Unit(benchmark::kMicrosecond);

// The value alone, before its text, as other readers of the value form build it.
void BM_BuildFullRoomValue(benchmark::State& state) {
  auto core = full_core();
  const ui::UiState s = full_room_record(*core, full_chat());
  for (auto _ : state) benchmark::DoNotOptimize(ui::state_to_value(s));
}
BENCHMARK(BM_BuildFullRoomValue)->Unit(benchmark::kMicrosecond);

void BM_WriteFullRoomValue(benchmark::State& state) {
  auto core = full_core();
  const ui::UiState s = full_room_record(*core, full_chat());
  for (auto _ : state) benchmark::DoNotOptimize(ui::state_to_value(s)->dump());
}
BENCHMARK(BM_WriteFullRoomValue)->Unit(benchmark::kMicrosecond);

// The value form's text without the value, the meters set apart as the events thread does.
using event_thread::kMeterKeys;

void BM_WriteFullRoomValueTextStraight(benchmark::State& state) {
  auto core = full_core();
  const ui::UiState s = full_room_record(*core, full_chat());
  for (auto _ : state) benchmark::DoNotOptimize(ui::state_value_text(s, kMeterKeys));
}
BENCHMARK(BM_WriteFullRoomValueTextStraight)->Unit(benchmark::kMicrosecond);

// "state.get" as the command thread answers it: the build from the core, the value form's
// text and the reply event written around it.
void BM_StateGetReplyFullRoom(benchmark::State& state) {
  auto core = full_core();
  for (auto _ : state) {
    raise_all(*core);
    auto reader = json::parse(R"({"reader":"page"})");
    auto text = commands::state_get_text(*core, std::move(*reader));
    if (!text) {
      state.SkipWithError(text.error().message.c_str());
      break;
    }
    commands::send_reply_text(*core, 7, *text);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_StateGetReplyFullRoom)->Unit(benchmark::kMicrosecond);

// ---- how long each lock of the room is held -----------------------------------------------

// One hold per iteration, timed on the steady clock, with the holding thread's count of
// involuntary switches read before and after. The stated measure is `p999_us`, the 99.9th
// percentile of the holds during which the system did not take the processor from the
// thread, and `of_target` that over the 20 µs target: it counts the time the hold's own
// work took, so that only a longer hold fails it. `preempted` is the share of holds left out,
// `longest_us` the longest of all: on a shared machine mostly the holder waiting for a
// processor, which no code prevents. (The thread's processor-time clock would leave out the
// same waits, but on this virtual machine it also counts what the host takes, and each of
// its readings is a system call that widens every timed window.) The time column is the mean
// hold; what a case prepares before it, and the release of what it returns, are not counted.
//
// `Hold(link)` is the whole hold, or `Hold(link, prepared)` after `Prepare(link)`.
template <auto Hold, auto Prepare = nullptr>
void BM_LockHold(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto core = full_core();
  const auto link = core->link_cell.get();
  std::vector<double> own;
  own.reserve(1 << 20);
  double longest = 0;
  std::uint64_t preempted = 0;
  const auto timed = [&](auto&& hold) {
    const std::optional<std::uint64_t> s0 = threads::involuntary_switches();
    const auto t0 = Clock::now();
    auto result = hold();
    const auto t1 = Clock::now();
    const std::optional<std::uint64_t> s1 = threads::involuntary_switches();
    benchmark::DoNotOptimize(result);
    const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
    state.SetIterationTime(us / 1e6);
    longest = std::max(longest, us);
    if (s0 == s1)
      own.push_back(us);
    else
      ++preempted;
  };
  for (auto _ : state) {
    if constexpr (std::is_same_v<decltype(Prepare), std::nullptr_t>) {
      timed([&] { return Hold(*link); });
    } else {
      auto prepared = Prepare(*link);
      timed([&] { return Hold(*link, prepared); });
    }
  }
  std::sort(own.begin(), own.end());
  const double p999 = own.empty() ? 0.0 : own[own.size() * 999 / 1000];
  state.counters["p999_us"] = p999;
  state.counters["of_target"] = p999 / 20.0;
  state.counters["preempted"] = double(preempted) / double(std::max<std::uint64_t>(state.iterations(), 1));
  state.counters["longest_us"] = longest;
}
#define LOCK_HOLD(...) \
  BENCHMARK_TEMPLATE(BM_LockHold, __VA_ARGS__)->UseManualTime()->Unit(benchmark::kMicrosecond)

// The builder's source reads of the link, each one copy under its lock.
LOCK_HOLD(ui::sources::room_view);
LOCK_HOLD(ui::sources::member_list);  // spots and roster together
LOCK_HOLD(ui::sources::history);
LOCK_HOLD(ui::sources::looks);

// The chat lock's hold as the chat source takes it: the kept lines' shared block and a copy
// of the waiting lines (the brief second hold that lets go of the block comes after).
session::ChatReading chat_hold(session::RelayLink& link) { return session::ChatReading(link.chat); }
LOCK_HOLD(chat_hold);

// The copy-on-write: a new line of the events feed merged while a reader holds the 100 kept
// lines, as the feed's part is applied: the copy made before the lock, installed and merged
// into under it.
struct ChatChange {
  std::unique_ptr<session::ChatReading> reader;
  std::unique_ptr<session::LinesCopy> copy;
  std::vector<session::ChatEntry> batch;
};
ChatChange chat_reader(session::RelayLink& link) {
  std::uint64_t seq = 1;
  {
    std::lock_guard hold(link.chat.lock);
    if (!link.chat.chat.lines.empty()) seq = link.chat.chat.lines.rbegin()->first + 1;
  }
  ChatChange change;
  change.reader = std::make_unique<session::ChatReading>(link.chat);
  change.copy = std::make_unique<session::LinesCopy>(link.chat);
  change.batch.push_back(session::ChatEntry{"account-" + std::to_string(seq % 10), "團員", "我們從副歌再來一次,慢一點",
                                            "2024-05-01T12:30:00.250+00:00", seq, std::uint32_t(seq)});
  return change;
}
bool chat_change(session::RelayLink& link, ChatChange& change) {
  std::lock_guard hold(link.chat.lock);
  change.copy->install(link.chat.chat);
  return session::merge_chat_lines(link.chat.chat, std::move(change.batch), true, std::nullopt);
}
LOCK_HOLD(chat_change, chat_reader);

// A hold planted to show that the measure fails for it: with VT_BENCH_PLANTED_HOLD_US=50 in
// the environment, BM_LockHold<planted> holds the chat lock for 50 µs of work.
double planted_us = 0;
bool planted_hold(session::RelayLink& link) {
  std::lock_guard hold(link.chat.lock);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double, std::micro>(planted_us);
  while (std::chrono::steady_clock::now() < until) {
  }
  return true;
}
const bool planted_registered = [] {
  const char* us = std::getenv("VT_BENCH_PLANTED_HOLD_US");
  if (us == nullptr) return false;
  planted_us = std::strtod(us, nullptr);
  benchmark::RegisterBenchmark("BM_LockHold<planted>", BM_LockHold<planted_hold>)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  return true;
}();

// The chat source whole, with the conversion of its 50 lines after the hold: not a hold, the
// time a snapshot spends on the chat.
void BM_SnapshotChatSource(benchmark::State& state) {
  auto core = full_core();
  const auto link = core->link_cell.get();
  for (auto _ : state) benchmark::DoNotOptimize(ui::sources::chat(*link, {}, nullptr, std::nullopt));
}
BENCHMARK(BM_SnapshotChatSource)->Unit(benchmark::kMicrosecond);

void BM_ReaderStepEightReaders(benchmark::State& state) {
  meters::ReaderTable table;
  const auto now = std::chrono::steady_clock::now();
  meters::PeakSet fresh;
  fresh.inputs.assign(32, 0.5f);
  for (std::uint16_t id = 1; id <= 10; ++id) fresh.streams.push_back({id, 0.25f});
  for (int r = 0; r < 8; ++r) meters::reader_step(table, "reader " + std::to_string(r), now, fresh);
  for (auto _ : state) benchmark::DoNotOptimize(meters::reader_step(table, "reader 0", now, fresh));
}
BENCHMARK(BM_ReaderStepEightReaders)->Unit(benchmark::kMicrosecond);

// What the events thread does ten times a second: build, then the value form's text with the
// meters apart. The counter is the processor time it takes per second at that rate (1 ms is a
// share of 0.1 %).
void BM_EventsPushFullRoom(benchmark::State& state) {
  auto core = full_core();
  const ui::ChatView chat = full_chat();
  for (auto _ : state) benchmark::DoNotOptimize(ui::state_value_text(full_room_record(*core, chat), kMeterKeys));
  // time / (iterations / 10): the time of ten pushes.
  state.counters["cpu_per_second_at_10hz"] = benchmark::Counter(static_cast<double>(state.iterations()) / 10.0,
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_EventsPushFullRoom)->Unit(benchmark::kMicrosecond);

// The events thread itself in a full room: its share of one processor, from the process's
// processor time over one second per iteration, less that of a second without the thread.
// Meanwhile this thread only raises the peaks the way the audio callbacks do and hands the
// session a pong with new round trips every 100 ms, so that every push carries "state" (the
// worst case; the relay's pongs come less often).
void BM_EventsThreadCpuShareFullRoom(benchmark::State& state) {
  auto core = full_core();
  const auto link = core->link_cell.get();
  std::vector<control::PongMember> pong;
  for (std::uint16_t id = 1; id <= kMembers; ++id) pong.push_back({.id = id, .rtt_ms = 20.0, .up = {}, .down = {}});
  // Processor seconds of one wall second of the room's own work.
  const auto one_second = [&] {
    const std::clock_t cpu_start = std::clock();
    const auto wall_start = std::chrono::steady_clock::now();
    for (int tick = 0; std::chrono::steady_clock::now() - wall_start < std::chrono::seconds(1); ++tick) {
      raise_all(*core);
      if (tick % 20 == 0) {
        for (auto& p : pong) *p.rtt_ms += 0.25;
        session::handle_control(*core, link, control::Control{control::Pong{0, 0, pong}}, 0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    return double(std::clock() - cpu_start) / CLOCKS_PER_SEC / wall;
  };
  const double without = one_second();
  std::atomic<std::uint64_t> states{0};
  auto subscribed = event_thread::subscribe(core, [&states](std::string_view text) {
    if (text.find(R"("type":"state")") != std::string_view::npos) states.fetch_add(1, std::memory_order_relaxed);
  });
  if (!subscribed) {
    state.SkipWithError(subscribed.error().c_str());
    return;
  }
  double with = 0;
  const auto wall_start = std::chrono::steady_clock::now();
  for (auto _ : state) with += one_second();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  events::unsubscribe(core->event_hub);
  state.counters["cpu_share_pct"] = 100.0 * (with / double(state.iterations()) - without);
  state.counters["state_pushes_per_s"] = double(states.load()) / wall;
}
BENCHMARK(BM_EventsThreadCpuShareFullRoom)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
