#pragma once
// The recorder's state as the real-time callbacks feed it while a recording runs: one stereo
// row per track for the current block, the "me" ring from the input callback, and one ring
// per track file to the writer thread.
// Stand-in: only what the callbacks touch; the recorder's thread, files and stop are
// completed with the recording work.
//
// Which thread may call what: the output callback fills the rows and the track rings while it
// holds `lock` (try-lock only) and reads the me ring; the input callback stages into the me
// ring while it holds `me_lock` (try-lock only). The recorder sets up the table, the flags
// and the rings before it publishes the record, and constructs it on its own thread.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/wire/packet.h"
#include "engine/rt/own_track.h"

namespace vt::record {

inline constexpr std::size_t kRows = 14;  // 0-9 members, then these:
inline constexpr std::size_t kMeRow = 10;
inline constexpr std::size_t kPgmRow = 11;
inline constexpr std::size_t kMetronomeRow = 12;
inline constexpr std::size_t kMixRow = 13;
inline constexpr std::size_t kRowFrames = 4096;
using packet::kSourceIds;

struct RecordState {
  RecordState(std::size_t me_frames, std::size_t track_rings, std::size_t ring_frames)
      : table(kSourceIds, 0), me_ring(me_frames) {
    for (auto& row : rows) row.assign(2 * kRowFrames, 0.0f);
    for (std::size_t i = 0; i < track_rings; ++i)
      rings.push_back(std::make_unique<own_track::FrameRing>(ring_frames));
  }

  std::atomic<bool> stop{false};       // the recording is ending
  std::atomic<bool> stopping{false};   // the writer has stopped taking blocks
  own_track::TryLock lock;

  std::array<std::vector<float>, kRows> rows;  // interleaved stereo, 2 × 4096 each
  std::vector<std::uint8_t> table;             // source id → row + 1; 0 = not recorded
  std::array<std::atomic<bool>, kRows> row_enabled{};
  std::array<std::atomic<std::uint8_t>, kRows> row_channels{};  // 1 or 2, for the writer

  std::atomic<bool> pgm_track{false};
  std::atomic<bool> metronome_track{false};
  std::atomic<bool> me{false};
  std::atomic<bool> me_in_mix{false};

  own_track::FrameRing me_ring;
  own_track::TryLock me_lock;                 // the input callback's producer side
  std::atomic<std::uint64_t> me_target{0};    // backlog tolerated beyond one block, frames

  std::vector<std::unique_ptr<own_track::FrameRing>> rings;  // one per track file, rows in order

  std::atomic<std::uint64_t> recorded_frames{0};
  std::atomic<std::uint64_t> dropped_calls{0};
  std::atomic<std::uint64_t> me_glitches{0};
  std::atomic<std::uint64_t> me_overflows{0};  // input calls that had a frame refused
};

}  // namespace vt::record
