// The room session's control thread: one turn with a full room (its ring holding a room
// snapshot, a roster, pongs and positions, the mix and automatic panning rebuilt from them),
// and the ping writer (the state built and sealed for the relay) that runs once a second and
// after every local change.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/rt/control_ring.h"
#include "engine/session/engine_core.h"
#include "engine/session/session.h"

namespace {

using namespace vt;
using namespace std::chrono_literals;

constexpr std::uint16_t kMembers = 10;

// Ends the process instead of returning, so no figure is reported from a half-built room, and
// callers may use what they checked without another branch.
[[noreturn]] void setup_failed(const char* what) {
  std::fprintf(stderr, "session_bench: %s\n", what);
  std::abort();
}

// Plays both ends of a room: the constructor joins the core to a link and hands it the consumer
// side of `ring`, while `put` writes to the producer side as the relay's messages would arrive.
// The benchmarks call `session::turn` themselves with `loop` and `receiver`, on their own thread.
struct Room {
  std::shared_ptr<engine_core::EngineCore> core = std::make_shared<engine_core::EngineCore>();
  control_ring::ControlRing ring = control_ring::make_control_ring();
  std::optional<channel::Receiver<session::SwitchRequest>> receiver;
  session::LoopState loop;
  // Port 0 lets the system pick a free port; the constructor passes the resulting address to
  // `switch_room`.
  udp::Socket relay = *udp::Socket::bind(*udp::Address::parse("127.0.0.1", 0));
  std::uint32_t roster_v = 1;

  Room() {
    core->session.log = [](std::string_view) {};
    core->host_part.engine_stats = std::make_shared<stats::EngineStats>();
    core->mix.space = engine_core::kAutoPan;
    core->host_part.room_presence = true;
    core->session.in_room = true;
    auto code = packet::parse_room_code("ABC234");
    if (!code) setup_failed("room code");
    if (!session::switch_room(*core, *code, *relay.local_address(), "bench", std::nullopt, false)) setup_failed("switch");
    {
      // `receiver` is still empty here, so the swap takes the core's receiver out under its lock
      // and leaves the core with none.
      std::lock_guard hold(core->session.switch_lock);
      receiver.swap(core->session.switch_receiver);
    }
    crypto::Key key(std::array<std::uint8_t, 32>{7});
    if (!link::install_key(core->link_cell.get()->crypto, 5, key.bytes)) setup_failed("key");
    core->host.control_ring.set(ring.consumer);
  }

  void put(const control::Control& message) {
    std::vector<std::uint8_t> body;
    control::write_json(message, body);
    control_ring::ControlSlot* slot = ring.producer->claim();
    // The size is checked before the copy below, so a message longer than `kDataBytes` aborts the
    // run and cannot overrun the slot. A ring without a free slot ends the run too, so each fill
    // needs a turn after it to drain the ring.
    if (!slot || body.size() > control_ring::kDataBytes) setup_failed("ring");
    slot->generation = core->link_cell.get()->link_id;
    slot->length = body.size();
    std::memcpy(slot->data, body.data(), body.size());
    slot->opened = 1;
    // Comes last, once the slot's fields and bytes are complete, because publishing hands the slot
    // to the consumer.
    ring.producer->publish();
  }

  // What a full room's relay sends within one turn.
  void fill_ring() {
    // The version grows with each fill (1, 2, 3, ...), so repeated rosters are not the same
    // message.
    control::Roster roster{roster_v++, 0, 1, {}};
    control::RoomSnapshot state;
    state.you = 1;
    control::Pong pong{1000, 100, {}};
    for (std::uint16_t id = 1; id <= kMembers; ++id) {
      control::RosterMember m;
      m.id = id;
      m.name = "member" + std::to_string(id);
      m.account = std::string(22, char('A' + id));
      m.look = id % 3 ? "h=spiky,hc=green,i=g" : "i=d";
      roster.members.push_back(std::move(m));
      state.members.push_back({id, control::Spot{std::uint8_t(id), 3, control::Facing::down}, false});
      pong.members.push_back({id, 12.5, {}, {}});
    }
    put(control::Control{std::move(roster)});
    put(control::Control{std::move(state)});
    put(control::Control{pong});
    // Follows the snapshot, which puts member 3 at (3, 3), so every fill ends with a real move to
    // (9, 9).
    put(control::Control{control::Moved{3, {9, 9, control::Facing::left}}});
  }
};

void BM_ControlTurnFullRoom(benchmark::State& st) {
  Room room;
  session::turn(*room.core, room.loop, *room.receiver, 0ms);  // adopts the ring
  for (auto _ : st) {
    // Building and serializing the four messages stays outside the measured time; only the turn
    // that takes them in counts.
    st.PauseTiming();
    room.fill_ring();
    st.ResumeTiming();
    session::turn(*room.core, room.loop, *room.receiver, 0ms);
  }
  room.core->host_part.stopping = true;
}
BENCHMARK(BM_ControlTurnFullRoom)->Unit(benchmark::kMicrosecond);

void BM_PingWriter(benchmark::State& st) {
  Room room;
  room.fill_ring();
  session::turn(*room.core, room.loop, *room.receiver, 0ms);
  // The first turn adopts the ring; this second one gives the queued messages their turn before
  // timing starts.
  session::turn(*room.core, room.loop, *room.receiver, 0ms);
  room.core->host_part.account_look.set("h=spiky,hc=green,i=bass");
  const auto link = room.core->link_cell.get();
  for (auto _ : st) {
    const control::Control state = session::build_state(engine_core::state_parts(*room.core), true);
    session::send_control(*link, state);
  }
}
BENCHMARK(BM_PingWriter)->Unit(benchmark::kMicrosecond);

}  // namespace
