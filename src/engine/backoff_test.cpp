/*
 * Pins the delay sequence, the 30 s limit and the jitter of next_delay and reset. Most checks
 * compare exact values, using the overload with a given r where jitter is on; the loop with real
 * random draws can check bounds only.
 */
#include "engine/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace vt::backoff {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, DoublesUpToThirtySecondsWithoutJitter) {
  Backoff b = make(1s, false);
  std::vector<Duration> got;
  for (int i = 0; i < 7; ++i) got.push_back(next_delay(b));
  EXPECT_EQ(got, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  Backoff ten = make(10s, false);
  got.clear();
  for (int i = 0; i < 4; ++i) got.push_back(next_delay(ten));
  EXPECT_EQ(got, (std::vector<Duration>{10s, 20s, 30s, 30s}));
}

TEST(Backoff, TheCapHoldsExactly) {
  struct Case {
    Duration current;
    // 15.6 s is above half the cap and gives 30 s, not 31.2 s; exactly 15 s still doubles, to the
    // same 30 s.
    Duration doubled;
  } cases[] = {{15600ms, 30s}, {15s, 30s}, {29900ms, 30s}, {14999ms, 29998ms}, {Duration(1), Duration(2)}};
  for (const auto& c : cases) {
    Backoff b{1s, c.current, false};
    EXPECT_EQ(next_delay(b), c.current);
    EXPECT_EQ(b.current, c.doubled) << c.current.count();
  }
}

TEST(Backoff, JitterSpreadsTheHandedOutValueOnly) {
  struct Case {
    double r;
    // For r = 0.75 the factor is 1 + 0.2 * 0.5 = 1.1, so 10 s becomes 11 s.
    Duration want;
  } cases[] = {{0.0, 8s}, {0.5, 10s}, {0.75, 11s}};
  for (const auto& c : cases) {
    Backoff b = make(10s, true);
    EXPECT_EQ(next_delay(b, c.r), c.want) << c.r;
    EXPECT_EQ(b.current, 20s);
  }
  Backoff b = make(10s, true);
  for (int i = 0; i < 200; ++i) {
    // Without this the delay would grow to 20 s and then 30 s, outside the bounds below.
    b.current = 10s;
    const Duration d = next_delay(b);
    EXPECT_GE(d, 8s);
    EXPECT_LT(d, 12s);
  }
}

TEST(Backoff, ResetGoesBackToTheInitialDelayAtMostThirtySeconds) {
  Backoff b = make(5s, false);
  next_delay(b);
  next_delay(b);
  reset(b);
  EXPECT_EQ(next_delay(b), 5s);
  // make does not apply the cap, so this record starts above it until reset.
  Backoff big = make(45s, false);
  reset(big);
  EXPECT_EQ(big.current, 30s);
}

}  // namespace
}  // namespace vt::backoff
