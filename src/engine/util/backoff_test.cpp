/*
 * Checks the delays next_delay hands out, the restart through reset, and the keyed hash behind the
 * random draws. Passing false to make gives exact delays, so a series can be compared value by
 * value. With jitter on, a test either supplies the draw itself and expects one result, or uses
 * the thread's draws and can assert only their range and spread.
 */
#include "engine/util/backoff.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>
#include <vector>

namespace vt::backoff {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DoublesUpToThirtySecondsAndHandsOutTheValueBeforeDoubling) {
  struct Case {
    const char* name;
    Duration initial;
    std::vector<Duration> series;
  };
  const Case cases[] = {
      {"ticket", 1s, {1s, 2s, 4s, 8s, 16s, 30s, 30s}},
      {"refusal", 5s, {5s, 10s, 20s, 30s, 30s}},
      {"odd start", 15600ms, {15600ms, 30s, 30s}},
      {"exact half", 15s, {15s, 30s}},
      {"just below the cap", 29900ms, {29900ms, 30s}},
      {"sub-second carry", 750ms, {750ms, 1500ms, 3s}},
  };
  for (const Case& c : cases) {
    Backoff b = make(c.initial, false);
    // Each call also advances the stored value, so the series depends on the calls running in
    // order. From 15.6 s the first delay is 15.6 s; its double, 31.2 s, passes the cap and comes
    // out as 30 s.
    for (std::size_t i = 0; i < c.series.size(); ++i) EXPECT_EQ(next_delay(b), c.series[i]) << c.name << " #" << i;
  }
}

TEST(Backoff, JitterSpreadsByTwentyPercentWithoutTouchingTheStoredValue) {
  struct Case {
    double r;
    Duration expected;
  };
  // The three points fit a factor of 0.8 + 0.4 * r: a draw of 0.75 gives 1.1, so 10 s becomes 11
  // s.
  for (const Case& c : {Case{0.0, 8s}, Case{0.5, 10s}, Case{0.75, 11s}}) {
    Backoff b = make(10s);
    EXPECT_EQ(next_delay(b, c.r), c.expected) << c.r;
    // Doubled from the plain 10 s, not from the jittered 8 s or 11 s, so jitter never builds up
    // over retries.
    EXPECT_EQ(b.current, 20s);
  }
  // The thread's own draws stay inside [8 s, 12 s) and are not all equal.
  Backoff b = make(10s);
  Duration low = 1h, high = 0s;
  for (int i = 0; i < 200; ++i) {
    // Put back before each draw, because the call doubles it; a second draw would otherwise spread
    // around 20 s and break the bounds below.
    b.current = 10s;
    const Duration d = next_delay(b);
    EXPECT_GE(d, 8s);
    EXPECT_LT(d, 12s);
    low = std::min(low, d);
    high = std::max(high, d);
  }
  EXPECT_LT(low + 1s, high);
}

TEST(Backoff, ResetStartsOverAtTheInitialValueCappedAtThirty) {
  Backoff refusal = make(5s, false);
  // Hands out 5, 10, 20 and 30 s, so the reset starts from the cap.
  for (int i = 0; i < 4; ++i) next_delay(refusal);
  reset(refusal);
  EXPECT_EQ(next_delay(refusal), 5s);
  Backoff huge = make(45s, false);
  // make keeps an initial value above the cap for the first delay; only the reset brings it down
  // to 30 s.
  EXPECT_EQ(next_delay(huge), 45s);
  reset(huge);
  EXPECT_EQ(next_delay(huge), 30s);
}

TEST(Backoff, SipHashMatchesThePublishedVectors) {
  // The reference vectors of SipHash-2-4 under the key 00..0f: the empty message and the
  // 15 bytes 00..0e. The draws run the same code with one and three rounds.
  std::array<std::uint8_t, 15> m{};
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = std::uint8_t(i);
  // The key bytes 00..0f read as two little-endian words, so byte 00 is the lowest of k0.
  const std::uint64_t k0 = 0x0706050403020100ull, k1 = 0x0f0e0d0c0b0a0908ull;
  EXPECT_EQ(siphash(k0, k1, {}, 2, 4), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(siphash(k0, k1, m, 2, 4), 0xa129ca6149be45e5ull);
  EXPECT_NE(siphash13(k0, k1, {}), siphash(k0, k1, {}, 2, 4));
  EXPECT_NE(siphash13(k0 + 1, k1, {}), siphash13(k0, k1, {}));
}

TEST(Backoff, EachThreadDrawsFromItsOwnKeys) {
  double a = 0, b = 0;
  std::thread t1([&] { a = random_unit(); });
  std::thread t2([&] { b = random_unit(); });
  // Both joins must come before a and b are read: they make the threads' writes visible here.
  t1.join();
  t2.join();
  EXPECT_NE(a, b);
  for (double v : {a, b}) {
    EXPECT_GE(v, 0.0);
    EXPECT_LT(v, 1.0);
  }
}

}  // namespace
}  // namespace vt::backoff
