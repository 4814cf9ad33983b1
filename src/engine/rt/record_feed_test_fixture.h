#pragma once
// A take's shared part without a recorder or a writer, for tests that feed it the way the
// callbacks do and read its rings back.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/rt/record_feed.h"

namespace vt::record_feed {

inline std::shared_ptr<RecordShared> test_take(Flags plan = {}, std::size_t ring_samples = kTrackRingSamples,
                                               std::size_t own_samples = kOwnRingSamples) {
  return std::make_shared<RecordShared>(plan, std::make_shared<WriterControl>(),
                                        std::make_shared<TrackRings>(ring_samples), own_samples);
}

// Routes `source` to `track`, which the writer wants.
inline void route(RecordShared& take, std::uint16_t source, std::size_t track) {
  take.route[source].store(static_cast<std::uint8_t>(track + 1));
  take.control->wanted[track].store(1);
}

inline std::vector<float> ring_contents(own_track::FrameRing& ring) {
  std::vector<float> v(2 * ring.available());
  ring.pop(v);
  return v;
}

inline constexpr Flags kAllTracks{.me = true, .members = true, .pgm = true, .metronome = true, .mix = true};
inline constexpr Flags kNoTracks{.me = false, .members = false, .pgm = false, .metronome = false, .mix = false};

}  // namespace vt::record_feed
