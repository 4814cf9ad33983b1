#pragma once
// The room link and the room-mix settings as the room session hands them to the audio
// callbacks.
// Stand-in: only what the real-time callbacks read; the session's own parts of the link (the
// member list, the room id, the leave and switch state) and the session itself are completed
// with the room-session work.
//
// Which thread may call what: the callbacks load a RelayLink through the core's link cell
// and read its atomics and its socket (receive: the output callback only; send: both).
// Everything else is set up by the session on its thread before the link is published.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/link.h"
#include "core/packet.h"
#include "platform/udp.h"

namespace vt::engine_core {
struct EngineCore;
}

namespace vt::session {

// A child connection of the room link (the metronome's stream, the backing track's): its
// own socket and keys.
struct ChildLink {
  udp::Socket socket;
  link::LinkCrypto crypto;
};

// A member of the room as the stage shows it: facing 0 up, 1 down, 2 left, 3 right, 255 no
// position.
struct MemberSpot {
  std::uint16_t id = 0;
  std::uint8_t facing = 255;
  std::uint8_t x = 0;
  std::uint8_t y = 0;
};

// One room link, replaced as a whole when the room changes.
struct RelayLink {
  std::uint64_t generation = 0;         // one more than the previous link's
  link::LinkCrypto crypto;
  udp::Socket socket;                   // non-blocking; only the output callback receives
  std::optional<udp::Address> relay;    // none until known
  std::atomic<std::uint8_t> chime_request{0};  // 1 to 4; consumed with an exchange
  std::atomic<bool> master_mute{false};
  std::atomic<std::uint8_t> room_pause{0};     // room sound paused: silent, nothing sent
  std::atomic<std::uint8_t> do_not_send{0};
  std::atomic<std::uint8_t> seat{0};           // 1 and 2: this client does not send

  // Who this client is in the room, and where it stands; ordinary threads only.
  std::string name;
  packet::RoomCode code{};
  std::optional<udp::Address> local;
  std::uint64_t created_us = 0;   // engine-clock stamp of the link's creation
  std::atomic<bool> leaving{false};    // a leave is under way
  std::atomic<bool> switching{false};  // a room switch is under way
  std::atomic<bool> gone{false};       // the relay was told we left
  mutable std::mutex room_lock;
  std::optional<std::int64_t> room_id;

  // The member list from the relay's roster; ordinary threads only.
  mutable std::mutex members_lock;
  std::optional<std::vector<MemberSpot>> members;
};

// A request to the control thread (a room switch and the like); the room-session work defines
// its kinds. Until then the control thread only waits for the engine to stop.
struct ControlRequest {
  std::uint32_t kind = 0;
};

// A source's mixer setting as one 64-bit word: bits 0-7 level (signed dB), 8 mute, 9 solo,
// 10-17 pan (signed hundredths), 18-25 high-cut (the tone setting). Word 0 is 0 dB, centre.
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

// ---- the session's operations used by engine creation and teardown ------------------------
// Stand-ins of the room-session work: the control thread waits for the engine to stop (the
// network probe runs for real); the room questions read the link's room fields.

// Takes the core's control receiver (a second call fails with "只有一條控制執行緒") and starts
// "net-probe" (weak reference) and "control". Both handles are returned so teardown can join
// them. A failure carries the system's text and, when only "control" failed, the running
// "net-probe" for the caller to join once the engine stops.
struct ControlThreads {
  std::thread control;
  std::thread net_probe;
};
struct StartFailure {
  std::string text;
  std::thread started;
};
std::expected<ControlThreads, StartFailure> start_control_threads(std::shared_ptr<engine_core::EngineCore> core);

// The room id to leave through the API: none while the page does not show us in a room, while
// a leave or switch is under way, once the relay was told we left, or without a room.
std::optional<std::int64_t> room_to_leave(const engine_core::EngineCore& core);

// Leaves the room connection locally: the leave message to the relay twice (unless it was
// sent already), then the link's keys and room cleared.
void disconnect_room(engine_core::EngineCore& core);

}  // namespace vt::session
