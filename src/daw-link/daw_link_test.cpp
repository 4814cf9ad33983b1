#include "daw-link/daw_link.h"

#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

namespace vt::daw_link {
namespace {

// SplitMix64 seeded with 0 yields these first outputs (the state advances by the golden
// gamma before each mix); they pin the mixing constants and shifts.
TEST(OwnerSeed, MixMatchesSplitMix64Sequence) {
  EXPECT_EQ(splitmix64_mix(0x9e3779b97f4a7c15ull), 0xe220a8397b1dcdafull);
  EXPECT_EQ(splitmix64_mix(0x9e3779b97f4a7c15ull * 2), 0x6e789e6aa1b965f4ull);
  EXPECT_EQ(splitmix64_mix(0x9e3779b97f4a7c15ull * 3), 0x06c45d188009454full);
}

TEST(OwnerSeed, SeedCombinesClockAndProcessId) {
  // x = t XOR (p << 32); seed = mix(x + gamma). With t = 0 and p = 0 this is the first
  // SplitMix64 output of state 0.
  EXPECT_EQ(seed_from(0, 0), 0xe220a8397b1dcdafull);
  EXPECT_EQ(seed_from(5, 1), splitmix64_mix(((1ull << 32) ^ 5) + 0x9e3779b97f4a7c15ull));
  EXPECT_NE(seed_from(1000, 7), seed_from(1000, 8));
}

TEST(OwnerSeed, TokensFollowSeedAndNeverZero) {
  EXPECT_EQ(token_from(0, 0), 0xe220a8397b1dcdafull);
  EXPECT_EQ(token_from(0, 0x9e3779b97f4a7c15ull), splitmix64_mix(0x9e3779b97f4a7c15ull * 2));
  // mix(0) is 0: the seed that lands there must give 1 instead.
  EXPECT_EQ(token_from(0 - 0x9e3779b97f4a7c15ull, 0), 1u);
}

TEST(OwnerSeed, SeedIsSharedAndTokensAreDistinctAcrossThreads) {
  const std::uint64_t seed = owner_seed();
  std::vector<std::vector<std::uint64_t>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& out : drawn)
    threads.emplace_back([&out, seed] {
      EXPECT_EQ(owner_seed(), seed);
      for (int i = 0; i < 500; ++i) out.push_back(owner_token());
    });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (auto& out : drawn) all.insert(out.begin(), out.end());
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.count(0), 0u);
}

}  // namespace
}  // namespace vt::daw_link
