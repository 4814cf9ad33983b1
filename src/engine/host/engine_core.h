#pragma once
// The engine's shared record, owned once per engine and held by every engine thread: the room
// link cell, the device and input-selection fields, the room-mix and metronome settings, the
// backing-track player, the taps' consumers, the meters and level histories the callbacks
// publish, the event hub, the host's part (audio supervisor core, API handle, statistics,
// account look, bases), the room opening slot and the session's shared part.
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

#include "engine/api/api_thread.h"
#include "engine/host/app.h"
#include "engine/audio/audio_host_core.h"
#include "engine/util/channel.h"
#include "engine/dsp/clicker.h"
#include "engine/host/events.h"
#include "engine/live/live_feed.h"
#include "engine/track/pgm.h"
#include "engine/record/record.h"
#include "engine/session/session.h"
#include "engine/util/snapshot.h"
#include "engine/rt/stats.h"
#include "engine/ui/ui_meters.h"

namespace vt::engine_core {

inline constexpr std::size_t kSourceIds = 65536;
inline constexpr std::size_t kInputChannels = 32;
inline constexpr std::size_t kHistorySlots = 512;
inline constexpr std::size_t kMemberMeters = 10;
inline constexpr std::uint32_t kNoSource = 0xFFFFFFFF;

// The engine clock: microseconds since the process's clock origin. Tests drive it by hand.
struct Clock {
  std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
  const std::atomic<std::uint64_t>* manual = nullptr;  // when set, the time in µs

  std::uint64_t now_us() const {
    if (manual) return manual->load(std::memory_order_acquire);
    const auto d = std::chrono::steady_clock::now() - origin;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us < 0 ? 0 : static_cast<std::uint64_t>(us);
  }
};

// Space word bits.
inline constexpr std::uint32_t kAutoPan = 1u << 0;
inline constexpr std::uint32_t kHearSelf = 1u << 3;
inline std::uint32_t room_reverb(std::uint32_t space) { return (space >> 8) & 0xFF; }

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

struct MemberMeter {
  std::atomic<std::uint32_t> id_plus_one{0};  // 0 = empty
  std::atomic<std::uint32_t> peak{0};         // f32 bit pattern
};

struct OutputLevel {  // slot = tick mod 512, a tick being 10 ms
  std::atomic<std::uint32_t> level{0};  // f32 RMS bit pattern
  std::atomic<std::uint64_t> tick{0};
};

struct InputLevel {  // slot = 10 ms slot number mod 512
  std::atomic<std::uint64_t> slot{0};
  std::atomic<std::uint32_t> level{0};  // f32 RMS bit pattern
};

// A room being opened while the server starts it: its code and when the wait began (engine
// clock, µs).
struct OpeningRoom {
  std::string code;
  std::uint64_t started_us = 0;
};

struct EngineCore {
  // First, so that it is released first: the events thread is told to end before the rest
  // of the core goes away.
  events::EventHub event_hub;
  snapshot::SharedCell<session::RelayLink> link_cell;

  // Devices.
  std::atomic<std::uint64_t> capture_latency_us{0};
  std::atomic<std::uint64_t> playback_latency_us{0};
  std::atomic<std::uint64_t> callback_count{0};
  // first | (second + 1) << 16, 0 above for a single channel; until an open stores one: 1/2.
  std::atomic<std::uint32_t> output_choice{2u << 16};

  // Input selection and the own stream.
  std::atomic<std::uint64_t> input_mask{0};
  std::atomic<std::uint8_t> input_stereo{0};
  std::atomic<std::uint32_t> detect_restarts{0};
  std::atomic<std::uint64_t> loopback_mask{0};
  std::atomic<std::uint64_t> echo_pause_mask{0};
  std::atomic<bool> echo_pause_cleared{false};
  std::array<std::atomic<std::uint32_t>, kInputChannels> input_peaks{};  // f32 bit patterns
  std::array<std::array<InputLevel, kHistorySlots>, kInputChannels> input_levels{};
  std::atomic<std::uint32_t> send_counter{0};  // own stream's counter after the last frame

