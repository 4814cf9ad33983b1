#include "engine/util/meters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "engine/session/engine_core.h"
#include "engine/rt/stats.h"
#include "engine/ui/ui_test_fixture.h"

namespace vt::meters {
namespace {

using namespace std::chrono_literals;

using ui::testing::kNaN;

const Instant t0 = Instant{} + 1000s;

PeakSet inputs_only(std::vector<float> inputs) { return PeakSet{.inputs = std::move(inputs), .streams = {}, .monitor = 0, .live = 0}; }

TEST(UiMeters, TakingAStreamTableResetsEveryPeakAndListsTheSlotsInUse) {
  auto core = std::make_unique<engine_core::EngineCore>();
  auto& table = core->mix.member_meters;
  table[0].id_plus_one = 8;  // stream 7
  stats::raise_level(table[0].peak, 0.25f);
  table[3].id_plus_one = 1;  // stream 0, silent
  stats::raise_level(table[5].peak, 0.5f);  // a free slot's stale peak
  table[9].id_plus_one = 65536;  // stream 65535
  stats::raise_level(table[9].peak, 1.0f);

  const auto got = take_stream_peaks(table, &engine_core::MemberMeter::peak);
  EXPECT_EQ(got, (std::vector<StreamPeak>{{7, 0.25f}, {0, 0.0f}, {65535, 1.0f}}));
  for (const auto& slot : table) EXPECT_EQ(slot.peak.load(), 0u);
  EXPECT_EQ(take_stream_peaks(table, &engine_core::MemberMeter::peak),
            (std::vector<StreamPeak>{{7, 0.0f}, {0, 0.0f}, {65535, 0.0f}}));
}

TEST(UiMeters, MergingKeepsTheLargerPeakEverywhere) {
  struct Case {
    const char* name;
    PeakSet target;
    PeakSet source;
    PeakSet want;
  };
  const Case cases[] = {
      {"shorter target input list is extended with zeros", inputs_only({0.5f}), inputs_only({0.25f, 0.75f, 0.0f}),
       inputs_only({0.5f, 0.75f, 0.0f})},
      {"longer target keeps its tail", inputs_only({0.1f, 0.9f}), inputs_only({0.2f}), inputs_only({0.2f, 0.9f})},
      {"an incoming NaN never replaces a number", inputs_only({0.3f}), inputs_only({kNaN}), inputs_only({0.3f})},
      {"streams: same id raised, new id appended in order",
       {.inputs = {}, .streams = {{4, 0.5f}, {9, 0.1f}}, .monitor = 0.2f, .live = 0.7f},
       {.inputs = {}, .streams = {{9, 0.4f}, {2, 0.3f}, {4, 0.25f}}, .monitor = 0.6f, .live = 0.1f},
       {.inputs = {}, .streams = {{4, 0.5f}, {9, 0.4f}, {2, 0.3f}}, .monitor = 0.6f, .live = 0.7f}},
  };
  for (const auto& c : cases) {
    PeakSet t = c.target;
    merge_peaks(t, c.source);
    EXPECT_EQ(t, c.want) << c.name;
  }
  // A number replaces a NaN already held (NaN compares unequal, so checked apart).
  PeakSet t = inputs_only({kNaN});
  merge_peaks(t, inputs_only({0.4f}));
  EXPECT_EQ(t.inputs, std::vector<float>{0.4f});
}

TEST(UiMeters, LevelInDecibelsRoundedToHundredths) {
  struct Case {
    float peak;
    std::optional<float> want;
  };
  const Case cases[] = {
      {1.0f, 0.0f},    {0.5f, -6.02f},       {0.1f, -20.0f}, {2.0f, 6.02f},
      {0.0f, std::nullopt}, {-0.5f, std::nullopt}, {kNaN, std::nullopt},
      {1e-6f, -120.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(level_db(c.peak), c.want) << c.peak;
}

TEST(UiMeters, OneReaderSeesEachPeakOnce) {
  ReaderTable table;
  EXPECT_EQ(reader_step(table, "page", t0, inputs_only({0.5f})), inputs_only({0.5f}));
  EXPECT_EQ(reader_step(table, "page", t0 + 300ms, inputs_only({0.0f})), inputs_only({0.0f}));
  EXPECT_EQ(reader_step(table, "page", t0 + 600ms, inputs_only({0.25f})), inputs_only({0.25f}));
  ASSERT_EQ(table.readers.size(), 1u);
  EXPECT_EQ(table.readers[0].last_read, t0 + 600ms);
}

TEST(UiMeters, APeakTakenByOneReaderReachesTheOtherOnceAtItsNextRead) {
  ReaderTable table;
  reader_step(table, "a", t0, inputs_only({0.0f}));
  reader_step(table, "b", t0, inputs_only({0.0f}));
  // A's read takes the engine's 0.8; B has not seen it.
  EXPECT_EQ(reader_step(table, "a", t0 + 100ms, inputs_only({0.8f})), inputs_only({0.8f}));
  // B's read takes 0.1 fresh, and is shown A's 0.8 too.
  EXPECT_EQ(reader_step(table, "b", t0 + 200ms, inputs_only({0.1f})), inputs_only({0.8f}));
  // A was handed B's 0.1, not its own 0.8 again.
  EXPECT_EQ(reader_step(table, "a", t0 + 300ms, inputs_only({0.0f})), inputs_only({0.1f}));
  EXPECT_EQ(reader_step(table, "b", t0 + 400ms, inputs_only({0.0f})), inputs_only({0.0f}));
}

TEST(UiMeters, AnIdleReaderIsDroppedAndStartsEmptyWhenItReadsAgain) {
  ReaderTable table;
  reader_step(table, "shell", t0, inputs_only({0.0f}));
  reader_step(table, "events", t0 + 1s, inputs_only({0.9f}));  // the shell is owed 0.9
  // 9.99 s after its read the shell still counts.
  reader_step(table, "events", t0 + 9990ms, inputs_only({0.0f}));
  ASSERT_EQ(table.readers.size(), 2u);
  // 10 s after: the next read of any other reader drops it.
  reader_step(table, "events", t0 + 10s, inputs_only({0.0f}));
  ASSERT_EQ(table.readers.size(), 1u);
  EXPECT_EQ(table.readers[0].name, "events");
  // Back again, it sees only its own read's peaks, not the 0.9 it was owed.
  EXPECT_EQ(reader_step(table, "shell", t0 + 11s, inputs_only({0.2f})), inputs_only({0.2f}));
}

TEST(UiMeters, AReaderWhoseLastReadLiesAheadIsNeverIdle) {
  ReaderTable table;
  reader_step(table, "ahead", t0 + 60s, inputs_only({0.0f}));
  reader_step(table, "now", t0, inputs_only({0.3f}));
  ASSERT_EQ(table.readers.size(), 2u);
  EXPECT_EQ(reader_step(table, "ahead", t0 + 61s, inputs_only({0.0f})), inputs_only({0.3f}));
}

TEST(UiMeters, ANinthReaderEvictsTheOldestRead) {
  ReaderTable table;
  // Readers r0..r7, r3 read earliest; r5 and r6 read at the same time.
  const std::chrono::milliseconds at[8] = {50ms, 60ms, 70ms, 10ms, 80ms, 90ms, 90ms, 95ms};
  for (int i = 0; i < 8; ++i) reader_step(table, "r" + std::to_string(i), t0 + at[i], inputs_only({0.0f}));
  ASSERT_EQ(table.readers.size(), 8u);
  reader_step(table, "r8", t0 + 100ms, inputs_only({0.0f}));
  ASSERT_EQ(table.readers.size(), 8u);
  for (const auto& r : table.readers) EXPECT_NE(r.name, "r3");
  // A reader already in the table reads without evicting anyone.
  reader_step(table, "r0", t0 + 110ms, inputs_only({0.0f}));
  EXPECT_EQ(table.readers.size(), 8u);
}

TEST(UiMeters, LevelKeysFollowTheChannelCountTheFreshStreamsAndTheEar) {
  const PeakSet shown{.inputs = {1.0f, 0.0f, 0.5f, 0.9f},  // longer than the device now has
                      .streams = {{3, 0.5f}, {8, 1.0f}},  // 8 held no slot in this read
                      .monitor = 0.0f,
                      .live = 1.0f};
  const std::vector<StreamPeak> fresh = {{5, 0.0f}, {3, 0.0f}};
  Levels l = levels_of(shown, 3, fresh, false);
  EXPECT_EQ(l.input_levels, (std::vector<std::optional<float>>{0.0f, std::nullopt, -6.02f}));
  EXPECT_EQ(l.stream_levels, (std::vector<std::pair<std::uint16_t, std::optional<float>>>{{5, std::nullopt}, {3, -6.02f}}));
  EXPECT_EQ(l.monitor_level, std::nullopt);
  EXPECT_EQ(l.live_level, std::nullopt);
  l = levels_of(shown, 0, {}, true);
  EXPECT_TRUE(l.input_levels.empty());
  EXPECT_TRUE(l.stream_levels.empty());
  EXPECT_EQ(l.live_level, 0.0f);
}

}  // namespace
}  // namespace vt::meters
