/*
 * Exercises the channel through its two ends: order, timeouts, closing, wake-ups and concurrent
 * senders. Closing follows from the lifetime of the handles, so the tests move a handle into a
 * scoped local or a thread's closure and let it be destroyed there; the moved-from handle holds
 * nothing and no longer counts. Waits bounded by soon() turn a missed wake-up into a failed
 * expectation instead of a hang.
 */
#include "engine/util/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vt::channel {
namespace {

using namespace std::chrono_literals;

// The duration is an upper limit, not a pause: a receive returns as soon as a value or the close
// is there.
Deadline soon(std::chrono::milliseconds d = 2s) { return std::chrono::steady_clock::now() + d; }

TEST(Channel, KeepsOrderAcrossCopiedSenders) {
  auto [tx, rx] = make_channel<int>();
  auto tx2 = tx;
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx2.send(2));
  EXPECT_TRUE(tx.send(3));
  for (int want : {1, 2, 3}) {
    auto got = rx.recv_until(soon());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want);
  }
}

TEST(Channel, TimesOutWhileSendersLiveAndClosesAfterTheLastAfterDraining) {
  auto [tx, rx] = make_channel<std::string>();
  // tx is still alive, so an empty queue must end in a timeout and not in a close.
  auto got = rx.recv_until(std::chrono::steady_clock::now() + 20ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Wait::timeout);

  {
    auto tx2 = tx;
    tx2.send("queued");
    // The block's end destroys gone and tx2, taking the sender count from 2 to 0 while the string
    // is still queued.
    auto gone = std::move(tx);
  }
  // A queued value comes before the close, even with a deadline already passed.
  got = rx.recv_until(std::chrono::steady_clock::now() - 1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "queued");
  // With the queue empty and no sender left the wait condition already holds, so this returns at
  // once.
  got = rx.recv_until(soon());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Wait::closed);
}

// The far ends of the clock: min() is a look that never waits, max() a wait that ends with a
// value or the close (each system's timed wait must not overflow on them).
TEST(Channel, TheFarthestDeadlinesLookOrWaitWithoutALimit) {
  auto [tx, rx] = make_channel<int>();
  auto got = rx.recv_until(Deadline::min());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Wait::timeout);
  tx.send(1);
  got = rx.recv_until(Deadline::min());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1);
  // The closure owns the only sender, and its destruction as the thread ends closes the channel.
  // If tx stayed alive out here, the last wait with max() would never return.
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send(2);
  });
  got = rx.recv_until(Deadline::max());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 2);
  sender.join();
  got = rx.recv_until(Deadline::max());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Wait::closed);
}

TEST(Channel, WakesAWaitingReceiverOnSendAndOnClose) {
  auto [tx, rx] = make_channel<int>();
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    tx.send(7);
    // Keeps the sender alive a little after its value, so that the second receive is normally
    // already waiting when the close comes.
    std::this_thread::sleep_for(20ms);
  });
  auto got = rx.recv_until(soon(5s));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
  const auto before = std::chrono::steady_clock::now();
  got = rx.recv_until(soon(5s));
  sender.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Wait::closed);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);  // woken, not timed out
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  { auto gone = std::move(rx); }
  // The receiver's destructor has cleared receiver_alive and dropped the queued 1; send sees the
  // flag under the same lock.
  EXPECT_FALSE(tx.send(2));
}

TEST(Channel, ManyProducersLoseNothing) {
  auto [tx, rx] = make_channel<int>();
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    // Each copy is made on this thread before its producer starts, so the count cannot reach zero
    // while producers are still being created.
    producers.emplace_back([t, tx = tx]() mutable {
      // The value carries its producer: t = 2 and i = 7 give 1007, and 1007 / 500 is 2 again on
      // the receiving side.
      for (int i = 0; i < kEach; ++i) tx.send(t * kEach + i);
    });
  }
  { auto gone = std::move(tx); }
  // Starts below every value, because producer 0 begins with 0 and the check is strictly greater.
  std::vector<int> last(kThreads, -1);
  int count = 0;
  for (;;) {
    auto got = rx.recv_until(soon(5s));
    if (!got) {
      EXPECT_EQ(got.error(), Wait::closed);
      break;
    }
    const int t = *got / kEach;
    EXPECT_GT(*got, last[t]);  // each producer's values in its order
    last[t] = *got;
    ++count;
  }
  for (auto& p : producers) p.join();
  // The loop ends normally only at the close, which comes after the queue is drained, so a smaller
  // count means a lost value.
  EXPECT_EQ(count, kThreads * kEach);
}

}  // namespace
}  // namespace vt::channel
