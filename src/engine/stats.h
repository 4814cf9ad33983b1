#pragma once
// The engine's statistics record as the real-time callbacks write it: per-second maxima and
// minima, cumulative link and stream totals, and one row per played stream. The host loop
// reads and resets it once a second.
// Stand-in: only the fields the callbacks write; the host loop's own parts (previous link
// totals, round-trip fields and histogram, the published snapshot) are completed with it.
//
// Everything here runs on any thread, the audio callbacks included: atomics only, no lock,
// no allocation.
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace vt::stats {

inline constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::size_t kPeerRows = 10;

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

struct EngineStats {
  std::atomic<std::uint64_t> input_gap_max_us{0};
  std::atomic<std::uint64_t> output_gap_max_us{0};
  std::atomic<std::uint64_t> input_frames_max{0};
  std::atomic<std::uint64_t> output_frames_max{0};  // engine frames
  std::atomic<std::uint64_t> device_frames_max{0};
  std::atomic<std::uint64_t> queue_low{kLargest};
  std::atomic<std::uint64_t> output_peak{0};  // peak × 1000000

  // The room link's totals (reset when the link changes).
  std::atomic<std::uint64_t> rx_pkts{0};
  std::atomic<std::uint64_t> rx_late{0};
  std::atomic<std::uint64_t> rx_lost{0};
  std::atomic<std::uint64_t> rx_jitter_sum_us{0};
  std::atomic<std::uint64_t> rx_jitter_count{0};

  std::array<PeerStats, kPeerRows> peers;

  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> lost{0};
  std::atomic<std::uint64_t> reordered{0};
  std::atomic<std::uint64_t> discarded{0};

  // Control datagrams dropped because the control thread's ring was full.
  std::atomic<std::uint64_t> control_ring_full{0};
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

}  // namespace vt::stats
