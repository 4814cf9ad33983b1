#pragma once
// The live broadcast's three meeting points with the real-time callbacks: the live push's
// feed (one stems block per output call to the push thread, the player's own signal from the
// input callback), the engineer's ear block (the broadcast mix heard or metered in advance)
// and the listener's feed (the decoded broadcast played into the headphones).
//
// Which thread may call what: the output callback takes `lock` of each with a try-lock only
// and fills or drains the rings it owns an end of; the input callback feeds the own-track
// rings under their write locks. Constructing any of these allocates (ordinary threads).
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/mix/live.h"
#include "engine/rt/own_track.h"
#include "engine/util/spsc.h"

namespace vt::live_feed {

inline constexpr std::size_t kMaxTracks = 13;
inline constexpr std::size_t kBlockFrames = 4096;
// [frames, tracks], then per track [source id, flags] and the frames as left/right pairs.
inline constexpr std::size_t kMaxStemsBlock = 2 + kMaxTracks * (2 + 2 * kBlockFrames);

// Track flags of a stems block (a sum).
inline constexpr float kDefaultMute = 1;  // silent in the broadcast unless a fader names it
inline constexpr float kOwnInput = 2;
inline constexpr float kDry = 4;

struct PushState {
  PushState(std::size_t own_frames, std::size_t ring_frames) : own(own_frames), ring(ring_frames) {
    stems.reserve(kMaxStemsBlock);  // the output callback never has to grow it
  }
  own_track::TryLock lock;
  std::vector<float> stems;     // the current call's block
  own_track::OwnTrack own;      // fed by the input callback
  own_track::FrameRing ring;    // stems blocks to the push thread, as float pairs
  std::atomic<std::uint64_t> overflows{0};
};

struct RowTag {
  std::uint16_t id = 0;
  bool mute = false;  // default-mute of the row's LiveSource
  bool dry = false;
};

struct EarBlock {
  explicit EarBlock(std::size_t own_frames = 8192)
      : mixer(live::new_mixer()), rows(kMaxTracks * 2 * kBlockFrames, 0.0f),
        out(2 * kBlockFrames, 0.0f), own(own_frames) {}
  own_track::TryLock lock;
  live::LiveMixer mixer;
  std::vector<float> rows;  // 13 rows of 4096 interleaved stereo frames
  std::array<RowTag, kMaxTracks> tags{};
  std::vector<float> out;   // interleaved stereo
  own_track::OwnTrack own;
};

// Levels of the broadcast's sources over a stretch of its samples.
struct MeterEntry {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t count = 0;  // at most 10
  std::array<float, 10> levels{};
  std::array<std::uint16_t, 10> ids{};
};

struct MeterSlot {
  std::atomic<std::uint32_t> id_plus_one{0};  // 0 = empty
  std::atomic<std::uint32_t> level{0};        // f32 bit pattern
};

struct ListenState {
  explicit ListenState(std::size_t frames) : audio(frames) {}
  own_track::TryLock lock;
  own_track::FrameRing audio;                    // decoded broadcast, interleaved stereo
  spsc::SpscRing<MeterEntry, 320> meters;
  std::uint64_t played = 0;                      // frames played (consumer's)
  // What the ring must hold before playing starts, and again after it ran dry (set by the
  // listener): the margin that rides over the wait for the next segment.
  std::atomic<std::uint64_t> lead_frames{0};
  bool playing = false;                          // consumer's: false until the lead is there
  std::atomic<std::uint64_t> drains{0};          // buffers that found the ring short while playing
  std::array<MeterSlot, 10> slots;               // what the page shows
  std::atomic<bool> closed{false};               // the output's end is gone: the writer stops
};

}  // namespace vt::live_feed
