// The room session under concurrent use: the control thread applying a stream of room
// snapshots, rosters and positions from its ring while command-like threads move, chat, mix,
// block, announce, switch rooms and read the positions map. Run under ThreadSanitizer it
// checks the locking; under any build a lock-order inversion (the roster and the audience
// spots are taken in one order by the positions map and the live push's list) hangs it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/rt/control_ring.h"
#include "engine/session/engine_core.h"
#include "engine/commands/room_commands.h"
#include "engine/session/session.h"
#include "testing/stress/stress_room.h"
#include "testing/eventually.h"

namespace vt::session {
namespace {

using namespace std::chrono_literals;

control::Control roster_message(std::uint32_t v) {
  control::Roster r{v, 0, 1, {}};
  for (std::uint16_t id = 1; id <= 12; ++id) {
    control::RosterMember m;
    m.id = id;
    m.name = "m" + std::to_string(id);
    m.look = id % 2 ? "i=g" : "i=k";
    m.seat = id > 8 ? control::SeatKind::audience : control::SeatKind::player;
    m.account = std::string(22, char('A' + id));
    r.members.push_back(std::move(m));
  }
  return control::Control{std::move(r)};
}

control::Control state_message(std::uint8_t x) {
  control::RoomSnapshot s;
  s.you = 1;
  for (std::uint16_t id = 1; id <= 8; ++id) s.members.push_back({id, control::Spot{x, std::uint8_t(id), control::Facing::left}, false});
  return control::Control{std::move(s)};
}

// The output callback's side of the ring: one JSON record for the current link.
bool put(engine_core::EngineCore& core, control_ring::Ring& ring, const control::Control& message) {
  std::vector<std::uint8_t> body;
  control::write_json(message, body);
  const auto link = core.link_cell.load();
  control_ring::ControlSlot* slot = ring.claim();
  if (!slot || !link || body.size() > control_ring::kDataBytes) return false;
  slot->generation = link->link_id;
  slot->length = body.size();
  std::memcpy(slot->data, body.data(), body.size());
  std::memset(slot->data + body.size(), 0, control_ring::kDataBytes - body.size());
  slot->opened = 1;
  ring.publish();
  return true;
}

TEST(SessionStress, ConcurrentCommandsAgainstTheControlThread) {
  StressRoom room;
  room.core->mix.space = engine_core::kAutoPan;
  enter_stress_room(room);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::shared_ptr<engine_core::EngineCore>& core = room.core;

  auto ring = control_ring::make_control_ring();
  core->host.control_ring.set(ring.consumer);
  auto threads = start_control_threads(core);
  ASSERT_TRUE(threads) << threads.error().text;

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> maps{0}, switches{0};
  std::vector<std::thread> workers;
  // The output callback's and the chat's workers keep their own pace; each of the others takes
  // one turn per turn of theirs. A worker that took its locks again at once, turn after turn,
  // kept the others (and the control thread) from them for minutes on two busy cores, and the
  // test then waited on starvation rather than contention.
  std::atomic<std::uint64_t> paced{0};
  // Each turn of the paced worker wakes the ones waiting for it, and so does the test's end,
  // which sets `done` before it counts a turn: a worker that saw that turn also sees the end.
  const auto next_turn = [&](std::uint64_t seen) {
    if (!done) paced.wait(seen);
  };
  // The output callback: snapshots, rosters, positions.
  workers.emplace_back([&] {
    std::uint32_t v = 1;
    for (std::uint8_t x = 0; !done; ++x) {
      put(*core, *ring.producer, roster_message(v++));
      put(*core, *ring.producer, state_message(x));
      control::AudienceSpots spots{0, 1, {{9, x, 1, control::Facing::up}, {10, 2, x, control::Facing::down}}};
      put(*core, *ring.producer, control::Control{spots});
      put(*core, *ring.producer, control::Control{control::Moved{11, {x, x, control::Facing::right}}});
      ++paced;
      paced.notify_all();
      std::this_thread::sleep_for(1ms);
    }
  });
  // Stage and room actions, and the positions map.
  workers.emplace_back([&] {
    for (std::uint8_t i = 0; !done; ++i) {
      const std::uint64_t seen = paced.load();
      move_to(core->host_part, core->link_cell, core->session, {std::uint8_t(i % 4), i, i});
      (void)solo(core->host_part, core->link_cell, control::SoloAction::join, std::nullopt);
      (void)emote(core->host_part, core->link_cell, core->session, control::EmoteKind::clap);
      if (const auto link = core->link_cell.get()) maps += roster_map(core->session, *link).empty() ? 0 : 1;
      next_turn(seen);
    }
  });
  // The mixer and the block list.
  workers.emplace_back([&] {
    for (std::uint16_t i = 0; !done; ++i) {
      const std::uint64_t seen = paced.load();
      apply_channel_change(core->link_cell, core->mix, core->session, std::uint16_t(1 + i % 12), {float(i % 20) - 10, 0.1f, 20, i % 3 == 0, false});
      set_blocked_accounts(core->link_cell, core->mix, core->session, {i % 2 ? std::string(22, 'C') : std::string()});
      recompute_mix(core->link_cell, core->mix, core->session);
      next_turn(seen);
    }
  });
  // Chat, announcements, presence and room switches.
  workers.emplace_back([&] {
    for (int i = 0; !done; ++i) {
      (void)say(core->host_part, core->session, core->link_cell, core->chat_nonce, "line " + std::to_string(i));
      (void)say_again(core->host_part, core->session, core->link_cell, std::uint32_t(i));
      announce_state(engine_core::state_parts(*core));
      if (i % 50 == 0) {
        if (room.switch_link()) ++switches;
      }
      if (i % 97 == 0) {
        commands::set_presence(*core, false, false);
        commands::set_presence(*core, true, true);
      }
      ++paced;
      std::this_thread::sleep_for(200us);
    }
  });
  // The UI snapshot's readers.
  workers.emplace_back([&] {
    while (!done) {
      const std::uint64_t seen = paced.load();
      if (const auto link = core->link_cell.get()) {
        (void)roster_line(*link);
        (void)push_sources(*core, *link);
        std::lock_guard hold(link->chat.lock);
        (void)link->chat.chat.pending.size();
      }
      next_turn(seen);
    }
  });

  // At least two seconds of contention, longer on a slow machine until every worker has
  // done its work at least once.
  std::this_thread::sleep_for(2s);
  const bool all_ran = vt::testing::eventually([&] { return maps.load() > 0 && switches.load() > 0; });
  done = true;
  ++paced;  // a worker waiting for a turn sees the end
  paced.notify_all();
  for (std::thread& t : workers) t.join();
  core->host_part.stopping = true;
  threads->control.thread.join();
  threads->net_probe.thread.join();
  EXPECT_TRUE(all_ran) << "maps " << maps.load() << ", switches " << switches.load();
  // The link that is current at the end saw the control thread apply its messages.
  const auto link = core->link_cell.get();
  ASSERT_TRUE(link);
  EXPECT_GE(link->link_id, 3u);
}

}  // namespace
}  // namespace vt::session
