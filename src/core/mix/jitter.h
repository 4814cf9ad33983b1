#pragma once
// The jitter buffer of one received mono stream at 48000 Hz: it measures how late each packet
// arrives against the sender's frame clock, keeps a playout depth (the target) that follows
// a high quantile of that lateness over the last five seconds, holds the depth near the
// target by playing up to `max_rate_dev` faster or slower, trims excess depth with a faded
// skip, and bridges underruns with concealment, crossfading back when data returns.
//
// Audio threads (the output callback; no lock, no allocation, no system call, no failure):
// track_frame(), on_arrival(), push_pcm(), push_pcm16(), push_float(), push_strided(), read(),
// target_from_histogram(), reset(), depth(), is_restart().
// Ordinary threads only (allocates): constructing and destroying a JitterBuffer.
// A buffer belongs to one thread at a time; nothing in it is shared.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/mix/conceal.h"

namespace vt::jitter {

using conceal::ConcealMode;

inline constexpr std::size_t kRingSamples = 65536;
inline constexpr std::size_t kHistorySamples = conceal::kHistorySamples;
inline constexpr std::size_t kSlots = 5;         // one-second lateness slots
inline constexpr std::size_t kLatenessBins = 100;  // 0.5 ms each
inline constexpr std::size_t kDepthBins = 200;     // 24 samples each
inline constexpr double kBinSamples = 24.0;        // 0.5 ms at 48 kHz
inline constexpr float kFadeSamples = 96.0f;       // every crossfade and skip fade, 2 ms
inline constexpr double kHoldoffSamples = 2399.0;  // trim window after a recovery
inline constexpr std::uint32_t kMinObservations = 200;  // lateness count before adapting

// One record made at audio start and copied into every buffer.
struct JitterParams {
  // Samples per packet of the stream, one step of the sender's frame counter: 64 for the
  // Opus room streams. It is the stream's packet size, never the device buffer size.
  std::uint64_t frame_samples = 64;
  std::uint64_t margin = 0;     // samples added to the lateness quantile (the device buffer)
  std::uint64_t initial = 480;  // target while statistics are too few, and always when fixed
  double quantile = 0.999;      // of the lateness observations, 0..1
  std::uint64_t max = 1200;     // cap of the adaptive target
  double max_rate_dev = 0.0005; // largest playout-rate deviation from 1.0; 0 or more
  ConcealMode conceal = ConcealMode::decay;
  bool adaptive = true;         // false: the target stays at `initial`
};

struct GapFade {
  bool active = false;
  float held = 0.0f;  // last sample written before the gap
  std::uint64_t step = 0;
};

// Construction allocates the ring and the history zeroed and the concealer; everything
// after that runs without allocation. Depth always means write_pos − read_pos in samples.
struct JitterBuffer {
  explicit JitterBuffer(const JitterParams& params);

  JitterParams params;

  // storage
  std::unique_ptr<std::array<float, kRingSamples>> ring;  // position p lives at p mod 65536
  std::unique_ptr<std::array<float, kHistorySamples>> history;  // last samples handed out
  std::size_t history_index = 0;                                // next history write
  conceal::Concealer concealer;

  // writing
  std::uint64_t write_pos = 0;
  GapFade gap_fade;
  std::optional<std::uint32_t> last_counter;
  std::uint64_t frame_index = 0;

  // arrivals
  std::optional<std::uint64_t> slot_start_us;
  std::size_t slot = 0;
  std::array<std::array<std::uint32_t, kLatenessBins>, kSlots> lateness_hist{};
  std::array<double, kSlots> lateness_min{};
  std::array<std::uint32_t, kLatenessBins> lateness_sum{};  // the five slots added up
  std::uint64_t lateness_count = 0;                          // total of lateness_sum
  double us_per_frame = 0.0;
  double target = 0.0;
  double raw_target = 0.0;

