/*
 * Tests the stereo ring, its lock and the block reader, mostly on one thread so that each count is
 * exact. Signals carry the frame number in their samples, which lets a check tell which frames
 * were dropped, kept or padded. Output buffers are often prefilled with -1 to tell untouched
 * values from written silence. One test compares block staging with single frames, and the last
 * runs producer and consumer on real threads.
 */
#include "engine/rt/own_track.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace vt::own_track {
namespace {

// Frame k of a test signal is (k, −k).
void fill(FrameRing& ring, std::size_t frames, std::size_t first = 0) {
  // A refused frame ends this helper before the commit, so each caller must choose a ring with
  // enough room.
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
  // Index 254 is the left value of frame 127 of the block: 616 + 127 = 743.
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
    // A fresh track per case starts skips at zero, and 1024 frames hold even the longest queue of
    // 800.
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
  // Numbering starts at 1, so a real frame is never mistaken for the zeros expected behind the
  // last one at index 198.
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

  // The test holds the lock itself, so the try inside read() finds it busy.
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
  // The second try proves that the first left the lock unheld; otherwise it would report busy.
  EXPECT_EQ(track.read_lock.try_lock(), TryLock::Try::poisoned);
}

TEST(OwnTrack, WithoutOwnIdEverythingIsDropped) {
  OwnTrack track(64);
  // The own id keeps its default, kNoOwnTrack, so read() empties the ring and counts no skip.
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
  // The producer's cached read position still says full, so this succeeds only because stage()
  // loads the real one again.
  EXPECT_TRUE(ring.stage(5, 5));  // the freed frame is seen again
  ring.commit();
  std::vector<float> rest(8);
  EXPECT_EQ(ring.pop(rest), 4u);
  // Frames 2 to 5 remain, so index 6 is the left value of the fourth, frame 5.
  EXPECT_EQ(rest[6], 5.0f);

  FrameRing none(0);
  EXPECT_FALSE(none.stage(1, 1));
  EXPECT_EQ(none.pop(rest), 0u);
}

// Whole blocks staged at once land exactly as frame-by-frame staging puts them, across the
// ring's end and up to a full ring, whatever the ring's size and where it stands.
TEST(FrameRing, BlockStagingMatchesFrameByFrame) {
  struct Case {
    std::size_t capacity, before, popped, block;
  };
  // The cases vary position and room. Case 8, 6, 5, 4 starts at float 12 of 16 and wraps halfway
  // through its 8 values; case 8, 6, 2, 8 has room for 4 of its 8 frames; case 7, 7, 0, 1 is
  // already full.
  for (const Case c : {Case{8, 0, 0, 3}, Case{8, 6, 5, 4}, Case{8, 6, 2, 8}, Case{5, 3, 3, 5},
                       Case{5, 4, 4, 2}, Case{7, 7, 0, 1}, Case{64, 40, 40, 64}, Case{3, 1, 1, 0}}) {
    SCOPED_TRACE(testing::Message() << c.capacity << " " << c.before << " " << c.popped << " " << c.block);
    FrameRing one(c.capacity), block(c.capacity);
    std::vector<float> sink(2 * c.capacity);
    for (FrameRing* r : {&one, &block}) {
      fill(*r, c.before);
      // Popping moves the read position behind the producer's back, so both ways of staging start
      // with a stale cached value.
      ASSERT_EQ(r->pop(std::span<float>(sink).first(2 * c.popped)), c.popped);
    }
    std::vector<float> frames;
    for (std::size_t k = 0; k < c.block; ++k) frames.insert(frames.end(), {100.0f + float(k), -100.0f - float(k)});
    frames.push_back(7.0f);  // a trailing half frame is not staged
    std::size_t staged_one = 0;
    for (std::size_t k = 0; k < c.block; ++k) staged_one += one.stage(frames[2 * k], frames[2 * k + 1]) ? 1 : 0;
    EXPECT_EQ(block.stage_frames(frames), staged_one);
    // Compared before the commit, since free_frames() already counts staged frames as taken.
    EXPECT_EQ(block.free_frames(), one.free_frames());
    for (FrameRing* r : {&one, &block}) r->commit();
    // One frame more than the ring holds, so the comparison also covers values that pop() must
    // leave at -1.
    std::vector<float> a(2 * c.capacity + 2, -1.0f), b(2 * c.capacity + 2, -1.0f);
    EXPECT_EQ(block.pop(b), one.pop(a));
    EXPECT_EQ(a, b);
  }
  FrameRing none(0);
  EXPECT_EQ(none.stage_frames(std::vector<float>{1, 1}), 0u);
}

// One producer thread, one consumer thread: every frame arrives once, in order.
TEST(FrameRing, ProducerAndConsumerThreads) {
  FrameRing ring(256);
  // Floats hold every whole and half number up to this count exactly, so the equality checks below
  // are sound.
  constexpr std::uint32_t kFrames = 200000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };
  // A full or empty ring lets the other side run, as on a busy machine it must.
  std::thread producer([&] {
    std::uint32_t k = 0;
    while (k < kFrames && in_time()) {
      // Remembers the start of the batch, so the thread yields only when not even one frame
      // fitted.
      const std::uint32_t before = k;
      for (int i = 0; i < 32 && k < kFrames; ++i) {
        if (!ring.stage(float(k), float(k) + 0.5f)) break;
        ++k;
      }
      ring.commit();
      if (k == before) std::this_thread::yield();
    }
  });
  std::uint32_t expected = 0;
  // Reads of up to 48 frames do not line up with commits of up to 32, so a block can span several
  // commits.
  std::vector<float> block(2 * 48);
  // A mismatch is kept in a flag so that the thread is still joined; leaving early would destroy a
  // joinable thread and end the program.
  bool in_order = true;
  while (expected < kFrames && in_time()) {
    const std::size_t got = ring.pop(block);
    for (std::size_t i = 0; i < got; ++i, ++expected)
      in_order = in_order && block[2 * i] == float(expected) &&
                 block[2 * i + 1] == float(expected) + 0.5f;
    if (got == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_EQ(expected, kFrames);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(ring.available(), 0u);
}

}  // namespace
}  // namespace vt::own_track
