#include "engine/util/lock_order.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

namespace vt::lock_order {
namespace {

enum class Rank : std::uint8_t { first = 1, second = 2, third = 3 };

std::vector<std::pair<unsigned, unsigned>> reports;
void record(std::uint8_t held, std::uint8_t wanted) { reports.emplace_back(held, wanted); }

// Records the reports of one test instead of aborting.
class LockOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!checked()) GTEST_SKIP() << "the lock order is checked only where VT_CHECK_LOCK_ORDER is set";
    reports.clear();
    previous_ = set_report(record);
  }
  void TearDown() override {
    if (checked()) set_report(previous_);
  }
  Report previous_ = nullptr;
  Mutex<Rank::first> a;
  Mutex<Rank::second> b;
  Mutex<Rank::third> c;
};

TEST_F(LockOrder, TakingTheRanksUpwardIsQuietAndTakingOneBackwardIsReported) {
  {
    std::lock_guard ha(a);
    std::lock_guard hb(b);
    std::lock_guard hc(c);
  }
  {
    std::lock_guard ha(a);
    std::lock_guard hc(c);  // skipping a rank is fine
  }
  EXPECT_TRUE(reports.empty());
  {
    // Mutexes of their own: ThreadSanitizer would rightly call a and c taken both ways a
    // possible deadlock.
    Mutex<Rank::first> low;
    Mutex<Rank::third> high;
    std::lock_guard hh(high);
    std::lock_guard hl(low);
  }
  EXPECT_EQ(reports, (std::vector<std::pair<unsigned, unsigned>>{{3, 1}}));
  // Released, the higher rank no longer counts.
  reports.clear();
  {
    std::lock_guard hb(b);
  }
  std::lock_guard ha(a);
  EXPECT_TRUE(reports.empty());
}

TEST_F(LockOrder, TwoMutexesOfOneRankHeldAtOnceAreReported) {
  // Two links' mutexes of the same kind: neither order is written, so either may deadlock.
  Mutex<Rank::second> other;
  std::lock_guard h1(b);
  std::lock_guard h2(other);
  EXPECT_EQ(reports, (std::vector<std::pair<unsigned, unsigned>>{{2, 2}}));
}

TEST_F(LockOrder, ReleasesInAnyOrderForgetOnlyWhatWasReleased) {
  std::unique_lock ha(a);
  std::unique_lock hb(b);
  ha.unlock();  // b is still held
  Mutex<Rank::first> other_low;  // not a again: ThreadSanitizer would see a and b both ways
  { std::lock_guard again(other_low); }
  EXPECT_EQ(reports, (std::vector<std::pair<unsigned, unsigned>>{{2, 1}}));
  reports.clear();
  hb.unlock();
  { std::lock_guard hc(c); }
  { std::lock_guard ha2(a); }
  EXPECT_TRUE(reports.empty());
}

TEST_F(LockOrder, ATryLockIsNotCheckedButWhatItHoldsCounts) {
  std::unique_lock hc(c);
  std::unique_lock ha(a, std::try_to_lock);  // cannot wait, so cannot deadlock
  ASSERT_TRUE(ha.owns_lock());
  EXPECT_TRUE(reports.empty());
  ha.unlock();
  hc.unlock();
  ASSERT_TRUE(c.try_lock());
  { std::lock_guard later(a); }  // waits while the try-locked rank 3 is held
  c.unlock();
  EXPECT_EQ(reports, (std::vector<std::pair<unsigned, unsigned>>{{3, 1}}));
}

TEST_F(LockOrder, EachThreadKeepsItsOwnHolds) {
  std::lock_guard hc(c);
  std::thread other([&] { std::lock_guard ha(a); });  // holds nothing of this thread's
  other.join();
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace vt::lock_order
