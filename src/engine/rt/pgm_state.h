#pragma once
// The backing track as the output callback plays it: the owned track, the track being loaded
// or waiting to be taken, the seek bookkeeping shared with the room and the track's child
// link. Its loading, decoding and the child link's steps are the track's (track/pgm.h).
//
// Which thread may call what:
// - The output callback: try_lock() of `lock` only, then the guarded fields; the atomics.
// - Ordinary threads: everything, the guarded fields only while holding `lock` (they spin on
//   try_lock() with a yield: holders keep it for one buffer at most).
// - Lock order: `lock` (the track lock) before `socket_lock` and before `seek_lock`; the room
//   link's locks and `loads->lock` are never held while `lock` is taken.
// - The child links: the output callback loads `child` and the metronome's cell without a
//   lock and only seals and sends with them.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/control/control.h"
#include "engine/rt/own_track.h"
#include "engine/rt/room_link.h"
#include "engine/util/snapshot.h"
#include "platform/net/udp.h"

namespace vt::pgm_state {

using room_link::kNoSource;

// Interleaved 16-bit samples at 48000 Hz; playback multiplies them by `gain`.
struct Track {
  std::vector<std::int16_t> samples;
  std::uint32_t channels = 1;  // 1 or 2
  std::string name;
  float gain = 1.0f;  // loudness-normalising, linear
  control::PgmSource source = control::PgmSource::file;
  std::uint64_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

// This member's request to the owner of another member's track, re-sent until acknowledged.
struct SeekRequest {
  std::optional<double> seconds;
  std::uint32_t song_id = 0;
  std::uint32_t request = 0;
  std::uint16_t owner = 0;
  std::optional<bool> playing;
};

// The track being loaded or waiting to be taken (all under `lock`).
struct Loads {
  mutable std::mutex lock;
  std::optional<Track> pending;  // loaded, waiting to be taken
  std::optional<std::string> loading;
  std::optional<std::string> load_error;
  std::uint64_t load_generation = 0;  // a load that ends under an older value is dropped
};

struct PgmState {
  own_track::TryLock lock;
  // Guarded by `lock`:
  std::optional<Track> track;

  // The backing-track child link (index 1); none: the track is not shared.
  snapshot::SnapshotCell<room_link::ChildLink> child;
  std::atomic<std::uint64_t> length{0};  // frames of the shared track, 0 when none; set with `track`
  // The session's handle of the child's socket (the callback sends on the child's duplicate).
  // The socket moves to the current relay's address family; when that fails, the failure was
  // last logged then (both under `socket_lock`).
  std::mutex socket_lock;
  std::optional<udp::Socket> send_socket;
  std::optional<room_link::Instant> track_failure_logged;

  // The metronome child link lives in the core's cell; this is the session's handle of its
  // socket, and when its failure to open was last logged.
  std::mutex metronome_socket_lock;
  std::optional<udp::Socket> metronome_socket;
  std::optional<room_link::Instant> metronome_failure_logged;

  std::atomic<std::uint64_t> position{0};   // frames of the track; seeks move it
  std::atomic<std::uint8_t> playing{0};
  std::atomic<std::uint32_t> source_id{kNoSource};
  // The stream's frame counter; kept here so that it runs on across device reopens.
  std::atomic<std::uint32_t> send_counter{0};
  // +1 at every install (an unload too), so the room sees every track under a new id.
  std::atomic<std::uint32_t> song_id{0};

  std::mutex seek_lock;
  // Guarded by `seek_lock`:
  std::optional<SeekRequest> seek_request;
  std::uint64_t link_id = 0;  // the room link's generation the fields below belong to
  std::uint32_t update_seq = 0;
  std::uint32_t seek_ack = 0;  // the last relayed request applied to the owned track
  std::uint32_t request_counter = 0;

  // The loader's slot, shared with the loading threads (which may outlive a command).
  std::shared_ptr<Loads> loads = std::make_shared<Loads>();
};

}  // namespace vt::pgm_state