  // reading
  double read_pos = 0.0;
  bool started = false;
  bool underrun = false;
  std::array<std::uint32_t, kDepthBins> depth_hist{};
  std::uint32_t depth_count = 0;
  std::uint64_t depth_samples = 0;  // samples read since the last rate evaluation
  double rate = 1.0;
  double skip_amount = 0.0;
  float fade_out = 0.0f;
  float fade_in = 1.0f;
  float recover_fade = 0.0f;
  double holdoff = 0.0;
  // The sender's lost time (µs) as its receive path last told it, and as it stood at the
  // last recovery: a change between the two means the sender's device, not the path, emptied
  // the buffer.
  double sender_slip_us = 0.0;
  double slip_at_recovery_us = 0.0;

  // counters
  std::uint64_t underruns = 0;
  std::uint64_t concealed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t overflow_dropped = 0;
};

// write_pos − read_pos.
double depth(const JitterBuffer& buffer);

struct FrameStep {
  std::uint64_t frame_index = 0;  // where this packet sits on the sender's frame clock
  bool gap = false;               // frames were missing: the write crossfades
};

// Frame bookkeeping for one packet with `counter`: advances frame_index by the counter's
// step taken modulo 2^32 and records the counter; the first packet after creation or reset
// sits at frame 0. A step of 2 or more is a gap. push_pcm() does this itself; the Opus path
// calls it before on_arrival() and the write.
// A restarted sender's counter (see is_restart()) steps forward by nearly 2^32 here: that
// is a gap, and its packets only lower the lateness floor, so the target does not jump.
FrameStep track_frame(JitterBuffer& buffer, std::uint32_t counter);

// True when `counter` lies more than one second of the stream (48000 / frame_samples frames)
// behind `expected`, the counter after the last one accepted. Such a counter comes from a
// sender that started counting again, not from reordering: the caller takes it as the new
// base instead of dropping it (and the stream with it, as every later packet would be
// behind too). Smaller backward steps are reordered packets to drop.
bool is_restart(std::uint32_t counter, std::uint32_t expected, std::uint64_t frame_samples);

// Records the arrival of the packet at `frame_index` at `arrival_us`. The target rises at
// once to what the statistics ask for and falls by at most 96 samples per one-second slot.
void on_arrival(JitterBuffer& buffer, std::uint64_t frame_index, std::uint64_t arrival_us);

// One 16-bit packet: track_frame(), on_arrival(), then push_pcm16().
void push_pcm(JitterBuffer& buffer, std::uint32_t counter, std::uint64_t arrival_us,
              std::span<const std::int16_t> samples);

// Writes 16-bit samples, each divided by 32767, after the caller's track_frame() and
// on_arrival(); otherwise as push_float().
void push_pcm16(JitterBuffer& buffer, bool gap, std::span<const std::int16_t> samples);

// Writes samples after the caller's track_frame() and on_arrival(). With `gap`, the first
// 96 samples crossfade from the last sample written. A write that would put 65535 samples
// or more ahead of the read position refuses the rest of the packet (overflow_dropped).
void push_float(JitterBuffer& buffer, bool gap, std::span<const float> samples);

// As push_float() with samples c, c + n, c + 2n, … of an interleaved block of n channels;
// a trailing partial frame is ignored.
void push_strided(JitterBuffer& buffer, bool gap, std::span<const float> interleaved,
                  std::size_t channels, std::size_t channel);

// Produces the next out.size() playout samples: silence until the depth first reaches the
// target (pre-roll), then the stream at the current rate, concealment while the depth is
// below 2 samples (until it is back at the target), faded skips of excess depth.
void read(JitterBuffer& buffer, std::span<float> out);

// The target the statistics ask for: margin + the lateness quantile (in 24-sample bins),
// capped at max, once 200 observations are in and the buffer is adaptive; `initial`
// otherwise. Stores the value before the cap in raw_target.
double target_from_histogram(JitterBuffer& buffer);

// Back to the start state for a new stream (pre-roll again, statistics and counters zero);
// the ring's contents and the concealer are kept. Callers add underruns and skipped to
// their running totals first.
void reset(JitterBuffer& buffer);

}  // namespace vt::jitter