  // Room sound.
  std::atomic<std::uint32_t> space{0};
  std::atomic<bool> room_audio{false};
  std::atomic<float> master_db{0.0f};
  std::atomic<std::uint8_t> chime_request{0};  // 1 to 4
  std::atomic<std::uint8_t> time_warning{0};
  std::array<MemberMeter, kMemberMeters> member_meters{};
  std::atomic<std::uint32_t> room_meter{0};  // f32 bit pattern
  std::array<OutputLevel, kHistorySlots> output_levels{};

  // Room-mix settings by source id: ChannelWord per id, the dry set as a bitset.
  std::array<std::atomic<std::uint64_t>, kSourceIds> channels{};
  std::array<std::atomic<std::uint64_t>, kSourceIds / 64> dry{};

  // Metronome.
  std::atomic<std::uint64_t> metronome_word{0x2EE0000122ull};  // the session's clicker settings
  std::atomic<std::uint64_t> metronome_stamp{0};
  clicker::Published metronome_published;
  snapshot::SnapshotCell<session::ChildLink> metronome_link;
  std::atomic<std::uint32_t> metronome_counter{0};
  std::atomic<std::uint32_t> metronome_send_off{0};
  std::atomic<std::uint32_t> metronome_id{kNoSource};
  std::atomic<std::uint8_t> tap{0};

  // Backing track.
  pgm::PgmState pgm;

  // Taps' consumers.
  snapshot::SnapshotCell<record::RecordState> record_state;
  snapshot::SnapshotCell<live_feed::PushState> live_push;
  live_feed::EarBlock ear;
  std::atomic<bool> ear_live{false};
  std::atomic<bool> ear_meter{false};
  std::atomic<bool> ear_cdn{false};  // only while ear_live
  std::atomic<bool> listener_running{false};
  std::atomic<std::uint32_t> ear_level{0};  // f32 bit pattern
  snapshot::SnapshotCell<live_feed::ListenState> listen;

  // Engine host.
  audio_host::HostCore host;                 // shared with the audio supervisor
  std::atomic<bool> stopping{false};
  std::atomic<bool> room_presence{false};    // the page shows us in a room or joined
  std::shared_ptr<api_thread::ApiHandle> api_handle;
  std::shared_ptr<stats::EngineStats> engine_stats;
  audio_host::Locked<bool> null_audio;
  audio_host::Locked<std::optional<std::string>> account_look;
  audio_host::Locked<std::optional<std::string>> account_character;
  audio_host::Locked<std::string> listen_base;
  audio_host::Locked<std::string> api_base;
  std::optional<std::filesystem::path> live_dir;  // set at creation only
  std::atomic<std::uint32_t> chat_nonce{0};
  Clock clock;
  ui::ReaderTable snapshot_readers;  // the snapshot's readers and the peaks each has not seen

  // The network probe's samples: the adapter toward the relay while the page shows us in a
  // room, and the adapter toward the internet (kept while in a room). Written whole.
  audio_host::Locked<std::optional<control::Net>> relay_net;
  audio_host::Locked<std::optional<control::Net>> lobby_net;

  // The room commands: "room.join" and "room.open" set `joining` while they work, so the page's
  // presence reports meanwhile are dropped; the room being opened while the server starts it
  // and whether an opening is working at all (opening lock), and the cancel asked for it; how
  // long a command thread waits for one API call (tests shorten it).
  std::atomic<bool> joining{false};
  std::atomic<bool> cancel_open{false};
  mutable std::mutex opening_lock;
  std::optional<OpeningRoom> opening;
  bool open_under_way = false;  // opening lock: a "room.open" is working
  std::chrono::milliseconds api_wait{30000};

  // The room session's part: presence, switch requests, tickets, clocks, mix tables.
  session::SessionShared session;
};

inline bool is_dry(const EngineCore& core, std::uint32_t id) {
  return id < kSourceIds &&
         ((core.dry[id / 64].load(std::memory_order_relaxed) >> (id % 64)) & 1) != 0;
}

inline std::uint64_t channel_word(const EngineCore& core, std::uint32_t id) {
  return id < kSourceIds ? core.channels[id].load(std::memory_order_relaxed) : 0;
}

}  // namespace vt::engine_core
