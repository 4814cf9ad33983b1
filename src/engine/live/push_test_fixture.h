#pragma once
// Tests of the live stream: what the output callback would hand the running push.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "engine/rt/live_feed.h"
#include "engine/util/snapshot.h"

namespace vt::push::testing {

// `frames` of a tone of `hz` from source `id` into the running push's feed, as stems blocks;
// `written` counts the frames fed so far (the tone's phase).
inline void feed_tone(snapshot::SnapshotCell<live_feed::PushState>& cell, std::size_t frames, std::uint64_t& written,
                      double hz = 440.0, float gain = 0.5f, float id = 5.0f) {
  const auto feed = cell.load();
  ASSERT_TRUE(feed);
  own_track::FrameRing& ring = feed->ring;
  while (frames > 0) {
    const std::size_t n = std::min(frames, live_feed::kBlockFrames);
    ASSERT_TRUE(ring.stage(float(n), 1.0f));
    ASSERT_TRUE(ring.stage(id, 0.0f));
    for (std::size_t i = 0; i < n; ++i) {
      const float v = gain * float(std::sin(2 * std::numbers::pi * hz * double(written + i) / 48000.0));
      ASSERT_TRUE(ring.stage(v, v));
    }
    ring.commit();
    written += n;
    frames -= n;
  }
}

}  // namespace vt::push::testing
