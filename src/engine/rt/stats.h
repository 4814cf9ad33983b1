#pragma once
// The engine's statistics record: per-second maxima and minima, cumulative link and stream
// totals, the round-trip figures and histogram, and one row per played stream. The callbacks
// and the control thread write it; the host loop reads and resets it once a second (step) and
// publishes a copy of the main figures.
//
// Which thread may call what: the atomics, raise/lower/raise_level/level_of/saturate_u64 and
// note_own_send/note_own_arrival run on any thread, the audio callbacks included (no lock, no
// allocation). record_round_trip runs on
// the control thread (atomics only). step() runs on the host loop only; published_copy() on any
// thread but the callbacks. The two locks (previous link totals, published snapshot) live
// behind opaque records so that the real-time code including this header never sees a mutex.
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vt::stats {

inline constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::size_t kPeerRows = 10;
inline constexpr std::size_t kRttBins = 500;  // bins of 0.1 ms; the last one takes the rest

struct PeerStats {
  std::atomic<std::uint64_t> in_use{0};
  std::atomic<std::uint64_t> source_id{0};
  std::atomic<std::uint64_t> own{0};
  std::atomic<std::uint64_t> paused{0};
  std::atomic<std::uint64_t> underruns{0};
  std::atomic<std::uint64_t> skipped{0};
  std::atomic<std::uint64_t> lost{0};
  std::atomic<std::uint64_t> reordered{0};
  std::atomic<std::uint64_t> target{0};
  std::atomic<std::uint64_t> raw_target{0};
  std::atomic<std::uint64_t> pauses{0};
  std::atomic<std::uint64_t> rate_ppm{1000000};
  std::atomic<std::uint64_t> queue_min{kLargest};
  std::atomic<std::uint64_t> queue_max{0};
  std::atomic<std::uint64_t> frame_samples{0};
};

// One table row of a used slot, as the host loop computes it each second.
struct StatsRow {
  std::uint64_t queue_known = 0;  // 1: not paused and the queue was measured this second
  double queue_min_ms = 0;
  double queue_max_ms = 0;
  double target_ms = 0;
  double frame_ms = 0;   // rounded to two decimals
  double speed_pct = 0;  // playout rate offset in per cent
  std::uint64_t underruns = 0;
  std::uint64_t skipped = 0;
  std::uint64_t lost = 0;
  std::uint64_t reordered = 0;
  std::uint16_t source_id = 0;
  bool own = false;
  bool paused = false;

  bool operator==(const StatsRow&) const = default;
};

// The main figures of the last second, for readers outside the host loop.
struct StatsSnapshot {
  std::optional<double> last_rtt_ms;  // kept through seconds without a measurement
  std::vector<StatsRow> rows;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t lost = 0;
  std::uint64_t reordered = 0;
  std::uint64_t discarded = 0;
  std::uint64_t foreign = 0;
  std::uint64_t control_overflow = 0;
};

// The own signal's way through the engine, for a breakdown of its round trip: running sums
// and counts that the callbacks add to, which a reader takes twice and differences.
struct OwnPath {
  static constexpr std::size_t kSentSlots = 64;  // the last frames' send times, by counter

  // The input call's start to the send of an own frame: the frame's encode and seal.
  std::atomic<std::uint64_t> encode_us_sum{0};
  std::atomic<std::uint64_t> sends{0};
  // The send of a frame to the arrival of the relay's copy of it.
  std::atomic<std::uint64_t> transit_us_sum{0};
  std::atomic<std::uint64_t> transits{0};
  // For each copy that arrives: its arrival to the start of the output call that takes it,
  // the samples queued ahead of it in its jitter buffer once written, and the target then.
  std::atomic<std::uint64_t> wait_us_sum{0};
  std::atomic<std::uint64_t> ahead_samples_sum{0};
  std::atomic<std::uint64_t> target_samples_sum{0};
  std::atomic<std::uint64_t> arrivals{0};
  // The output call's run: receive, decode, mix, taps and output stage.
  std::atomic<std::uint64_t> output_us_sum{0};
  std::atomic<std::uint64_t> output_calls{0};
  // Counter in the high half, the low 32 bits of the send's time (µs) in the low half.
  std::array<std::atomic<std::uint64_t>, kSentSlots> sent{};
};

// An own frame sent at `sent_us` by an input call that started at `call_us` (audio threads).
inline void note_own_send(OwnPath& path, std::uint32_t counter, std::uint64_t call_us, std::uint64_t sent_us) {
  path.encode_us_sum.fetch_add(sent_us >= call_us ? sent_us - call_us : 0, std::memory_order_relaxed);
  path.sends.fetch_add(1, std::memory_order_relaxed);
  path.sent[counter % OwnPath::kSentSlots].store((std::uint64_t{counter} << 32) | (sent_us & 0xFFFFFFFFu),
                                                 std::memory_order_relaxed);
}

// The relay's copy of own frame `counter` arrived at `arrival_us` and was taken by the output
// call that started at `call_us`, with `ahead` samples queued before it (audio threads).
inline void note_own_arrival(OwnPath& path, std::uint32_t counter, std::uint64_t arrival_us, std::uint64_t call_us,
                             std::uint64_t ahead, std::uint64_t target) {
  const std::uint64_t sent = path.sent[counter % OwnPath::kSentSlots].load(std::memory_order_relaxed);
  const std::uint32_t transit = static_cast<std::uint32_t>(arrival_us) - static_cast<std::uint32_t>(sent);
  if ((sent >> 32) == counter && transit < 10000000) {  // its own send, not one 64 frames before
    path.transit_us_sum.fetch_add(transit, std::memory_order_relaxed);
    path.transits.fetch_add(1, std::memory_order_relaxed);
  }
  path.wait_us_sum.fetch_add(call_us >= arrival_us ? call_us - arrival_us : 0, std::memory_order_relaxed);
  path.ahead_samples_sum.fetch_add(ahead, std::memory_order_relaxed);
  path.target_samples_sum.fetch_add(target, std::memory_order_relaxed);
  path.arrivals.fetch_add(1, std::memory_order_relaxed);
}

struct LinkPrev;   // lock + last second's link totals (host loop only)
struct Published;  // lock + StatsSnapshot

struct EngineStats {
  // Allocates the two lock-guarded records (engine creation, never a callback).
  EngineStats();
  ~EngineStats();
  EngineStats(const EngineStats&) = delete;
  EngineStats& operator=(const EngineStats&) = delete;

  std::unique_ptr<LinkPrev> link_prev;

  std::atomic<std::uint64_t> rtt_min_us{kLargest};
  std::atomic<std::uint64_t> rtt_max_us{0};
  std::atomic<std::uint64_t> rtt_sum_us{0};
  std::atomic<std::uint64_t> rtt_count{0};

  std::atomic<std::uint64_t> input_gap_max_us{0};
  std::atomic<std::uint64_t> output_gap_max_us{0};
  std::atomic<std::uint64_t> input_frames_max{0};
  std::atomic<std::uint64_t> output_frames_max{0};  // engine frames
  std::atomic<std::uint64_t> device_frames_max{0};
  std::atomic<std::uint64_t> last_input_frames_max{0};   // previous second's, for readers
  std::atomic<std::uint64_t> last_device_frames_max{0};  // previous second's, for readers
  std::atomic<std::uint64_t> queue_low{kLargest};
  std::atomic<std::uint64_t> output_peak{0};  // peak × 1000000

  // The room link's totals (reset when the link changes).
  std::atomic<std::uint64_t> rx_pkts{0};
  std::atomic<std::uint64_t> rx_late{0};
  std::atomic<std::uint64_t> rx_lost{0};
  std::atomic<std::uint64_t> rx_jitter_sum_us{0};
  std::atomic<std::uint64_t> rx_jitter_count{0};

  std::array<PeerStats, kPeerRows> peers;
  OwnPath own_path;

  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> lost{0};
  std::atomic<std::uint64_t> reordered{0};
  std::atomic<std::uint64_t> discarded{0};

  // Control datagrams dropped because the control thread's ring was full.
  std::atomic<std::uint64_t> control_ring_full{0};
  // Datagrams on the room socket from any address but the relay's (not read any further).
  std::atomic<std::uint64_t> foreign{0};

  // Never reset: the percentile line every tenth second.
  std::array<std::atomic<std::uint64_t>, kRttBins> rtt_histogram{};
  std::atomic<std::uint64_t> rtt_peak_us{0};

  std::unique_ptr<Published> published;
};

// Atomic maximum and minimum.
inline void raise(std::atomic<std::uint64_t>& cell, std::uint64_t value) {
  std::uint64_t seen = cell.load(std::memory_order_relaxed);
  while (value > seen && !cell.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}
inline void lower(std::atomic<std::uint64_t>& cell, std::uint64_t value) {
  std::uint64_t seen = cell.load(std::memory_order_relaxed);
  while (value < seen && !cell.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

// Atomic maximum of a level kept as the bit pattern of a non-negative float (the patterns of
// non-negative floats order like the values). A level that is not a number is ignored.
inline void raise_level(std::atomic<std::uint32_t>& cell, float level) {
  if (!(level >= 0.0f)) return;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(level);
  std::uint32_t seen = cell.load(std::memory_order_relaxed);
  while (bits > seen && !cell.compare_exchange_weak(seen, bits, std::memory_order_relaxed)) {
  }
}
inline float level_of(const std::atomic<std::uint32_t>& cell) {
  return std::bit_cast<float>(cell.load(std::memory_order_relaxed));
}

// A double as u64: not a number and negatives give 0, beyond the range the largest value.
inline std::uint64_t saturate_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return kLargest;
  return static_cast<std::uint64_t>(v);
}

// One measured round trip (control thread, on each pong); a negative one is ignored.
void record_round_trip(EngineStats& stats, std::int64_t rtt_us);

// The once-a-second step (host loop): takes and resets the per-second figures, updates the
// previous link totals, publishes the snapshot and returns the table text without a final line
// break. `seconds` (wake-ups / 10) adds the round-trip percentile line when divisible by 10.
// The caller logs the text only while audio is open; the resets happen in any case.
std::string step(EngineStats& stats, std::uint64_t seconds);

// A copy of the last published snapshot.
StatsSnapshot published_copy(const EngineStats& stats);

}  // namespace vt::stats
