/*
 * Turns the counters written by the callbacks and the control thread into a text table and a
 * snapshot once a second. step() empties the per-second cells by exchange, leaving the largest u64
 * in minima and 0 in maxima and sums, and only loads the cumulative ones. Link totals become
 * per-second figures by subtracting those remembered from the previous call. Since taking a figure
 * resets it, a second caller of step() would split the figures with the first; other readers use
 * published_copy().
 */
#include "engine/rt/stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string_view>

namespace vt::stats {

// The link totals as take_link() last saw them. They start at 0, so the first call reports the
// totals so far.
struct LinkPrev {
  std::mutex lock;
  std::uint64_t jitter_sum_us = 0;
  std::uint32_t pkts = 0;
  std::uint32_t late = 0;
  std::uint32_t lost = 0;
  std::uint32_t jitter_count = 0;
};

// One lock covers the whole snapshot, so that a reader does not get the rows of one second with
// the totals of another.
struct Published {
  mutable std::mutex lock;
  StatsSnapshot snapshot;
};

EngineStats::EngineStats()
    : link_prev(std::make_unique<LinkPrev>()), published(std::make_unique<Published>()) {}
// Defined here because the unique_ptr members need the complete LinkPrev and Published types to
// delete them.
EngineStats::~EngineStats() = default;

namespace {

constexpr std::uint64_t kLargestU32 = 4294967295u;

std::uint64_t take(std::atomic<std::uint64_t>& cell, std::uint64_t fresh) {
  // A single exchange, because an update landing between a separate load and store would be lost.
  // `fresh` must be the cell's neutral value: kLargest for a minimum, 0 for a maximum or sum.
  return cell.exchange(fresh, std::memory_order_relaxed);
}
std::uint64_t read(const std::atomic<std::uint64_t>& cell) {
  return cell.load(std::memory_order_relaxed);
}
std::uint32_t read_capped(const std::atomic<std::uint64_t>& cell) {
  // Capped before the cast so that a total above 32 bits stays at the limit instead of wrapping to
  // a small number.
  return static_cast<std::uint32_t>(std::min(read(cell), kLargestU32));
}

StatsRow take_row(PeerStats& p) {
  const std::uint64_t qmin = take(p.queue_min, kLargest);
  const std::uint64_t qmax = take(p.queue_max, 0);
  const bool paused = read(p.paused) != 0;
  // Sample counts divide by 48 to give ms at 48 kHz: 480 samples are 10 ms. A rate of 1000500 ppm
  // gives 500 / 10000 = +0.05 %. Without a measurement queue_min_ms is computed from the kLargest
  // sentinel, so check queue_known before using it.
  return StatsRow{
      .queue_known = (!paused && qmin != kLargest) ? 1u : 0u,
      .queue_min_ms = double(qmin) / 48.0,
      .queue_max_ms = double(qmax) / 48.0,
      .target_ms = double(read(p.target)) / 48.0,
      .frame_ms = std::round(double(read(p.frame_samples)) / 48.0 * 100.0) / 100.0,
      .speed_pct = (double(read(p.rate_ppm)) - 1000000.0) / 10000.0,
      .underruns = read(p.underruns),
      .skipped = read(p.skipped),
      .lost = read(p.lost),
      .reordered = read(p.reordered),
      .source_id = static_cast<std::uint16_t>(read(p.source_id)),
      .own = read(p.own) != 0,
      .paused = paused,
  };
}

std::string row_line(const StatsRow& r) {
  const std::string queue = r.queue_known == 1
                                ? fmt::format("{:5.2f}–{:5.2f} ms", r.queue_min_ms, r.queue_max_ms)
                                : std::string("   (暫停中)   ");
  return fmt::format(
      "  樂手 {:>3}{} | 目標 {:5.2f} ms 佇列 {} 速度 {:+.3f}% | 斷 {:>4} 次 跳過 {:>6} 樣本 | 掉 {:>4} 亂序 {:>3}",
      r.source_id, r.own ? "(自己)" : "      ", r.target_ms, queue, r.speed_pct, r.underruns,
      r.skipped, r.lost, r.reordered);
}

// Per-second link differences; a total that went down (the link was replaced) gives the
// current values instead of a wrapped difference.
struct LinkSecond {
  std::uint64_t jitter_sum_us, pkts, late, lost, jitter_count;
};

LinkSecond take_link(EngineStats& stats) {
  const std::uint32_t pkts = read_capped(stats.rx_pkts);
  const std::uint32_t late = read_capped(stats.rx_late);
  const std::uint32_t lost = read_capped(stats.rx_lost);
  const std::uint32_t count = read_capped(stats.rx_jitter_count);
  const std::uint64_t sum = read(stats.rx_jitter_sum_us);
  const std::lock_guard guard(stats.link_prev->lock);
  LinkPrev& prev = *stats.link_prev;
  // One falling total marks a replaced link for all five. With 5000 packets before and 120 now,
  // the result is 120; with 5050 now, it is 50.
  const bool went_down = pkts < prev.pkts || late < prev.late || lost < prev.lost ||
                         count < prev.jitter_count || sum < prev.jitter_sum_us;
  const LinkSecond out =
      went_down ? LinkSecond{sum, pkts, late, lost, count}
                : LinkSecond{sum - prev.jitter_sum_us, std::uint64_t(pkts - prev.pkts),
                             std::uint64_t(late - prev.late), std::uint64_t(lost - prev.lost),
                             std::uint64_t(count - prev.jitter_count)};
  // Stored in both cases, so that the next second is measured against the new link's totals.
  prev.jitter_sum_us = sum;
  prev.pkts = pkts;
  prev.late = late;
  prev.lost = lost;
  prev.jitter_count = count;
  return out;
}

// The value in ms of the first bin at which the running sum reaches ceil(total × q).
double percentile_ms(const std::array<std::uint64_t, kRttBins>& bins, std::uint64_t total,
                     double q) {
  // Three samples at q = 0.5 need ceil(1.5) = 2, so the bin holding the second smallest is
  // returned. The total must be above 0, or bin 0 would match at once.
  const double need = std::ceil(double(total) * q);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i < kRttBins; ++i) {
    running += bins[i];
    if (double(running) >= need) return double(i) * 0.1;
  }
  return double(kRttBins - 1) * 0.1;
}

std::string percentile_line(const EngineStats& stats) {
  std::array<std::uint64_t, kRttBins> bins{};
  // Copied first so that the total, the percentiles and the threshold counts agree while the
  // control thread keeps adding.
  for (std::size_t i = 0; i < kRttBins; ++i) bins[i] = read(stats.rtt_histogram[i]);
  const auto sum_from = [&](std::size_t first) {
    std::uint64_t s = 0;
    for (std::size_t i = first; i < kRttBins; ++i) s += bins[i];
    return s;
  };
  const std::uint64_t total = sum_from(0);
  if (total == 0) return "    累計 0 包";
  // Bins 50, 100 and 200 start at 5, 10 and 20 ms. Percentiles stop at the last bin's 49.9 ms,
  // while the maximum comes from rtt_peak_us and can be higher.
  return fmt::format(
      "    累計 {} 包 | p50 {:.1f} p95 {:.1f} p99 {:.1f} p99.9 {:.1f} 最大 {:.1f} ms | >5 ms {} 次 >10 ms {} 次 >20 ms {} 次",
      total, percentile_ms(bins, total, 0.5), percentile_ms(bins, total, 0.95),
      percentile_ms(bins, total, 0.99), percentile_ms(bins, total, 0.999),
      double(read(stats.rtt_peak_us)) / 1000.0, sum_from(50), sum_from(100), sum_from(200));
}

}  // namespace

