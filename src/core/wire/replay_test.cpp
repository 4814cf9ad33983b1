/*
 * Checks the replay window in two ways: tables of hand-picked edges around the 1024 acceptance
 * limit, the word boundaries and the 1088-bit record, and a long random run compared with a
 * std::set model. The tests build a window through mark(), ask accepts() about it, and also read
 * the bitmap directly, so a wrong bit shows up even where accepts() would hide it.
 */
#include "core/wire/replay.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace vt::replay {
namespace {

// Repeats the bit lookup without going through accepts(), so ages 1025 to 1087 can be seen too.
// The age must be below kBits, as the word index is not checked.
bool age_set(const ReplayWindow& w, std::uint64_t age) { return (w.bits[age / 64] >> (age % 64)) & 1u; }

ReplayWindow marked(std::initializer_list<std::uint32_t> seqs) {
  ReplayWindow w;
  for (auto s : seqs) mark(w, s);
  return w;
}

TEST(Replay, AcceptanceAroundTheHighest) {
  const std::uint32_t h = 5000;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> before;  // marked first
    std::uint32_t seq;
    bool accepted;
  };
  // The two H - 1025 rows differ only in whether the bit is set: that age lies inside the 1088-bit
  // record but past kMaxAge, so both are refused.
  const std::vector<Case> cases = {
      {"empty window takes 0", {}, 0, true},
      {"empty window takes anything", {}, 4294967295u, true},
      {"0 after install mark", {0}, 0, false},
      {"1 after install mark", {0}, 1, true},
      {"H + 1", {h}, h + 1, true},
      {"H again", {h}, h, false},
      {"H - 1 not seen", {h}, h - 1, true},
      {"H - 1024 not seen", {h}, h - 1024, true},
      {"H - 1024 seen", {h - 1024, h}, h - 1024, false},
      {"H - 1025 never seen", {h}, h - 1025, false},
      {"H - 1025 still held in the record", {h - 1025, h}, h - 1025, false},
      {"far above", {h}, 4294967295u, true},
      {"a seen number below H", {h - 7, h}, h - 7, false},
      {"its neighbour", {h - 7, h}, h - 6, true},
  };
  for (const auto& c : cases) {
    ReplayWindow w;
    for (auto s : c.before) mark(w, s);
    EXPECT_EQ(accepts(w, c.seq), c.accepted) << c.name;
  }
}

TEST(Replay, AcceptedOlderNumberIsTakenOnlyOnce) {
  // 2000 - 1024 = 976 has age 1024, the oldest still accepted, which is bit 0 of the last word.
  ReplayWindow w = marked({0, 2000});
  ASSERT_TRUE(accepts(w, 2000 - 1024));
  mark(w, 2000 - 1024);
  EXPECT_FALSE(accepts(w, 2000 - 1024));
  EXPECT_EQ(w.next, 2001u);
  EXPECT_TRUE(age_set(w, 1024));
}

TEST(Replay, ShiftsKeepOrClearTheOldHighest) {
  struct Case {
    const char* name;
    std::uint32_t jump;
    bool old_kept;
    std::uint64_t old_age;
  };
  const Case cases[] = {
      {"jump 1", 1, true, 1},
      {"jump 63", 63, true, 63},
      {"jump 64", 64, true, 64},
      {"jump 65", 65, true, 65},
      {"jump 1024", 1024, true, 1024},
      {"jump 1087 keeps it at the top age", 1087, true, 1087},
      {"jump 1088 clears everything", 1088, false, 0},
      {"jump far", 1000000, false, 0},
  };
  for (const auto& c : cases) {
    const std::uint32_t base = 10;
    // Marks 7 and 10, so the ages start as 3 and 0. A jump of 64 moves them to 67 and 64 and adds
    // the new number at age 0, three bits in all.
    ReplayWindow w = marked({base - 3, base});
    mark(w, base + c.jump);
    EXPECT_EQ(w.next, base + c.jump + 1u) << c.name;
    EXPECT_TRUE(age_set(w, 0)) << c.name;
    std::size_t set_bits = 0;
    for (auto word : w.bits) set_bits += static_cast<std::size_t>(__builtin_popcountll(word));
    if (c.old_kept) {
      EXPECT_TRUE(age_set(w, c.old_age)) << c.name;
      // base − 3 moves along unless it fell off the top.
      const bool low_kept = c.old_age + 3 < kBits;
      if (low_kept) {
        EXPECT_TRUE(age_set(w, c.old_age + 3)) << c.name;
      }
      // A jump of 1087 would put base - 3 at age 1090, past the top age, so two bits remain.
      EXPECT_EQ(set_bits, low_kept ? 3u : 2u) << c.name;
    } else {
      EXPECT_EQ(set_bits, 1u) << c.name;
    }
  }
}

