#pragma once
// One take's state shared by the audio callbacks, the recorder and the writer thread "record":
// the route table from source id to track, the 14 track rings with their scratch rows, the
// own-track ring from the input callback, the counters, the plan's flags; and the take's
// control block between recorder, writer and session (`WriterControl`).
// The callbacks' steps on it are here too (begin_block … end_block, begin_input/end_input), so
// that a take can be fed the way the output callback feeds it.
//
// Which thread may call what:
// - The output callback: begin_block(), add_member(), add_source(), end_block(); it is the
//   only producer of the track rings (under `callback_lock`, try-locked) and the consumer of
//   the own-track ring. The input callback: begin_input(), end_input(), the producer of the
//   own-track ring (under `own_lock`, try-locked). Neither allocates, locks or waits.
// - The writer thread: the consumer ends of the track rings; `WriterControl`.
// - Ordinary threads: constructing (allocates), the route table (record::add_tracks), wake().
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/wire/packet.h"
#include "engine/util/app.h"
#include "engine/rt/own_track.h"

namespace vt::record_feed {

inline constexpr std::size_t kTracks = 14;  // 0-9 members, then these:
inline constexpr std::size_t kMemberTracks = 10;
inline constexpr std::size_t kMeTrack = 10;
inline constexpr std::size_t kPgmTrack = 11;
inline constexpr std::size_t kMetronomeTrack = 12;
inline constexpr std::size_t kMixTrack = 13;
inline constexpr std::size_t kRowFrames = 4096;            // the most frames of one block
inline constexpr std::size_t kTrackRingSamples = 192000;   // 2 s of stereo at 48 kHz
inline constexpr std::size_t kOwnRingSamples = 16384;
using packet::kSourceIds;

// The plan's track flags: the settings file's record of them.
using Flags = app::RecordTracks;

// One track to record: its file base name, its id, and for the tracks fixed at start (10 to 13)
// the channel count.
struct TrackSpec {
  std::string name;
  std::uint8_t id = 0;
  bool fixed = false;
  std::uint16_t channels = 1;
};

enum class StopKind : std::uint8_t { ok = 0, disk_full = 1, write_error = 2 };
struct StopReason {
  StopKind kind = StopKind::write_error;
  std::string message;
};
// "ok", "disk_full", "write_error".
[[nodiscard]] std::string_view kind_name(StopKind kind);

struct WriterControl {
  std::mutex queue_lock;  // over `pending` and `woken`
  std::condition_variable wake_up;
  std::vector<TrackSpec> pending;
  bool woken = false;

  std::array<std::atomic<std::uint8_t>, kTracks> wanted{};    // set by the writer
  std::array<std::atomic<std::uint8_t>, kTracks> channels{};  // member tracks, by the callback
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> failed{false};
  std::atomic<std::uint32_t> files{0};
  std::atomic<std::uint64_t> bytes{0};

  mutable std::mutex reason_lock;
  std::optional<StopReason> reason;  // the first one only

  // The writer's end, for a stop that waits a bounded time.
  std::mutex end_lock;
  std::condition_variable end_signal;
  bool ended = false;
  bool crashed = false;
};

// Wakes the writer's sleep between passes.
void wake(WriterControl& control);
// Stores `reason` unless one is stored; true when it was stored.
bool store_reason(WriterControl& control, StopReason reason);
[[nodiscard]] std::optional<StopReason> stored_reason(const WriterControl& control);

// The 14 track rings; the callback holds the producer ends, the writer the consumer ends.
struct TrackRings {
  explicit TrackRings(std::size_t samples_each = kTrackRingSamples);
  std::array<std::unique_ptr<own_track::FrameRing>, kTracks> ring;
};

struct RecordShared {
  RecordShared(Flags plan, std::shared_ptr<WriterControl> control, std::shared_ptr<TrackRings> rings,
               std::size_t own_samples = kOwnRingSamples);
  RecordShared(const RecordShared&) = delete;
  RecordShared& operator=(const RecordShared&) = delete;

  const Flags plan;
  // Per source id: 0 not recorded, t + 1 into track t. Written by add_tracks, read lock-free.
  std::unique_ptr<std::atomic<std::uint8_t>[]> route;
  const std::shared_ptr<WriterControl> control;

  own_track::TryLock callback_lock;  // over the rings' producer ends, the rows, the own-track read
  const std::shared_ptr<TrackRings> rings;
  std::array<std::vector<float>, kTracks> rows;  // one block, interleaved stereo
  std::atomic<bool> closed{false};               // set by stop under `callback_lock`

  own_track::TryLock own_lock;  // over the own-track ring's producer end
  own_track::FrameRing own_ring;

  std::atomic<std::uint64_t> frames{0};        // frames handed to the track rings
  std::atomic<std::uint64_t> dropped{0};       // blocks not handed over
  std::atomic<std::uint64_t> own_glitches{0};  // own track padded with silence or cut
  std::atomic<std::uint64_t> last_input_frames{0};
};

// ---- the output callback's steps ----------------------------------------------------------

// Opens one block of n frames (at most kRowFrames): false when the take is closed, its writer
// failed or the lock is busy (nothing to do for this block). Otherwise zeroes the rows and
// takes the own track into row 10 (and the mix). end_block() must follow.
[[nodiscard]] bool begin_block(RecordShared& take, std::size_t n);
// A received member stream, before the player's levels: into its routed track when the writer
// wants it (its channel count noted). True when it was recorded.
bool add_member(RecordShared& take, std::uint16_t source, std::uint8_t channels,
                std::span<const float> left, std::span<const float> right);
// row[2i] += left[i] × gl, row[2i+1] += right[i] × gr for i below the smallest of frames, the
// two inputs and half the row.
void add_into(std::span<float> row, std::size_t frames, std::span<const float> left, std::span<const float> right,
              float left_gain, float right_gain);
// add_into() on the take's row of `track`.
void add_source(RecordShared& take, std::size_t track, std::span<const float> left,
                std::span<const float> right, float left_gain, float right_gain);
// Hands the block to all 14 rings, or to none when one of them lacks room; unlocks.
void end_block(RecordShared& take, std::size_t n);

// ---- the input callback's steps -----------------------------------------------------------

// Takes the own-track ring for one input call: false when the take has no me track, is closed,
// failed or the lock is busy.
[[nodiscard]] bool begin_input(RecordShared& take);
// Commits what the call staged (`pushed` frames; `refused`: some did not fit) and unlocks.
void end_input(RecordShared& take, std::size_t pushed, bool refused);

}  // namespace vt::record_feed
