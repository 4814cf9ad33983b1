#pragma once
// The backing track: the owned track as the output callback plays it, the track being
// loaded or waiting to be taken, the seek bookkeeping shared with the room, the file decoder
// (which audio opening borrows for its test input) and the track's child link.
//
// Which thread may call what:
// - The output callback: try_lock() of `lock` only, then the guarded fields; the atomics.
// - Ordinary threads: everything, the guarded fields only while holding `lock` (they spin on
//   try_lock() with a yield: holders keep it for one buffer at most).
// - decode_file() runs on ordinary threads only (allocates).
// - Lock order: `lock` (the track lock) before `socket_lock` and before `seek_lock`; the room
//   link's locks and `loads->lock` are never held while `lock` is taken.
// - The child links: the output callback loads `child` and the metronome's cell without a
//   lock and only seals and sends with them; child_link_loop(), reset_for_link() and
//   open_child_sockets() run on the session thread (they lock, allocate and make system calls).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/rt/own_track.h"
#include "engine/session/session.h"
#include "engine/util/snapshot.h"

namespace vt::pgm {

inline constexpr std::uint32_t kNoSource = 0xFFFFFFFF;
inline constexpr std::uint32_t kTrackRate = 48000;
inline constexpr const char* kUnreadable = "這個檔案讀不懂(試試 mp3、m4a、wav)";
// The longest track, counted at 48 kHz.
inline constexpr std::uint32_t kMaxTrackSeconds = 3 * 3600;
inline constexpr const char* kTooLong = "伴奏太長了(最多 180 分鐘)";
inline constexpr const char* kNoMemory = "記憶體不夠,讀不了這個檔案";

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
  snapshot::SnapshotCell<session::ChildLink> child;
  std::atomic<std::uint64_t> length{0};  // frames of the shared track, 0 when none; set with `track`
  // The session's handle of the child's socket (the callback sends on the child's duplicate).
  // The socket moves to the current relay's address family; when that fails, the failure was
  // last logged then (both under `socket_lock`).
  std::mutex socket_lock;
  std::optional<udp::Socket> send_socket;
  std::optional<session::Instant> track_failure_logged;

  // The metronome child link lives in the core's cell; this is the session's handle of its
  // socket, and when its failure to open was last logged.
  std::mutex metronome_socket_lock;
  std::optional<udp::Socket> metronome_socket;
  std::optional<session::Instant> metronome_failure_logged;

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

// The 16-bit store of a decoded value: clamped to ±1, times 32767, truncated (NaN: 0).
std::int16_t to_sample(float x);

// A file's whole audio as a track at 48000 Hz with one or two channels, named `name` (whose
// extension hints the format), gain 1. Errors are the user's texts: kUnreadable, the
// converter's failure, kTooLong, kNoMemory. The audio goes into the track's store as it is
// decoded and converted; the store is made once at the length the file announces, refused
// (kNoMemory) when the machine cannot hold it and (kTooLong) when it passes three hours at
// 48 kHz, before any of it is made.
[[nodiscard]] std::expected<Track, std::string> decode_file(std::span<const std::uint8_t> bytes, std::string_view name);

// What decode_file asks how much memory it may take (system_memory::available_bytes); tests
// replace it.
using MemoryProbe = std::function<std::optional<std::uint64_t>()>;
MemoryProbe& memory_probe();

// ---- child links -------------------------------------------------------------------------

// A child link's socket: the session's handle and the duplicate the output callback sends on.
struct ChildSockets {
  udp::Socket session;
  udp::Socket audio;
};

// A non-blocking UDP socket on any local address of the relay's family (IPv4 when there is no
// relay) and its duplicate; the error is the system's text.
[[nodiscard]] std::expected<ChildSockets, std::string> open_child_sockets(const std::optional<udp::Address>& relay);

// What the session opens child sockets with; tests replace it to make the opening fail.
using ChildSocketOpener = std::function<std::expected<ChildSockets, std::string>(const std::optional<udp::Address>&)>;
ChildSocketOpener& child_socket_opener();

// Hello resends: the first eight this far apart, every later one a second apart.
inline constexpr auto kHelloFast = std::chrono::milliseconds(250);
inline constexpr std::uint32_t kHelloFastSends = 8;
inline constexpr auto kHelloSlow = std::chrono::seconds(1);
inline constexpr auto kChildKeepAlive = std::chrono::seconds(1);
// An unknown-link notice not followed by any sealed datagram for this long drops the key.
inline constexpr auto kChildUnknownGrace = std::chrono::seconds(2);

// One pass of a child link on `socket` toward `relay`: reads what the relay sent (only from
// `relay`), then registers, resends, keeps alive or drops its key. The child is registered
// under the room link's key (`parent`) while `active`; `own_id` is this member's id in the
// room, when known. The only failure is the system's random generator ("讀不到系統亂數"),
// which the caller treats as fatal; everything else is absorbed and retried next pass.
[[nodiscard]] std::expected<void, std::string> child_link_loop(session::ChildLink& child, const udp::Socket& socket,
                                                 link::LinkCrypto& parent, const std::optional<udp::Address>& relay,
                                                 std::optional<std::uint16_t> own_id, bool active,
                                                 session::Instant now);

// Drops the child's keys, its hello, the key id it registered under and the unknown-link mark.
void reset_for_link(session::ChildLink& child);

// The child holds a key or a hello.
bool child_busy(session::ChildLink& child);

}  // namespace vt::pgm
