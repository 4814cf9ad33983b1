#pragma once
// The cells the two callbacks read and write, each a part of the engine's shared record
// (engine_core.h owns them all, once per engine): the room link, the devices, the input
// selection and own stream, the room mix, the metronome, and the taps' consumers. The backing
// track's player is pgm_state::PgmState. A function is handed the part it uses.
//
// Which thread may call what: every field carries its own synchronisation (atomics, snapshot
// cells, try-locked blocks), so any thread, the callbacks included, may touch it without a
// lock over a whole part.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/wire/packet.h"
#include "engine/dsp/clicker.h"
#include "engine/rt/live_feed.h"
#include "engine/rt/record_feed.h"
#include "engine/rt/room_link.h"
#include "engine/rt/pgm_state.h"
#include "engine/util/snapshot.h"

namespace vt::cells {

using packet::kSourceIds;
inline constexpr std::size_t kInputChannels = 32;
inline constexpr std::size_t kHistorySlots = 512;
inline constexpr std::size_t kMemberMeters = 10;
using room_link::kNoSource;

// The engine clock: microseconds since the process's clock origin. Tests drive it by hand.
struct Clock {
  std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
  const std::atomic<std::uint64_t>* manual = nullptr;  // when set, the time in µs
  // Tests of what happens as time passes within one call: a hand clock (the one `manual`
  // points at) that every reading moves on by `step_us` first.
  std::atomic<std::uint64_t>* stepping = nullptr;
  std::uint64_t step_us = 0;

  std::uint64_t now_us() const {
    if (stepping) return stepping->fetch_add(step_us, std::memory_order_acq_rel) + step_us;
    if (manual) return manual->load(std::memory_order_acquire);
    const auto d = std::chrono::steady_clock::now() - origin;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return us < 0 ? 0 : static_cast<std::uint64_t>(us);
  }
};

// A source's mixer setting as one 64-bit word: bits 0-7 level (signed dB, silent at the
// level scale's floor, core/mix/level.h), 8 mute, 9 solo, 10-17 pan (signed hundredths), 18-25
// high-cut (the tone setting). 0 is 0 dB, centre.
struct ChannelWord {
  std::int8_t level_db = 0;
  bool mute = false;
  bool solo = false;
  std::int8_t pan = 0;
  std::uint8_t hicut = 0;
};

constexpr ChannelWord unpack_channel(std::uint64_t w) {
  return {static_cast<std::int8_t>(w & 0xFF), ((w >> 8) & 1) != 0, ((w >> 9) & 1) != 0,
          static_cast<std::int8_t>((w >> 10) & 0xFF), static_cast<std::uint8_t>((w >> 18) & 0xFF)};
}
constexpr std::uint64_t pack_channel(const ChannelWord& c) {
  return std::uint64_t(std::uint8_t(c.level_db)) | (std::uint64_t(c.mute) << 8) |
         (std::uint64_t(c.solo) << 9) | (std::uint64_t(std::uint8_t(c.pan)) << 10) |
         (std::uint64_t(c.hicut) << 18);
}

// Space word bits.
inline constexpr std::uint32_t kAutoPan = 1u << 0;
inline constexpr std::uint32_t kHearSelf = 1u << 3;
inline std::uint32_t room_reverb(std::uint32_t space) { return (space >> 8) & 0xFF; }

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

struct Devices {
  std::atomic<std::uint64_t> capture_latency_us{0};
  std::atomic<std::uint64_t> playback_latency_us{0};
  std::atomic<std::uint64_t> callback_count{0};
  // first | (second + 1) << 16, 0 above for a single channel; until an open stores one: 1/2.
  std::atomic<std::uint32_t> output_choice{2u << 16};
};

// Input selection and the own stream.
struct Input {
  std::atomic<std::uint64_t> input_mask{0};
  std::atomic<std::uint8_t> input_stereo{0};
  std::atomic<std::uint32_t> detect_restarts{0};
  std::atomic<std::uint64_t> loopback_mask{0};
  std::atomic<std::uint64_t> echo_pause_mask{0};
  std::atomic<bool> echo_pause_cleared{false};
  std::array<std::atomic<std::uint32_t>, kInputChannels> input_peaks{};  // f32 bit patterns
  std::array<std::array<InputLevel, kHistorySlots>, kInputChannels> input_levels{};
  std::atomic<std::uint32_t> send_counter{0};  // own stream's counter after the last frame
};

// Room sound, and the room-mix settings by source id: ChannelWord per id, the dry set as a
// bitset.
struct RoomMix {
  std::atomic<std::uint32_t> space{0};
  std::atomic<bool> room_audio{false};
  std::atomic<float> master_db{0.0f};
  std::atomic<std::uint8_t> chime_request{0};  // 1 to 4
  std::atomic<std::uint8_t> time_warning{0};
  std::array<MemberMeter, kMemberMeters> member_meters{};
  std::atomic<std::uint32_t> room_meter{0};  // f32 bit pattern
  std::array<OutputLevel, kHistorySlots> output_levels{};
  std::array<std::atomic<std::uint64_t>, kSourceIds> channels{};
  std::array<std::atomic<std::uint64_t>, kSourceIds / 64> dry{};
};

struct Metronome {
  std::atomic<std::uint64_t> metronome_word{clicker::kDefaultWord};  // the session's clicker settings
  std::atomic<std::uint64_t> metronome_stamp{0};
  clicker::Published metronome_published;
  snapshot::SnapshotCell<room_link::ChildLink> metronome_link;
  std::atomic<std::uint32_t> metronome_counter{0};
  std::atomic<std::uint32_t> metronome_send_off{0};
  std::atomic<std::uint32_t> metronome_id{kNoSource};
  std::atomic<std::uint8_t> tap{0};
};

// The taps' consumers: the recorder, the live push, the engineer's ear and the listener.
struct Taps {
  snapshot::SharedCell<record_feed::RecordShared> recording;  // the running take
  snapshot::SnapshotCell<live_feed::PushState> live_push;
  live_feed::EarBlock ear;
  std::atomic<bool> ear_live{false};
  std::atomic<bool> ear_meter{false};
  std::atomic<bool> ear_cdn{false};  // only while ear_live
  std::atomic<bool> listener_running{false};
  std::atomic<std::uint32_t> ear_level{0};  // f32 bit pattern
  snapshot::SnapshotCell<live_feed::ListenState> listen;
};

// The cells the callbacks reach, as one handle into the engine's core (which owns them and
// builds this once); a callback's state holds it through a pointer that keeps the core alive.
struct Cells {
  room_link::LinkCell& link_cell;
  Devices& devices;
  Input& input;
  RoomMix& mix;
  Metronome& metronome;
  pgm_state::PgmState& pgm;
  Taps& taps;
};

inline bool is_dry(const RoomMix& mix, std::uint32_t id) {
  return id < kSourceIds &&
         ((mix.dry[id / 64].load(std::memory_order_relaxed) >> (id % 64)) & 1) != 0;
}

inline std::uint64_t channel_word(const RoomMix& mix, std::uint32_t id) {
  return id < kSourceIds ? mix.channels[id].load(std::memory_order_relaxed) : 0;
}

}  // namespace vt::cells
