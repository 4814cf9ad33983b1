/*
 * Tests fill with the system's sources and with fakes that fail or write a known byte, covering
 * each path through it: primary, fallback and both failing.
 */
#include "platform/random.h"

#include <array>
#include <gtest/gtest.h>

namespace vt::random {
namespace {

std::uint32_t fails_with_top_bit(std::span<std::uint8_t>) { return 0x80000057u; }
std::uint32_t fails_plain(std::span<std::uint8_t>) { return 5; }
std::uint32_t fills_sevens(std::span<std::uint8_t> out) {
  for (auto& b : out) b = 7;
  return 0;
}

// Restores the system's sources even when an ASSERT leaves the test early, so that no fake reaches
// the next test.
struct RestoreSources {
  ~RestoreSources() { set_sources_for_testing(nullptr, nullptr); }
};

TEST(Random, SystemSourceFillsAndDiffers) {
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(fill(a).has_value());
  ASSERT_TRUE(fill(b).has_value());
  EXPECT_NE(a, b);
}

TEST(Random, SystemFallbackFillsWhenPrimaryFails) {
  RestoreSources restore;
  // The null fallback keeps the system's own one, which is thereby tested for real.
  set_sources_for_testing(fails_plain, nullptr);
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(fill(a).has_value());
  ASSERT_TRUE(fill(b).has_value());
  EXPECT_NE(a, b);
}

TEST(Random, FallbackServesWhenPrimaryFails) {
  RestoreSources restore;
  set_sources_for_testing(fails_plain, fills_sevens);
  std::array<std::uint8_t, 6> out{};
  ASSERT_TRUE(fill(out).has_value());
  for (auto b : out) EXPECT_EQ(b, 7);
}

TEST(Random, BothFailingReportsPrimaryStatusWithoutTopBit) {
  RestoreSources restore;
  // The two statuses differ, so the result shows that the primary's 0x80000057 was reported and
  // not the fallback's 5.
  set_sources_for_testing(fails_with_top_bit, fails_plain);
  std::array<std::uint8_t, 6> out{};
  auto r = fill(out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), 0x57u);
}

}  // namespace
}  // namespace vt::random
