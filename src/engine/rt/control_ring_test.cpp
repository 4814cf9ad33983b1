/*
 * Checks the ring between output callback and control thread from both ends. On one thread it
 * fills all slots, expects the next claim to fail, frees a slot and reads everything back in
 * order. It also covers a slot claimed but not published, and numbered slots passed between two
 * running threads.
 */
#include "engine/rt/control_ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vt::control_ring {
namespace {

TEST(ControlRing, SixteenSlotsThenFull) {
  ControlRing ring = make_control_ring();
  for (std::uint64_t i = 0; i < kSlots; ++i) {
    ControlSlot* s = ring.producer->claim();
    ASSERT_NE(s, nullptr) << i;
    s->length = i;
    ring.producer->publish();
  }
  EXPECT_EQ(ring.producer->claim(), nullptr);
  EXPECT_EQ(ring.consumer->size(), kSlots);
  ASSERT_NE(ring.consumer->front(), nullptr);
  EXPECT_EQ(ring.consumer->front()->length, 0u);
  ring.consumer->pop();
  ControlSlot* s = ring.producer->claim();  // the freed slot comes back
  ASSERT_NE(s, nullptr);
  s->length = 99;
  ring.producer->publish();
  // Length 0 is gone, so 1 to 15 come out before the 99 written into the freed slot.
  for (std::uint64_t i = 1; i < kSlots; ++i) {
    EXPECT_EQ(ring.consumer->front()->length, i);
    ring.consumer->pop();
  }
  EXPECT_EQ(ring.consumer->front()->length, 99u);
  ring.consumer->pop();
  EXPECT_EQ(ring.consumer->front(), nullptr);
  ring.consumer->pop();  // popping an empty ring changes nothing
  EXPECT_EQ(ring.consumer->size(), 0u);
}

TEST(ControlRing, ClaimedButUnpublishedIsInvisible) {
  ControlRing ring = make_control_ring();
  ASSERT_NE(ring.producer->claim(), nullptr);
  EXPECT_EQ(ring.consumer->front(), nullptr);
}

TEST(ControlRing, OrderAcrossThreads) {
  ControlRing ring = make_control_ring();
  constexpr std::uint64_t kCount = 20000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  const auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };
  // A full or empty ring lets the other side run: on a busy machine two spinning threads
  // would otherwise take turns a time slice at a time.
  std::thread producer([&] {
    // The loop header has no increment: a number is retried until its slot is published, so a full
    // ring skips none.
    for (std::uint64_t i = 0; i < kCount && in_time();) {
      if (ControlSlot* s = ring.producer->claim()) {
        s->generation = i;
        // The low byte of the number, 44 for 300, shows that the data belongs to the same slot as
        // the generation.
        s->data[0] = std::uint8_t(i);
        ring.producer->publish();
        ++i;
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::uint64_t next = 0;
  while (next < kCount && in_time()) {
    if (const ControlSlot* s = ring.consumer->front()) {
      ASSERT_EQ(s->generation, next);
      ASSERT_EQ(s->data[0], std::uint8_t(next));
      // The slot is checked before this pop, because the producer may refill it afterwards.
      ring.consumer->pop();
      ++next;
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  EXPECT_EQ(next, kCount);
}

}  // namespace
}  // namespace vt::control_ring
