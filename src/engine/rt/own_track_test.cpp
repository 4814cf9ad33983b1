#include "engine/rt/own_track.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vt::own_track {
namespace {

// Frame k of a test signal is (k, −k).
void fill(FrameRing& ring, std::size_t frames, std::size_t first = 0) {
  for (std::size_t k = first; k < first + frames; ++k) ASSERT_TRUE(ring.stage(float(k), -float(k)));
  ring.commit();
}

TEST(OwnTrack, BacklogIsCutBeforeReading) {
  OwnTrack track(2048);
  track.allowance = 64;
  track.own_id = 7;
  fill(track.ring, 1000);
  std::vector<float> out(256, -1.0f);
  const Read r = read(track, 128, out);
  EXPECT_TRUE(r.read);
  EXPECT_EQ(r.own_id, 7u);
  EXPECT_EQ(track.skips, 1u);
  EXPECT_EQ(out[0], 616.0f);  // 1000 − 384 oldest frames dropped
  EXPECT_EQ(out[1], -616.0f);
  EXPECT_EQ(out[254], 743.0f);
  EXPECT_EQ(track.ring.available(), 384u - 128u);
}

TEST(OwnTrack, BacklogLimitTable) {
  struct Case {
    const char* name;
    std::size_t queued, frames;
    std::uint64_t allowance;
    std::size_t left_after;
    std::uint64_t skips;
  };
  const Case cases[] = {
      {"at the limit", 384, 128, 64, 256, 0},   // 128 + 2 × 128: nothing dropped
      {"one above", 385, 128, 64, 256, 1},
      {"allowance wins", 800, 128, 300, 600, 1},  // limit 128 + 600
      {"short", 100, 128, 0, 0, 1},
      {"exact", 128, 128, 0, 0, 0},
  };
  for (const Case& c : cases) {
    OwnTrack track(1024);
    track.allowance = c.allowance;
    track.own_id = 1;
    fill(track.ring, c.queued);
    std::vector<float> out(2 * c.frames, -1.0f);
    EXPECT_TRUE(read(track, c.frames, out).read) << c.name;
    EXPECT_EQ(track.ring.available(), c.left_after) << c.name;
    EXPECT_EQ(track.skips, c.skips) << c.name;
  }
}

TEST(OwnTrack, ShortfallIsSilence) {
  OwnTrack track(1024);
  track.own_id = 3;
  fill(track.ring, 100, 1);
  std::vector<float> out(256, -1.0f);
  read(track, 128, out);
  EXPECT_EQ(out[198], 100.0f);
  for (std::size_t i = 200; i < out.size(); ++i) EXPECT_EQ(out[i], 0.0f) << i;
}

TEST(OwnTrack, BusyOrPoisonedLockTouchesNothing) {
  OwnTrack track(64);
  track.own_id = 5;
  fill(track.ring, 10);
  std::vector<float> out(64, -1.0f);

  ASSERT_EQ(track.read_lock.try_lock(), TryLock::Try::taken);
  EXPECT_FALSE(read(track, 32, out).read);
  EXPECT_EQ(track.ring.available(), 10u);
  EXPECT_EQ(out[0], -1.0f);
  track.read_lock.unlock();

  track.read_lock.poison();
  const Read r = read(track, 32, out);
  EXPECT_FALSE(r.read);
  EXPECT_EQ(r.own_id, 0u);
  EXPECT_EQ(track.ring.available(), 10u);
  EXPECT_EQ(track.read_lock.try_lock(), TryLock::Try::poisoned);  // stays poisoned, unheld
  EXPECT_EQ(track.read_lock.try_lock(), TryLock::Try::poisoned);
}

TEST(OwnTrack, WithoutOwnIdEverythingIsDropped) {
  OwnTrack track(64);
  fill(track.ring, 40);
  std::vector<float> out(64, -1.0f);
  EXPECT_FALSE(read(track, 32, out).read);
  EXPECT_EQ(track.ring.available(), 0u);
  EXPECT_EQ(track.skips, 0u);
}

TEST(FrameRing, StagedFramesWaitForCommitAndFullRingRefuses) {
  FrameRing ring(4);
  EXPECT_TRUE(ring.stage(1, 1));
  EXPECT_EQ(ring.available(), 0u);
  ring.commit();
  EXPECT_EQ(ring.available(), 1u);
  EXPECT_TRUE(ring.stage(2, 2));
  EXPECT_TRUE(ring.stage(3, 3));
  EXPECT_TRUE(ring.stage(4, 4));
  EXPECT_FALSE(ring.stage(5, 5));  // staged frames count against the room
  ring.commit();
  float one[2];
  EXPECT_EQ(ring.pop(one), 1u);
  EXPECT_EQ(one[0], 1.0f);
  EXPECT_TRUE(ring.stage(5, 5));  // the freed frame is seen again
  ring.commit();
  std::vector<float> rest(8);
  EXPECT_EQ(ring.pop(rest), 4u);
  EXPECT_EQ(rest[6], 5.0f);

  FrameRing none(0);
  EXPECT_FALSE(none.stage(1, 1));
  EXPECT_EQ(none.pop(rest), 0u);
}

// One producer thread, one consumer thread: every frame arrives once, in order.
TEST(FrameRing, ProducerAndConsumerThreads) {
  FrameRing ring(256);
  constexpr std::uint32_t kFrames = 200000;
  std::thread producer([&] {
    std::uint32_t k = 0;
    while (k < kFrames) {
      for (int i = 0; i < 32 && k < kFrames; ++i) {
        if (!ring.stage(float(k), float(k) + 0.5f)) break;
        ++k;
      }
      ring.commit();
    }
  });
  std::uint32_t expected = 0;
  std::vector<float> block(2 * 48);
  bool in_order = true;
  while (expected < kFrames) {
    const std::size_t got = ring.pop(block);
    for (std::size_t i = 0; i < got; ++i, ++expected)
      in_order = in_order && block[2 * i] == float(expected) &&
                 block[2 * i + 1] == float(expected) + 0.5f;
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(ring.available(), 0u);
}

}  // namespace
}  // namespace vt::own_track
