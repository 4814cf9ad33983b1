// Several snapshot readers against writers that change every slot the builder reads (the room
// session's through its own message handler) and swap the room link, while the readers write
// both forms. Under ThreadSanitizer this checks that
// the builder touches shared state only through its locks and atomics; under any build, that
// every record comes out whole.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/json/json.h"
#include "engine/api/api.h"
#include "engine/dsp/clicker.h"
#include "engine/session/engine_core.h"
#include "engine/session/session.h"
#include "engine/rt/stats.h"
#include "engine/ui/ui.h"

namespace vt {
namespace {

// Loads one EngineCore from four writer threads while four readers take snapshots of it. The
// readers' fixed number of turns sets the length of the run: each takes kReads snapshots and then
// counts itself out of `readers_left`, and the writers loop until that count is zero. A snapshot
// is written both as JSON text and as a value, and a form that does not come out with
// ui::kUiStateKeys keys raises `bad`. The threads assert nothing themselves; the main thread looks
// at the counters once it has joined them.
constexpr int kReads = 300;

TEST(SnapshotStress, ReadersAgainstWritersOfEverySlotAndALinkSwap) {
  auto core = std::make_shared<engine_core::EngineCore>();
  // Set before the first thread starts, as are the statistics and the channel count: the writers
  // use the core at once, and the second one dereferences engine_stats without a check.
  core->session.log = [](std::string_view) {};
  core->host_part.engine_stats = std::make_shared<stats::EngineStats>();
  core->host.input_channels = 4;
  // Must equal the number of readers started below. A higher number would never reach zero and
  // would keep the writers running for good; a lower one would let them stop while a reader still
  // works.
  std::atomic<int> readers_left{4};
  std::atomic<std::uint64_t> writes{0};

  std::vector<std::thread> writers;
  // The audio callbacks' side: peaks, meters, the metronome's anchor, latencies.
  writers.emplace_back([&] {
    clicker::Clicker c;
    std::vector<float> clicks(64);
    std::uint32_t clock = 0;
    core->metronome.metronome_word = clicker::to_word({.tempo = 120, .accents = 1, .on = true, .subdivision = 1, .beats = 4, .spare = 0});
    core->metronome.metronome_stamp = std::uint64_t{1} << 32;
    while (readers_left.load() > 0) {
      for (auto& p : core->input.input_peaks) stats::raise_level(p, 0.5f);
      for (std::size_t i = 0; i < core->mix.member_meters.size(); ++i) {
        // Slot 0 gets 1, slot 1 gets 2 and so on, so no slot is left holding 0.
        core->mix.member_meters[i].id_plus_one = static_cast<std::uint32_t>(i + 1);
        stats::raise_level(core->mix.member_meters[i].peak, 0.25f);
      }
      stats::raise_level(core->mix.room_meter, 0.75f);
      stats::raise_level(core->taps.ear_level, 0.1f);
      clicker::run(c, core->metronome.metronome_published, core->metronome.metronome_word.load(), core->metronome.metronome_stamp.load(), clock, clicks);
      // Moves on by far more than the 64 values of `clicks`, so the calls do not join up. Being
      // unsigned, it wraps to the start instead of overflowing.
      clock += 1333;
      core->devices.capture_latency_us.fetch_add(1);
      writes.fetch_add(1);
    }
  });
  // The command and host side: device slots, channel words, flags, statistics.
  writers.emplace_back([&] {
    std::uint64_t i = 0;
    while (readers_left.load() > 0) {
      ++i;
      core->host.device_name.set("Box " + std::to_string(i));
      // Odd turns fill the slot and even ones empty it, so the readers meet it both ways.
      core->host.switching.set(i % 2 ? std::optional<std::string>("USB") : std::nullopt);
      core->host.device_error.set(i % 3 ? std::string() : std::string("壞了"));
      core->host.audio_device.set(audio_host::AudioDeviceInfo{.host = "JACK", .input_channels = i % 3});
      // Turns 4, 8 and 12 put in a new counter, and the turn after each takes it out again.
      core->host.daw_block_frames.set(i % 4 ? nullptr : std::make_shared<std::atomic<std::uint32_t>>(128));
      core->host_part.account_look.set("h=" + std::to_string(i));
      core->input.input_mask = i & 0xF;
      core->devices.output_choice = static_cast<std::uint32_t>(i & 3);
      core->mix.channels[i % 16] = i;
      core->mix.space = static_cast<std::uint32_t>(i);
      core->host_part.room_presence = i % 2;
      core->taps.ear_meter = i % 3 == 0;
      core->host_part.engine_stats->sent = i;
      core->host_part.engine_stats->peers[i % 10].in_use = 1;
      stats::step(*core->host_part.engine_stats, i);
      writes.fetch_add(1);
    }
  });
  // The session's side: a new link, with its own room and members, again and again.
  writers.emplace_back([&] {
    std::int64_t id = 0;
    while (readers_left.load() > 0) {
      // The link is filled in before it goes into the cell, while this thread alone can reach it;
      // that is why room_id needs no lock here but takes room_id_lock further down.
      auto link = std::make_unique<session::RelayLink>();
      link->name = "link " + std::to_string(++id);
      link->code = *packet::parse_room_code(id % 2 ? "AB2CDE" : "XY3ZW9");
      link->room_id = id;
      link->roster.members = {control::RosterMember{.id = 1}};
      core->link_cell.store(std::move(link));
      if (auto current = core->link_cell.get()) {
        current->seat = static_cast<std::uint8_t>(id % 3);
        current->muted = id % 2 != 0;
        std::lock_guard hold(current->room_id_lock);
        // The sign tells the two writes apart: link 5 is stored with 5 and then changed to -5.
        current->room_id = -id;
      }
      writes.fetch_add(1);
    }
  });

  // The room session's side: the relay's messages on whichever link is current, the lists
  // that take the audience spots and the roster together, the page's presence and moves, and
  // the session's shared slots.
  writers.emplace_back([&] {
    std::uint32_t i = 0;
    while (readers_left.load() > 0) {
      ++i;
      // Taken once a turn, so the messages below may land on a link that the writer above has
      // meanwhile replaced in the cell. With no link there, the turn still changes the session's
      // own slots.
      if (const auto current = core->link_cell.get()) {
        const auto relay = [&](control::Control m) { session::handle_control(*core, current, std::move(m), i); };
        control::RosterMember player{.id = 1, .name = "團員 " + std::to_string(i), .account = "AAAAAAAAAAAAAAAAAAAAAA",
                                     .look = "h=" + std::to_string(i % 4)};
        control::RosterMember listener{.id = 2, .name = "聽眾", .seat = control::SeatKind::audience};
        // The first field rises with every turn, so no two rosters in a row carry the same number;
        // the snapshot and the spots that follow speak of the same ids, 1 and 2.
        relay(control::Control{control::Roster{i, 0, 1, {player, listener}}});
        control::RoomSnapshot snap;
        snap.you = 2;
        snap.members = {{1, control::Spot{std::uint8_t(i), 2, control::Facing::up}, i % 2 == 0}};
        relay(control::Control{snap});
        relay(control::Control{control::AudienceSpots{0, 1, {{2, std::uint8_t(i), 3, control::Facing::left}}}});
        relay(control::Control{control::Pong{0, 0, {{.id = 1, .rtt_ms = double(i), .up = {i, 0, 0, 0, 0}, .down = {}}}}});
        if (i % 7 == 0) relay(control::Control{control::Refused{control::RefuseReason::full}});
        if (i % 11 == 0) relay(control::Control{control::Closed{control::CloseReason::time_up}});
        {
          std::lock_guard hold(current->room_id_lock);
          current->host = i % 2 == 0;
        }
        {
          std::lock_guard hold(current->pgm_lock);
          current->pgm_taken_by = "團員 " + std::to_string(i);
        }
        // Both locks above are let go by here, so this thread holds neither while the two lists
        // below are built.
        current->audience_view = i % 5 == 0;
        (void)session::push_sources(*core, *current);
        (void)session::roster_map(core->session, *current);
      }
      // The remainders by 3 and by 2 give all four pairs of these flags within six turns: turn 1
      // is in the room but not joined, 2 is both, 3 is neither and 6 is joined but not in the
      // room.
      core->session.in_room = i % 3 != 0;
      core->session.joined = i % 2 == 0;
      session::move_to(core->host_part, core->link_cell, core->session, {.d = std::uint8_t(i % 5), .x = std::uint8_t(i), .y = 1});
      session::set_blocked_accounts(core->link_cell, core->mix, core->session, {i % 2 ? "00000000-0000-0000-0000-000000000000" : "x"});
      {
        std::lock_guard hold(core->session.api_error_lock);
        core->session.last_api_error = api::ApiError{.status = 503, .code = "unreachable", .message = std::to_string(i)};
      }
      {
        std::lock_guard hold(core->session.clock_lock);
        core->session.server_offset_ms = std::int64_t(i) * 1000;
      }
      core->probe.relay_net.set(control::Net{.kind = control::NetKind(i % 5)});
      core->probe.lobby_net.set(i % 2 ? std::nullopt : std::optional(control::Net{}));
      writes.fetch_add(1);
    }
  });

  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 4; ++r) {
    // `r` is captured by value because the loop goes on changing it while the threads run.
    readers.emplace_back([&, r] {
      const std::string name = r < 2 ? "page" + std::to_string(r) : (r == 2 ? "events" : "snapshot");
      for (int i = 0; i < kReads; ++i) {
        const ui::UiState s = ui::snapshot(*core, name);
        const std::string text = ui::snapshot_text(s);
        const auto tree = vt::json::parse(text);
        // The test for a failed parse comes first, since the size is read through `tree`; text
        // that does not parse counts once.
        if (!tree || tree->members.size() != ui::kUiStateKeys) bad.fetch_add(1);
        const auto value = ui::state_to_value(s);
        if (!value || value->size() != ui::kUiStateKeys) bad.fetch_add(1);
      }
      readers_left.fetch_sub(1);
    });
  }
  for (auto& t : readers) t.join();
  for (auto& t : writers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(writes.load(), 0u);
  core->link_cell.store(nullptr);
}

}  // namespace
}  // namespace vt
