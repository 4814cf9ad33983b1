#pragma once
// The engine's shared record, owned once per engine and held by every engine thread. Its parts
// are types of their own in their subsystems' headers: the callbacks' cells (rt/cells.h: the
// room link, devices, input selection, room mix, metronome, taps) and the backing-track
// player (rt/pgm_state.h), the event hub (util/events.h), the audio supervisor's part
// (audio/audio_host_core.h), the host's part (session/host_part.h: API handle, statistics,
// account look, bases, clock, stop flag, room presence), the probe's samples
// (session/net_probe.h), the room commands' part (session/room_state.h) and the session's
// shared part (session/session.h). It sits in the session's folder, above every part it
// holds and below the snapshot, the commands and the host, which take it whole.
// A function is handed the part it uses.
//
// Which thread may call what: every field carries its own synchronisation (atomics, snapshot
// cells, try-locked blocks), so any thread, the callbacks included, may touch it without a lock
// over the whole record; the event hub alone is for ordinary threads (it locks). Constructing
// the core allocates (engine creation).
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/account/account_state.h"
#include "engine/api/api_thread.h"
#include "engine/util/app.h"
#include "engine/live/ear.h"
#include "engine/live/listen.h"
#include "engine/audio/audio_host_core.h"
#include "engine/util/channel.h"
#include "engine/dsp/clicker.h"
#include "engine/util/events.h"
#include "engine/session/host_part.h"
#include "engine/rt/live_feed.h"
#include "engine/live/push.h"
#include "engine/track/pgm.h"
#include "engine/record/record_take.h"
#include "engine/session/room_state.h"
#include "engine/session/net_probe.h"
#include "engine/session/session.h"
#include "engine/util/snapshot.h"
#include "engine/rt/cells.h"
#include "engine/rt/stats.h"
#include "engine/util/meters.h"

namespace vt::engine_core {

// The callbacks' constants and cell types, under the names the rest of the engine uses.
using cells::Clock;
using cells::InputLevel;
using cells::kAutoPan;
using cells::kHearSelf;
using cells::kHistorySlots;
using cells::kInputChannels;
using cells::kMemberMeters;
using cells::kNoSource;
using cells::kSourceIds;
using cells::MemberMeter;
using cells::OutputLevel;
using cells::room_reverb;

// The settings' room space as the core's word and back (reverb above 100 counts as 100).
inline app::SpaceSettings space_of(std::uint32_t word) {
  return {.auto_pan = (word & kAutoPan) != 0,
          .hear_self = (word & kHearSelf) != 0,
          .reverb = static_cast<std::uint8_t>(room_reverb(word))};
}
inline std::uint32_t space_word(const app::SpaceSettings& space) {
  return (space.auto_pan ? kAutoPan : 0u) | (space.hear_self ? kHearSelf : 0u) |
         (std::uint32_t(std::min<std::uint8_t>(space.reverb, 100)) << 8);
}

using room_state::OpeningRoom;

struct EngineCore {
  // First, so that it is released first: the events thread is told to end before the rest
  // of the core goes away.
  events::EventHub event_hub;
  room_link::LinkCell link_cell;

  // The callbacks' cells.
  cells::Devices devices;
  cells::Input input;
  cells::RoomMix mix;
  cells::Metronome metronome;
  pgm::PgmState pgm;  // the backing track
  cells::Taps taps;
  const cells::Cells callbacks{link_cell, devices, input, mix, metronome, pgm, taps};
  // After the taps: released first, so a running push stops while its feed cell still exists.
  push::PushState live_push{taps.live_push};
  // After the taps as well: a take running at release is finished while its cell exists.
  record::RecordState record{taps.recording};
  // Also after the taps: a running listener is stopped while its rings' cell still exists.
  listen::Listener listener{taps.listen};
  ear::EarState ear;

  // Engine host.
  audio_host::HostCore host;  // shared with the audio supervisor
  host_part::HostPart host_part;
  std::atomic<std::uint32_t> chat_nonce{0};
  meters::ReaderTable snapshot_readers;  // the snapshot's readers and the peaks each has not seen

  net_probe::Samples probe;
  room_state::RoomCommands room_commands;

  // The room session's part: presence, switch requests, tickets, clocks, mix tables.
  session::SessionShared session;
};

// The parts the state announcement and the registration read.
inline session::StateParts state_parts(EngineCore& core) {
  return {core.link_cell, core.host_part, core.session, core.mix, core.input, core.pgm};
}

// The callbacks' handle on the core's cells, keeping the core alive.
inline std::shared_ptr<const cells::Cells> callback_cells(const std::shared_ptr<EngineCore>& core) {
  return {core, &core->callbacks};
}

}  // namespace vt::engine_core
