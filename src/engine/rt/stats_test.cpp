/*
 * Checks the engine's statistics as a reader sees them: the text table that step returns and the
 * snapshot that published_copy hands out. A test writes the atomic cells of an EngineStats,
 * directly or through record_round_trip, raise and lower, then calls step with a second number and
 * compares the outcome. The snapshot changes with step, so published_copy has to come after it.
 * Per-second minima and maxima start again with the next step, while lifetime totals, the
 * histogram and its peak carry on. The last test runs step while five other threads write.
 */
#include "engine/rt/stats.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vt::stats {
namespace {

// Splits at newlines and keeps empty pieces. Empty text gives one empty line and a trailing
// newline would give an extra one, so comparing whole vectors also proves that the table ends
// without a newline.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    // On the last line end is npos; end - start is then still larger than what remains, and substr
    // cuts it to the rest of the text.
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// The number right after `marker` in `text`, if the marker is there.
std::optional<std::uint64_t> number_after(const std::string& text, const std::string& marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::uint64_t v = 0;
  const char* first = text.data() + at + marker.size();
  // from_chars does not skip blanks, so the marker has to reach right up to the first digit. A
  // number padded with spaces after the marker gives nullopt, as a missing marker does. Reading
  // stops at the first character that is not a digit.
  if (std::from_chars(first, text.data() + text.size(), v).ec != std::errc()) return std::nullopt;
  return v;
}

// The figures line of a second in which nothing was measured. A dash means no value at all, which
// differs from a measured zero; the edge cases below tell the two apart.
const std::string kQuietSecond =
    "    來回 —(最小/平均/最大)| 回呼間隔最長 輸入 0.00 輸出 0.00 ms | 單次 frames 最多 輸入 0 輸出 0 | "
    "佇列最低 — | 播出最大 無聲";

// Overwrites whatever the cell holds, unlike raise and lower, so a test can also put a minimum up
// or a maximum down.
void set(std::atomic<std::uint64_t>& cell, std::uint64_t v) { cell.store(v); }

// Filled by position in the tests, so the field order matters. The defaulted equality lets one
// check compare the five values together.
struct Totals {
  std::uint64_t sent, received, lost, reordered, discarded;
  bool operator==(const Totals&) const = default;
};

void set_totals(EngineStats& st, const Totals& t) {
  set(st.sent, t.sent);
  set(st.received, t.received);
  set(st.lost, t.lost);
  set(st.reordered, t.reordered);
  set(st.discarded, t.discarded);
}

// The order here must match the fields of Totals, since the braces fill them by position.
Totals totals_of(const StatsSnapshot& s) {
  return {s.sent, s.received, s.lost, s.reordered, s.discarded};
}

// The per-second figures of the callbacks, besides the round trips and the rows.
struct Second {
  // Units follow from the expected texts: the queue low is in samples, the gaps are in
  // microseconds, and the peak is in millionths of full scale, so 1000000 prints as 0.0 dB.
  // device_frames does not show in the table; it is checked through last_device_frames_max.
  std::uint64_t queue_low, output_peak, input_gap_us, output_gap_us, input_frames,
      output_frames, device_frames;
};

void set_second(EngineStats& st, const Second& s) {
  set(st.queue_low, s.queue_low);
  set(st.output_peak, s.output_peak);
  set(st.input_gap_max_us, s.input_gap_us);
  set(st.output_gap_max_us, s.output_gap_us);
  set(st.input_frames_max, s.input_frames);
  set(st.output_frames_max, s.output_frames);
  set(st.device_frames_max, s.device_frames);
}

void fill_player(PeerStats& p) {
  set(p.in_use, 1);
  set(p.source_id, 7);
  set(p.underruns, 2);
  set(p.skipped, 480);
  set(p.lost, 3);
  set(p.reordered, 1);
  set(p.target, 96);
  set(p.rate_ppm, 1000500);
  set(p.queue_min, 48);
  set(p.queue_max, 144);
  set(p.frame_samples, 64);
}

TEST(Stats, FullTableText) {
  EngineStats st;
  fill_player(st.peers[0]);
  set(st.peers[1].source_id, 99);  // not in use: no row
  // Slot 2 follows an unused slot. Its target of 120 samples gives 2.50 ms and its rate of 999000
  // gives -0.100%; the counters not set here must print as zero.
  PeerStats& own = st.peers[2];
  set(own.in_use, 1);
  set(own.source_id, 12);
  set(own.own, 1);
  set(own.paused, 1);
  set(own.target, 120);
  set(own.rate_ppm, 999000);
  // The fifth total, 4 discarded, has no place in the table header and is checked through the
  // snapshot alone.
  set_totals(st, {1234, 5678, 9, 2, 4});
  record_round_trip(st, 1000);
  record_round_trip(st, 2500);
  // The sum is 6501 µs over three trips, an average of exactly 2167 µs. The table rounds it to
  // 2.17 ms, while the snapshot keeps 2.167.
  record_round_trip(st, 3001);
  // Half of full scale is 20·log10(0.5), about -6.02, hence the -6.0 dB below; 10666 µs rounds to
  // 10.67 ms.
  set_second(st, {96, 500000, 2500, 10666, 128, 256, 512});
  set(st.rx_pkts, 100);
  set(st.rx_late, 2);
  set(st.rx_lost, 1);
  set(st.rx_jitter_sum_us, 3000);
  set(st.rx_jitter_count, 2);

  // The jitter shown is the sum over the count: 3000 / 2 = 1500 µs, or 1.5 ms. Second 1 is not a
  // multiple of ten, so no percentile line follows.
  EXPECT_EQ(step(st, 1),
            "聽 2 位 | 送    1234 收    5678 掉    9 亂序    2\n"
            "  樂手   7       | 目標  2.00 ms 佇列  1.00– 3.00 ms 速度 +0.050% | 斷    2 次 跳過    480 樣本 | 掉    3 亂序   1\n"
            "  樂手  12(自己) | 目標  2.50 ms 佇列    (暫停中)    速度 -0.100% | 斷    0 次 跳過      0 樣本 | 掉    0 亂序   0\n"
            "    來回 1.00/2.17/3.00 ms(最小/平均/最大)| 回呼間隔最長 輸入 2.50 輸出 10.67 ms | 單次 frames 最多 輸入 128 輸出 256 | 佇列最低 96 | 播出最大 -6.0 dB\n"
            "    下載 jitter 1.5 ms | 量到 100 份 晚到 2 掉 1");

  const StatsSnapshot snap = published_copy(st);
  ASSERT_TRUE(snap.last_rtt_ms.has_value());
  EXPECT_DOUBLE_EQ(*snap.last_rtt_ms, 2.167);
  // Row values are already rounded when published: 64 samples are 1.333… ms, but the row holds
  // 1.33. The exact comparison below depends on that.
  const StatsRow first{.queue_known = 1, .queue_min_ms = 1.0, .queue_max_ms = 3.0,
                       .target_ms = 2.0, .frame_ms = 1.33, .speed_pct = 0.05, .underruns = 2,
                       .skipped = 480, .lost = 3, .reordered = 1, .source_id = 7};
  // Rows are packed, so slot 2 arrives as rows[1]. The assert stops the test before a missing row
  // could be indexed.
  ASSERT_EQ(snap.rows.size(), 2u);
  EXPECT_EQ(snap.rows[0], first);
  EXPECT_EQ(snap.rows[1].queue_known, 0u);
  EXPECT_TRUE(snap.rows[1].own);
  EXPECT_TRUE(snap.rows[1].paused);
  EXPECT_DOUBLE_EQ(snap.rows[1].speed_pct, -0.1);
  EXPECT_EQ(totals_of(snap), (Totals{1234, 5678, 9, 2, 4}));
  // step keeps the finished second's maxima in the last_ cells when it resets the running ones.
  EXPECT_EQ(st.last_input_frames_max, 128u);
  EXPECT_EQ(st.last_device_frames_max, 512u);
  // Used slots start a new second; the unused one is left alone.
  EXPECT_EQ(st.peers[0].queue_min, kLargest);
  EXPECT_EQ(st.peers[0].queue_max, 0u);
  // kLargest is the start value of a minimum and stands for "nothing measured".
  EXPECT_EQ(st.peers[1].queue_min, kLargest);
}

// setup works on a fresh EngineStats and step then runs once with the given second. Since expected
// is the whole table, an additional line fails the case just as a wrong one does.
struct EdgeCase {
  const char* name;
  std::function<void(EngineStats&)> setup;
  std::uint64_t seconds;
  std::vector<std::string> expected;  // the whole table, line by line
};

TEST(Stats, EdgeCases) {
  const std::string empty_header = "聽 0 位 | 送       0 收       0 掉    0 亂序    0";
  const std::string one_header = "聽 1 位 | 送       0 收       0 掉    0 亂序    0";
  const std::string row_start = "  樂手   7       | 目標  2.00 ms 佇列 ";
  const std::string row_end = " 速度 +0.050% | 斷    2 次 跳過    480 樣本 | 掉    3 亂序   1";
  // A pause and a missing queue measurement give the same text. It takes 14 columns, counting the
  // wide characters as two, as " 1.00– 3.00 ms" does, so the columns after it stay aligned.
  const std::string paused = row_start + "   (暫停中)   " + row_end;
  // In the 32-bit case both counts are cut from 5000000000 to 4294967295, but the jitter sum is
  // not: 4294967295000 / 4294967295 = 1000 µs gives 1.0 ms. A capped sum would print 0.0. Seconds
  // 10 and 11 differ in the percentile line alone, which appears on multiples of ten, even with an
  // empty histogram.
  const std::vector<EdgeCase> cases = {
      {"no players", [](EngineStats&) {}, 1, {empty_header, kQuietSecond}},
      {"paused player with a queue measurement",
       [](EngineStats& s) {
         // The queue cells do hold 48 and 144 here, so this shows that the pause wins over a
         // measurement.
         fill_player(s.peers[0]);
         set(s.peers[0].paused, 1);
       },
       1, {one_header, paused, kQuietSecond}},
      {"player without a queue measurement",
       [](EngineStats& s) {
         fill_player(s.peers[0]);
         set(s.peers[0].queue_min, kLargest);
       },
       1, {one_header, paused, kQuietSecond}},
      {"player in the last slot",
       [](EngineStats& s) { fill_player(s.peers[kPeerRows - 1]); }, 1,
       {one_header, row_start + " 1.00– 3.00 ms" + row_end, kQuietSecond}},
      {"full-scale peak",
       [](EngineStats& s) { set(s.output_peak, 1000000); }, 1,
       {empty_header,
        "    來回 —(最小/平均/最大)| 回呼間隔最長 輸入 0.00 輸出 0.00 ms | 單次 frames 最多 輸入 0 輸出 0 | "
        "佇列最低 — | 播出最大 0.0 dB"}},
      {"queue low of zero samples",
       [](EngineStats& s) { set(s.queue_low, 0); }, 1,
       {empty_header,
        "    來回 —(最小/平均/最大)| 回呼間隔最長 輸入 0.00 輸出 0.00 ms | 單次 frames 最多 輸入 0 輸出 0 | "
        "佇列最低 0 | 播出最大 無聲"}},
      {"a round trip of zero counts as a measurement",
       [](EngineStats& s) { record_round_trip(s, 0); }, 1,
       {empty_header,
        "    來回 0.00/0.00/0.00 ms(最小/平均/最大)| 回呼間隔最長 輸入 0.00 輸出 0.00 ms | 單次 frames 最多 輸入 0 輸出 0 | "
        "佇列最低 — | 播出最大 無聲"}},
      {"empty histogram on a tenth second", [](EngineStats&) {}, 10,
       {empty_header, kQuietSecond, "    累計 0 包"}},
      {"no percentile line on other seconds",
       [](EngineStats& s) { record_round_trip(s, 0); }, 11,
       {empty_header,
        "    來回 0.00/0.00/0.00 ms(最小/平均/最大)| 回呼間隔最長 輸入 0.00 輸出 0.00 ms | 單次 frames 最多 輸入 0 輸出 0 | "
        "佇列最低 — | 播出最大 無聲"}},
      {"only losses give a link line, jitter unknown",
       [](EngineStats& s) { set(s.rx_lost, 3); }, 1,
       {empty_header, kQuietSecond, "    下載 jitter — | 量到 0 份 晚到 0 掉 3"}},
      {"late packets alone give no link line",
       [](EngineStats& s) { set(s.rx_late, 3); }, 1, {empty_header, kQuietSecond}},
      {"link counters capped at 32 bits",
       [](EngineStats& s) {
         set(s.rx_pkts, 5000000000u);
         set(s.rx_jitter_count, 5000000000u);
         set(s.rx_jitter_sum_us, 4294967295000u);
       },
       1, {empty_header, kQuietSecond, "    下載 jitter 1.0 ms | 量到 4294967295 份 晚到 0 掉 0"}},
  };
  for (const EdgeCase& c : cases) {
    EngineStats st;
    c.setup(st);
    EXPECT_EQ(lines_of(step(st, c.seconds)), c.expected) << c.name;
  }
}

// The first second gets the more extreme figures and the next one milder ones. If a reset were
// missing, raise and lower would keep the old value and the text of the second step would show it.
TEST(Stats, EachSecondTakesItsOwnFigures) {
  EngineStats st;
  fill_player(st.peers[0]);
  record_round_trip(st, 3000);
  set_second(st, {96, 500000, 9000, 9000, 512, 512, 512});
  step(st, 1);  // nothing is logged here (audio closed), but the second is taken

  // Smaller maxima and larger minima than last second: only a reset lets them through.
  record_round_trip(st, 5000);
  set(st.peers[0].queue_min, 96);
  set(st.peers[0].queue_max, 96);
  lower(st.queue_low, 200);
  // A tenth of full scale, which is -20.0 dB.
  raise(st.output_peak, 100000);
  raise(st.input_gap_max_us, 1000);
  raise(st.output_gap_max_us, 2000);
  raise(st.input_frames_max, 64);
  raise(st.output_frames_max, 32);
  raise(st.device_frames_max, 16);
  const std::vector<std::string> second = lines_of(step(st, 2));
  ASSERT_EQ(second.size(), 3u);
  EXPECT_NE(second[1].find("佇列  2.00– 2.00 ms"), std::string::npos) << second[1];
  EXPECT_EQ(second[2],
            "    來回 5.00/5.00/5.00 ms(最小/平均/最大)| 回呼間隔最長 輸入 1.00 輸出 2.00 ms | 單次 frames 最多 輸入 64 輸出 32 | "
            "佇列最低 200 | 播出最大 -20.0 dB");
  EXPECT_EQ(st.last_input_frames_max, 64u);
  EXPECT_EQ(st.last_device_frames_max, 16u);

  // Nothing written since: every per-second figure is back at its start.
  const std::vector<std::string> third = lines_of(step(st, 3));
  ASSERT_EQ(third.size(), 3u);
  // The player is still in use, but its queue minimum is back at kLargest, so the row falls back
  // to the text for no measurement.
  EXPECT_NE(third[1].find("   (暫停中)   "), std::string::npos) << third[1];
  EXPECT_EQ(third[2], kQuietSecond);
  EXPECT_EQ(st.last_input_frames_max, 0u);
  EXPECT_EQ(st.last_device_frames_max, 0u);
}

// The snapshot's last round trip is empty until a step has seen a measurement; later seconds
// without one leave it as it was.
TEST(Stats, LastRoundTripKeptWithoutMeasurements) {
  EngineStats st;
  EXPECT_FALSE(published_copy(st).last_rtt_ms.has_value());
  step(st, 1);
  EXPECT_FALSE(published_copy(st).last_rtt_ms.has_value());

  // Whole-number average: 9 µs / 2 is 4 µs.
  record_round_trip(st, 4);
  record_round_trip(st, 5);
  step(st, 2);
  EXPECT_EQ(published_copy(st).last_rtt_ms, 0.004);

  record_round_trip(st, 2000);
  step(st, 3);
  EXPECT_EQ(published_copy(st).last_rtt_ms, 2.0);
  // The table and the snapshot part ways here: the quiet second prints a dash, while last_rtt_ms
  // still holds 2.0.
  const std::vector<std::string> quiet = lines_of(step(st, 4));
  EXPECT_EQ(quiet[1], kQuietSecond);
  EXPECT_EQ(published_copy(st).last_rtt_ms, 2.0);
}

// Publishing must replace the row list: once the slot is released, the row of the previous second
// has to disappear. The five totals differ from one another, so two swapped fields would be
// noticed.
TEST(Stats, PublishReplacesRowsAndCopiesTotals) {
  EngineStats st;
  fill_player(st.peers[3]);
  set(st.sent, 10);
  step(st, 1);
  EXPECT_EQ(published_copy(st).rows.size(), 1u);
  EXPECT_EQ(published_copy(st).rows[0].source_id, 7u);

  set(st.peers[3].in_use, 0);
  set_totals(st, {11, 12, 13, 14, 15});
  step(st, 2);
  const StatsSnapshot snap = published_copy(st);
  EXPECT_TRUE(snap.rows.empty());
  EXPECT_EQ(totals_of(snap), (Totals{11, 12, 13, 14, 15}));
}

// Running totals of a link, not per-second amounts; the expected lines show what step makes of two
// successive sets.
struct LinkTotals {
  std::uint64_t pkts, late, lost, jitter_sum_us, jitter_count;
};

TEST(Stats, LinkLinePerSecondAndAfterReset) {
  // Second 2 shows the differences: 150 - 100 = 50 packets, 4 - 3 = 1 lost, and (1600 - 1000) /
  // (12 - 10) = 300 µs of jitter. In the fifth entry the packet count rises while the jitter sum
  // falls from 400 to 100, so plain totals are shown: 30 packets and 100 / 5 = 20 µs, printed as
  // 0.0. The last entry has a new packet but no new jitter sample, hence the dash.
  const std::vector<std::pair<LinkTotals, std::string>> seconds = {
      {{100, 5, 3, 1000, 10}, "    下載 jitter 0.1 ms | 量到 100 份 晚到 5 掉 3"},
      {{150, 5, 4, 1600, 12}, "    下載 jitter 0.3 ms | 量到 50 份 晚到 0 掉 1"},
      {{150, 5, 4, 1600, 12}, ""},  // nothing new: no line
      // A new link: totals went down, the current values are shown.
      {{20, 0, 0, 400, 4}, "    下載 jitter 0.1 ms | 量到 20 份 晚到 0 掉 0"},
      // Only the jitter sum went down: still the current values, for all five.
      {{30, 0, 0, 100, 5}, "    下載 jitter 0.0 ms | 量到 30 份 晚到 0 掉 0"},
      {{31, 0, 0, 100, 5}, "    下載 jitter — | 量到 1 份 晚到 0 掉 0"},
  };
  // One object serves the whole list, because step compares with the totals it saw the second
  // before. The six seconds stay below ten, so no percentile line gets in between.
  EngineStats st;
  std::uint64_t second = 1;
  for (const auto& [totals, expected] : seconds) {
    set(st.rx_pkts, totals.pkts);
    set(st.rx_late, totals.late);
    set(st.rx_lost, totals.lost);
    set(st.rx_jitter_sum_us, totals.jitter_sum_us);
    set(st.rx_jitter_count, totals.jitter_count);
    const std::vector<std::string> lines = lines_of(step(st, second));
    if (expected.empty()) {
      EXPECT_EQ(lines.size(), 2u) << "second " << second;
    } else {
      ASSERT_EQ(lines.size(), 3u) << "second " << second;
      EXPECT_EQ(lines[2], expected) << "second " << second;
    }
    ++second;
  }
}

// Both values end up at 4294967295, so the second step sees no change and prints no link line. Cut
// to its low 32 bits instead, 6000000000 would become 1704999999 + 32705, a drop that would look
// like a new link.
TEST(Stats, LinkCountersAtTheCapDoNotWrap) {
  EngineStats st;
  set(st.rx_pkts, 4294967295u);
  EXPECT_EQ(lines_of(step(st, 1)).size(), 3u);
  set(st.rx_pkts, 6000000000u);  // still the capped value: no difference
  EXPECT_EQ(lines_of(step(st, 2)).size(), 2u);
}

TEST(Stats, RecordRoundTrip) {
  EngineStats st;
  // Bins are 100 µs wide: 99 falls in bin 0 and 100 in bin 1. Bin 499 takes 49900 µs and
  // everything longer.
  const std::vector<std::pair<std::int64_t, std::size_t>> trips = {
      {0, 0}, {99, 0}, {100, 1}, {49899, 498}, {49900, 499}, {1000000000, 499}};
  std::uint64_t sum = 0;
  for (const auto& [rtt, bin] : trips) {
    // Bins 0 and 499 are hit twice, so the check is on the increase and not on a count of one.
    const std::uint64_t before = st.rtt_histogram[bin];
    record_round_trip(st, rtt);
    EXPECT_EQ(st.rtt_histogram[bin], before + 1) << rtt;
    sum += std::uint64_t(rtt);
  }
  record_round_trip(st, -1);  // a clock step backwards: no measurement
  EXPECT_EQ(st.rtt_min_us, 0u);
  EXPECT_EQ(st.rtt_max_us, 1000000000u);
  EXPECT_EQ(st.rtt_sum_us, sum);
  EXPECT_EQ(st.rtt_count, trips.size());
  // The peak keeps the full value even though the histogram puts such a trip in its last bin.
  EXPECT_EQ(st.rtt_peak_us, 1000000000u);
  std::uint64_t total = 0;
  for (const auto& b : st.rtt_histogram) total += b;
  EXPECT_EQ(total, trips.size());

  // A fresh object shows that a negative trip leaves the minimum at its start value; above, a
  // minimum of 0 was already in place.
  EngineStats only_negative;
  record_round_trip(only_negative, -5000);
  EXPECT_EQ(only_negative.rtt_min_us, kLargest);
  EXPECT_EQ(only_negative.rtt_count, 0u);
}

// The bins are written straight into the histogram, bypassing record_round_trip, so the peak has
// to be given separately.
struct PercentileCase {
  const char* name;
  std::vector<std::pair<std::size_t, std::uint64_t>> bins;  // bin, count
  std::uint64_t peak_us;
  std::string expected;
};

TEST(Stats, PercentileLine) {
  // A percentile is the lower edge of the first bin where the running sum reaches the rounded-up
  // share. With three trips p50 needs 1.5, so 2, which is reached in bin 2: 0.2 ms. The long-trip
  // counts start at bins 50, 100 and 200, so a trip in bin 50 already counts as over 5 ms.
  const std::vector<PercentileCase> cases = {
      {"spread over the thresholds",
       {{3, 500}, {12, 450}, {55, 40}, {120, 9}, {499, 1}},
       80123,
       "    累計 1000 包 | p50 0.3 p95 1.2 p99 5.5 p99.9 12.0 最大 80.1 ms | >5 ms 50 次 >10 ms 10 次 >20 ms 1 次"},
      {"the running sum must reach the rounded-up count",
       {{1, 1}, {2, 1}, {3, 1}},
       300,
       "    累計 3 包 | p50 0.2 p95 0.3 p99 0.3 p99.9 0.3 最大 0.3 ms | >5 ms 0 次 >10 ms 0 次 >20 ms 0 次"},
      {"bin edges of the long-trip counts",
       {{49, 1}, {50, 1}, {99, 1}, {100, 1}, {199, 1}, {200, 1}},
       20000,
       "    累計 6 包 | p50 9.9 p95 20.0 p99 20.0 p99.9 20.0 最大 20.0 ms | >5 ms 5 次 >10 ms 3 次 >20 ms 1 次"},
  };
  for (const PercentileCase& c : cases) {
    EngineStats st;
    for (const auto& [bin, count] : c.bins) set(st.rtt_histogram[bin], count);
    set(st.rtt_peak_us, c.peak_us);
    const std::vector<std::string> first = lines_of(step(st, 10));
    EXPECT_EQ(first.back(), c.expected) << c.name;
    // Never reset: the next tenth second shows the same figures.
    EXPECT_EQ(lines_of(step(st, 20)).back(), c.expected) << c.name;
  }
}

// Adds up what the separate seconds report while writers keep going. An update lost between step's
// reading and its reset, or counted twice, would make the sums differ from the fixed amounts
// written.
TEST(Stats, ConcurrentWritersLoseNothing) {
  constexpr int kTrips = 20000;
  constexpr int kControlThreads = 3;
  constexpr std::uint64_t kPackets = 50000;
  constexpr std::uint64_t kFrames = 30000;
  EngineStats st;
  // Counts the three control threads plus the receive and input writers; each subtracts itself
  // when done, and the reader loop ends at zero.
  std::atomic<int> running{kControlThreads + 2};
  std::atomic<bool> go{false};  // the writers start together, once the reader is about to run
  const auto wait_go = [&] {
    while (!go.load()) std::this_thread::yield();
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < kControlThreads; ++t) {
    writers.emplace_back([&] {
      wait_go();
      // Trips run from 1000 to 7999 µs; 20000 rounds pass through the whole range, which fixes the
      // peak checked at the end.
      for (int i = 0; i < kTrips; ++i) record_round_trip(st, 1000 + i % 7000);
      running.fetch_sub(1);
    });
  }
  writers.emplace_back([&] {  // the receive path
    wait_go();
    for (std::uint64_t i = 0; i < kPackets; ++i) {
      // Relaxed order is enough: the additions are atomic, and the joins make them visible to the
      // final step.
      st.rx_pkts.fetch_add(1, std::memory_order_relaxed);
      if (i % 10 == 0) st.rx_lost.fetch_add(1, std::memory_order_relaxed);
      st.received.fetch_add(1, std::memory_order_relaxed);
    }
    running.fetch_sub(1);
  });
  writers.emplace_back([&] {  // the input callback
    wait_go();
    for (std::uint64_t i = 1; i <= kFrames; ++i) {
      st.sent.fetch_add(1, std::memory_order_relaxed);
      // The value keeps growing, so the largest one, 30000, must turn up in some second whichever
      // way the resets fall.
      raise(st.input_frames_max, i);
    }
    running.fetch_sub(1);
  });

  std::uint64_t pkts = 0, lost = 0, frames_max = 0;
  const auto take_second = [&](std::uint64_t second) {
    const std::string text = step(st, second);
    // A second without new packets or losses has no link line and adds nothing.
    const std::size_t link = text.find("    下載 jitter ");
    if (link != std::string::npos) {
      // The search must start at the link line, because " 掉 " also stands in the header, where the
      // number is padded and would not parse.
      const std::string line = text.substr(link);
      pkts += number_after(line, "量到 ").value();
      lost += number_after(line, " 掉 ").value();
    }
    frames_max = std::max(frames_max, number_after(text, "單次 frames 最多 輸入 ").value_or(0));
    return text;
  };
  // Bounded: the writers do a fixed amount of work and then stop.
  go.store(true);
  while (running.load() > 0) take_second(1);
  // The last step has to follow the joins to collect what was written after the loop's final turn.
  // Its second is 10 so that the percentile line is printed too.
  for (std::thread& w : writers) w.join();
  const std::vector<std::string> last = lines_of(take_second(10));

  EXPECT_EQ(pkts, kPackets);
  EXPECT_EQ(lost, kPackets / 10);
  EXPECT_EQ(frames_max, kFrames);
  EXPECT_EQ(last.front(), "聽 0 位 | 送   30000 收   50000 掉    0 亂序    0");
  // rfind with position 0 tests for a prefix: 3 × 20000 = 60000 trips must be in the histogram.
  EXPECT_EQ(last.back().rfind("    累計 " + std::to_string(kControlThreads * kTrips) + " 包 |", 0), 0u)
      << last.back();
  EXPECT_EQ(st.rtt_peak_us, 7999u);
}

}  // namespace
}  // namespace vt::stats