TEST(Replay, MarkIgnoresAgesBeyondTheRecord) {
  ReplayWindow w = marked({5000});
  const ReplayWindow before = w;
  // 5000 - 1088 has age 1088, which would index word 17, one past the last.
  mark(w, 5000 - 1088);  // never passes accepts(); must not write outside the words
  mark(w, 0);
  EXPECT_EQ(w, before);
}

// Random arrivals against a plain model: the set of accepted numbers and the highest.
TEST(Replay, MatchesASetModelOverRandomArrivals) {
  // The fixed seed makes every run replay the same arrivals, so the round and arrival in a failure
  // message can be reproduced.
  std::mt19937_64 rng(12345);
  for (int round = 0; round < 20; ++round) {
    ReplayWindow w;
    std::set<std::uint64_t> seen;
    std::uint64_t highest = 0;
    bool any = false;
    std::uint64_t cursor = rng() % 4000000000u;
    for (int i = 0; i < 4000; ++i) {
      // Mostly near the front, some stragglers and some big jumps.
      const std::uint64_t r = rng() % 100;
      std::int64_t delta;
      if (r < 60) delta = static_cast<std::int64_t>(rng() % 5);
      else if (r < 90) delta = -static_cast<std::int64_t>(rng() % 1200);
      else if (r < 98) delta = static_cast<std::int64_t>(rng() % 1100);
      else delta = static_cast<std::int64_t>(rng() % 5000);
      const std::int64_t target = static_cast<std::int64_t>(cursor) + delta;
      if (target < 0 || target > 0xFFFFFFFFll) continue;
      const std::uint64_t seq = static_cast<std::uint64_t>(target);
      // Numbers older than kMaxAge are refused whether or not they were seen, just as accepts()
      // does it.
      const bool model = !any || seq > highest || (highest - seq <= kMaxAge && !seen.contains(seq));
      ASSERT_EQ(accepts(w, static_cast<std::uint32_t>(seq)), model) << round << " " << i;
      if (model) {
        mark(w, static_cast<std::uint32_t>(seq));
        seen.insert(seq);
        if (!any || seq > highest) highest = seq;
        any = true;
        // Later deltas are taken from the highest accepted number, so stragglers reach up to 1199
        // below it, past both the 1024 limit and the 1088 ages of the record.
        cursor = highest;
      }
      // The first arrival to get this far is always accepted, so highest is already set here.
      ASSERT_EQ(w.next, highest + 1);
      // Every age of the window against the model, walking the model down from the highest
      // alongside (a lookup per age made this test the suite's slowest); the first that differs.
      auto model_at = seen.rbegin();
      // kBits means that no age differs. The age <= highest bound in the loop keeps highest - age
      // from wrapping below zero.
      std::uint64_t differs = kBits;
      for (std::uint64_t age = 0; age < kBits && age <= highest; ++age) {
        const bool in_model = model_at != seen.rend() && *model_at == highest - age;
        if (in_model) ++model_at;
        if (age_set(w, age) != in_model) {
          differs = age;
          break;
        }
      }
      ASSERT_EQ(differs, kBits) << "the window and the model differ at that age (round " << round << ", arrival " << i
                                << ")";
    }
  }
}

}  // namespace
}  // namespace vt::replay