void record_round_trip(EngineStats& stats, std::int64_t rtt_us) {
  // A negative value would turn into a huge unsigned one and spoil the maximum, the sum and the
  // peak.
  if (rtt_us < 0) return;
  const auto rtt = static_cast<std::uint64_t>(rtt_us);
  lower(stats.rtt_min_us, rtt);
  raise(stats.rtt_max_us, rtt);
  stats.rtt_sum_us.fetch_add(rtt, std::memory_order_relaxed);
  stats.rtt_count.fetch_add(1, std::memory_order_relaxed);
  // Bins are 100 µs wide: 2345 µs goes to bin 23, and 49900 µs or more to bin 499.
  stats.rtt_histogram[std::min<std::uint64_t>(rtt / 100, kRttBins - 1)].fetch_add(
      1, std::memory_order_relaxed);
  raise(stats.rtt_peak_us, rtt);
}

std::string step(EngineStats& stats, std::uint64_t seconds) {
  std::vector<StatsRow> rows;
  for (PeerStats& p : stats.peers) {
    // Taking a row resets the slot's queue minimum and maximum, so it is done once per step and
    // the rows serve both the text and the snapshot.
    if (read(p.in_use) != 0) rows.push_back(take_row(p));
  }

  const std::uint64_t sent = read(stats.sent), received = read(stats.received),
                      lost = read(stats.lost), reordered = read(stats.reordered),
                      discarded = read(stats.discarded);
  std::string text = fmt::format("聽 {} 位 | 送 {:>7} 收 {:>7} 掉 {:>4} 亂序 {:>4}", rows.size(),
                                 sent, received, lost, reordered);
  for (const StatsRow& r : rows) {
    text += '\n';
    text += row_line(r);
  }

  // Each cell is taken on its own, so a round trip recorded meanwhile may be split between two
  // seconds.
  const std::uint64_t rtt_min = take(stats.rtt_min_us, kLargest);
  const std::uint64_t rtt_max = take(stats.rtt_max_us, 0);
  const std::uint64_t rtt_sum = take(stats.rtt_sum_us, 0);
  const std::uint64_t rtt_count = take(stats.rtt_count, 0);
  const std::uint64_t queue_low = take(stats.queue_low, kLargest);
  const std::uint64_t input_frames = take(stats.input_frames_max, 0);
  const std::uint64_t output_frames = take(stats.output_frames_max, 0);
  const std::uint64_t device_frames = take(stats.device_frames_max, 0);
  // Kept apart because the exchanges above have just cleared the running maxima.
  stats.last_input_frames_max.store(input_frames, std::memory_order_relaxed);
  stats.last_device_frames_max.store(device_frames, std::memory_order_relaxed);

  std::optional<double> rtt_avg_ms;
  std::string rtt_text = "來回 —";
  if (rtt_count > 0) {
    // Integer division drops the fraction of a microsecond: 7001 / 2 gives 3500 µs, or 3.5 ms.
    rtt_avg_ms = double(rtt_sum / rtt_count) / 1000.0;
    rtt_text = fmt::format("來回 {:.2f}/{:.2f}/{:.2f} ms", double(rtt_min) / 1000.0, *rtt_avg_ms,
                           double(rtt_max) / 1000.0);
  }
  const std::string queue_text = queue_low == kLargest ? "—" : fmt::format("{}", queue_low);
  const std::uint64_t peak = take(stats.output_peak, 0);
  const std::string peak_text =
      peak != 0 ? fmt::format("{:.1f} dB", 20.0 * std::log10(double(peak) / 1000000.0))
                : std::string("無聲");
  const std::uint64_t input_gap = take(stats.input_gap_max_us, 0);
  const std::uint64_t output_gap = take(stats.output_gap_max_us, 0);
  text += '\n';
  text += fmt::format(
      "    {}(最小/平均/最大)| 回呼間隔最長 輸入 {:.2f} 輸出 {:.2f} ms | 單次 frames 最多 輸入 {} 輸出 {} | 佇列最低 {} | 播出最大 {}",
      rtt_text, double(input_gap) / 1000.0, double(output_gap) / 1000.0, input_frames,
      output_frames, queue_text, peak_text);

  // Called even when no line results, since it also moves the remembered totals forward.
  const LinkSecond link = take_link(stats);
  if (link.pkts != 0 || link.lost != 0) {
    const std::string jitter =
        link.jitter_count == 0
            ? std::string("—")
            : fmt::format("{:.1f} ms",
                          (double(link.jitter_sum_us) / double(link.jitter_count)) / 1000.0);
    text += '\n';
    text += fmt::format("    下載 jitter {} | 量到 {} 份 晚到 {} 掉 {}", jitter, link.pkts,
                        link.late, link.lost);
  }

  {
    // The table text is finished by now, so the lock is held only for these assignments, and
    // `rows` can be moved out because nothing below reads it.
    const std::lock_guard guard(stats.published->lock);
    StatsSnapshot& snap = stats.published->snapshot;
    if (rtt_avg_ms) snap.last_rtt_ms = rtt_avg_ms;
    snap.rows = std::move(rows);
    snap.sent = sent;
    snap.received = received;
    snap.lost = lost;
    snap.reordered = reordered;
    snap.discarded = discarded;
    snap.foreign = read(stats.foreign);
    snap.control_overflow = read(stats.control_ring_full);
  }

  // Also true for 0. The lock is already released while the histogram is summed.
  if (seconds % 10 == 0) {
    text += '\n';
    text += percentile_line(stats);
  }
  return text;
}

StatsSnapshot published_copy(const EngineStats& stats) {
  const std::lock_guard guard(stats.published->lock);
  // The copy is made before the guard lets go, so step() cannot change the rows during it.
  return stats.published->snapshot;
}

}  // namespace vt::stats
