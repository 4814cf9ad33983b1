#include "core/mix/jitter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/mix/engine_rate.h"

namespace vt::jitter {
namespace {

constexpr std::uint64_t kRingMask = kRingSamples - 1;
constexpr std::size_t kHistoryMask = kHistorySamples - 1;
constexpr double kRingFull = static_cast<double>(kRingSamples - 1);
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kLatenessBinUs = 500.0;
constexpr std::uint64_t kSlotUs = 1000000;
constexpr double kTargetFallPerSlot = 96.0;

// Rate control: evaluated every 96000 samples (2 s) from the 2 % quantile of the depth.
constexpr std::uint64_t kRateEvaluationSamples = 95999;
constexpr std::uint32_t kMinDepthObservations = 100;
constexpr double kDepthQuantile = 0.02;
constexpr double kSkipExcess = 720.0;    // above this, skip instead of speeding up
constexpr double kBandAbove = 120.0;     // no rate change while the excess is inside
constexpr double kBandBelow = 48.0;
constexpr double kRateSlope = 192000.0;  // samples of excess per unit of rate deviation
constexpr double kUnderrunDepth = 2.0;   // interpolation needs the next sample too

// ceil(count × q) as a u32 count: not-a-number and negatives give 0, too large the maximum.
std::uint32_t rank(double count, double q) {
  const double k = std::ceil(count * q);
  if (!(k > 0.0)) return 0;
  if (k >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(k);
}

void clear_arrivals(JitterBuffer& b) {
  b.slot_start_us.reset();
  b.slot = 0;
  for (auto& h : b.lateness_hist) h.fill(0);
  b.lateness_min.fill(kInfinity);
  b.lateness_sum.fill(0);
  b.lateness_count = 0;
}

void clear_slot(JitterBuffer& b, std::size_t slot) {
  auto& h = b.lateness_hist[slot];
  for (std::size_t i = 0; i < kLatenessBins; ++i) {
    b.lateness_sum[i] -= h[i];
    b.lateness_count -= h[i];
  }
  h.fill(0);
  b.lateness_min[slot] = kInfinity;
}

void evaluate_rate(JitterBuffer& b) {
  const double limit = b.params.max_rate_dev >= 0.0 ? b.params.max_rate_dev : 0.0;
  b.rate = 1.0;
  if (b.depth_count >= kMinDepthObservations) {
    const std::uint32_t k = rank(b.depth_count, kDepthQuantile);
    std::uint64_t running = 0;
    for (std::size_t bin = 0; bin < kDepthBins; ++bin) {
      running += b.depth_hist[bin];
      if (running >= k) {
        const double excess = static_cast<double>(bin) * kBinSamples - b.target;
        if (excess > kSkipExcess && b.fade_out == 0.0f) {
          b.skip_amount = excess;
          b.fade_out = kFadeSamples;
        } else {
          const double band = excess >= 0.0 ? kBandAbove : kBandBelow;
          if (std::abs(excess) >= band) {
            const double beyond = excess >= 0.0 ? excess - band : excess + band;
            b.rate = 1.0 + std::clamp(beyond / kRateSlope, -limit, limit);
          }
        }
        break;
      }
    }
  }
  b.depth_hist.fill(0);
  b.depth_count = 0;
}

void write(JitterBuffer& b, bool gap, const float* samples, std::size_t count,
           std::size_t stride) {
  auto& ring = *b.ring;
  if (gap && b.write_pos > 0) {
    b.gap_fade = {.active = true, .held = ring[(b.write_pos - 1) & kRingMask], .step = 0};
  }
  std::size_t i = 0;
  // While no crossfade runs and the ring has room for the whole packet (the last sample
  // passes the check each sample faces, which only grows), it is a copy.
  if (count > 0 && !b.gap_fade.active &&
      static_cast<double>(b.write_pos + count - 1) - b.read_pos < kRingFull) {
    for (std::uint64_t at = b.write_pos & kRingMask; i < count;) {
      const std::size_t run = std::min<std::size_t>(count - i, kRingSamples - at);
      for (std::size_t r = 0; r < run; ++r) ring[at + r] = samples[(i + r) * stride];
      i += run;
      at = 0;
    }
    b.write_pos += count;
    return;
  }
  for (; i < count; ++i) {
    if (static_cast<double>(b.write_pos) - b.read_pos >= kRingFull) {
      b.overflow_dropped += count - i;
      return;
    }
    float s = samples[i * stride];
    if (b.gap_fade.active) {
      b.gap_fade.step += 1;
      const float w = static_cast<float>(b.gap_fade.step) / kFadeSamples;
      s = s * w + b.gap_fade.held * (1.0f - w);
      if (b.gap_fade.step >= static_cast<std::uint64_t>(kFadeSamples)) b.gap_fade.active = false;
    }
    ring[b.write_pos & kRingMask] = s;
    b.write_pos += 1;
  }
}

// Plays out[0..) from the ring while the interpolation is all the read does: no underrun
// and none coming within the block, no fade, no recovery window (the caller has checked the
// state). Returns how many samples it played. The arithmetic is the sample loop's; the
// history is written as one copy after, and at rate 1 from a whole position, a steady
// stream's usual state, the position needs no work per sample and the loop runs over the
// ring's memory.
std::size_t play_plain(JitterBuffer& b, std::span<float> out) {
  const auto& ring = *b.ring;
  const double write_pos = static_cast<double>(b.write_pos);
  const double rate = b.rate;
  std::size_t n = 0;
  if (rate == 1.0 && b.read_pos == std::floor(b.read_pos)) {
    const double room = write_pos - b.read_pos - kUnderrunDepth;  // samples left above the level, less one
    if (room >= 0.0) n = std::min(out.size(), static_cast<std::size_t>(std::min(room + 1.0, kRingFull)));
    const float frac = 0.0f;  // what the sample loop computes from a whole position
    std::uint64_t i = static_cast<std::uint64_t>(b.read_pos) & kRingMask;
    for (std::size_t k = 0; k < n;) {
      const std::size_t run = std::min<std::size_t>(n - k, kRingMask - i);  // i + 1 in the ring
      for (std::size_t r = 0; r < run; ++r) out[k + r] = ring[i + r] + (ring[i + r + 1] - ring[i + r]) * frac;
      k += run;
      i += run;
      if (k < n && i == kRingMask) {
        out[k++] = ring[i] + (ring[0] - ring[i]) * frac;
        i = 0;
      }
    }
    b.read_pos += static_cast<double>(n);
  } else {
    // floor(pos) followed step by step, and its place in the ring with it.
    double pos = b.read_pos;
    double whole = std::floor(pos);
    std::uint64_t i = static_cast<std::uint64_t>(whole) & kRingMask;
    for (; n < out.size() && write_pos - pos >= kUnderrunDepth; ++n) {
      const float frac = static_cast<float>(pos - whole);
      out[n] = ring[i] + (ring[(i + 1) & kRingMask] - ring[i]) * frac;
      pos += rate;
      for (; whole + 1.0 <= pos; whole += 1.0) i = (i + 1) & kRingMask;
      for (; pos < whole; whole -= 1.0) i = (i - 1) & kRingMask;
    }
    b.read_pos = pos;
  }
  // The history keeps the last kHistorySamples of them, where the sample loop would have.
  auto& history = *b.history;
  const std::size_t keep = std::min(n, kHistorySamples);
  const std::size_t at = (b.history_index + n - keep) & kHistoryMask;
  const float* kept = out.data() + (n - keep);
  const std::size_t first = std::min(keep, kHistorySamples - at);
  std::copy_n(kept, first, history.begin() + static_cast<std::ptrdiff_t>(at));
  std::copy_n(kept + first, keep - first, history.begin());
  b.history_index = (b.history_index + n) & kHistoryMask;
  return n;
}

}  // namespace

JitterBuffer::JitterBuffer(const JitterParams& p)
    : params(p),
      ring(std::make_unique<std::array<float, kRingSamples>>()),
      history(std::make_unique<std::array<float, kHistorySamples>>()),
      concealer(conceal::make(p.conceal)),
      us_per_frame(static_cast<double>(p.frame_samples) * 1000000.0 / double(engine_rate::kEngineRate)) {
  ring->fill(0.0f);
  history->fill(0.0f);
  lateness_min.fill(kInfinity);
  target = target_from_histogram(*this);
}

double depth(const JitterBuffer& b) { return static_cast<double>(b.write_pos) - b.read_pos; }

FrameStep track_frame(JitterBuffer& b, std::uint32_t counter) {
  FrameStep step;
  if (b.last_counter) {
    const std::uint32_t d = counter - *b.last_counter;
    b.frame_index += d;
    step.gap = d >= 2;
  } else {
    b.frame_index = 0;
  }
  b.last_counter = counter;
  step.frame_index = b.frame_index;
  return step;
}

bool is_restart(std::uint32_t counter, std::uint32_t expected, std::uint64_t frame_samples) {
  const std::int64_t behind = -static_cast<std::int64_t>(static_cast<std::int32_t>(counter - expected));
  const std::uint64_t limit = std::uint64_t{engine_rate::kEngineRate} / std::max<std::uint64_t>(frame_samples, 1);
  return behind > 0 && static_cast<std::uint64_t>(behind) > std::max<std::uint64_t>(limit, 1);
}

void on_arrival(JitterBuffer& b, std::uint64_t frame_index, std::uint64_t arrival_us) {
  if (b.slot_start_us) {
    const std::uint64_t elapsed = arrival_us > *b.slot_start_us ? arrival_us - *b.slot_start_us : 0;
    if (elapsed >= kSlotUs) {
      b.slot = (b.slot + 1) % kSlots;
      clear_slot(b, b.slot);
      b.slot_start_us = arrival_us;
      const double computed = target_from_histogram(b);
      const double lowered = b.target - kTargetFallPerSlot;
      b.target = computed < lowered ? lowered : computed;
    }
  } else {
    b.slot_start_us = arrival_us;
  }

  const double lateness =
      static_cast<double>(arrival_us) - static_cast<double>(frame_index) * b.us_per_frame;
  b.lateness_min[b.slot] = std::min(b.lateness_min[b.slot], lateness);
  const double floor = *std::min_element(b.lateness_min.begin(), b.lateness_min.end());
  const double above = std::max(lateness - floor, 0.0) / kLatenessBinUs;
  std::size_t bin = 0;
  if (above >= static_cast<double>(kLatenessBins - 1)) {
    bin = kLatenessBins - 1;
  } else if (above > 0.0) {
    bin = static_cast<std::size_t>(above);
  }
  b.lateness_hist[b.slot][bin] += 1;
  b.lateness_sum[bin] += 1;
  b.lateness_count += 1;

  const double wanted = target_from_histogram(b);
  if (wanted > b.target) b.target = wanted;
}

double target_from_histogram(JitterBuffer& b) {
  double raw = static_cast<double>(b.params.initial);
  double result = raw;
  if (b.lateness_count >= kMinObservations && b.params.adaptive) {
    const std::uint32_t k = rank(static_cast<double>(b.lateness_count), b.params.quantile);
    std::size_t bin = kLatenessBins;
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < kLatenessBins; ++i) {
      running += b.lateness_sum[i];
      if (running >= k) {
        bin = i;
        break;
      }
    }
    raw = static_cast<double>(b.params.margin) + static_cast<double>(bin) * kBinSamples;
    result = std::min(raw, static_cast<double>(b.params.max));
  }
  b.raw_target = raw;
  return result;
}

void push_pcm(JitterBuffer& b, std::uint32_t counter, std::uint64_t arrival_us,
              std::span<const std::int16_t> samples) {
  const FrameStep step = track_frame(b, counter);
  on_arrival(b, step.frame_index, arrival_us);
  push_pcm16(b, step.gap, samples);
}

void push_pcm16(JitterBuffer& b, bool gap, std::span<const std::int16_t> samples) {
  // Converted in small pieces so the stack stays small and nothing is allocated.
  constexpr std::size_t kPiece = 256;
  float piece[kPiece];
  for (std::size_t at = 0; at < samples.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, samples.size() - at);
    for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<float>(samples[at + i] / 32767.0);
    write(b, gap, piece, n, 1);
    gap = false;
  }
}

void push_float(JitterBuffer& b, bool gap, std::span<const float> samples) {
  write(b, gap, samples.data(), samples.size(), 1);
}

void push_strided(JitterBuffer& b, bool gap, std::span<const float> interleaved,
                  std::size_t channels, std::size_t channel) {
  if (channels == 0 || channel >= channels) return;
  const std::size_t frames = interleaved.size() / channels;
  write(b, gap, interleaved.data() + channel, frames, channels);
}

void read(JitterBuffer& b, std::span<float> out) {
  const std::size_t n = out.size();
  if (!b.started) {
    if (b.target > depth(b)) {
      std::fill(out.begin(), out.end(), 0.0f);
      return;
    }
    b.started = true;
  }

  if (!b.underrun) {
    const double bins = std::max(depth(b), 0.0) / kBinSamples;
    const std::size_t bin =
        bins >= static_cast<double>(kDepthBins - 1) ? kDepthBins - 1 : static_cast<std::size_t>(bins);
    b.depth_hist[bin] += 1;
    b.depth_count += 1;
  }

  b.depth_samples += n;
  if (b.depth_samples > kRateEvaluationSamples) {
    b.depth_samples = 0;
    evaluate_rate(b);
  }

  const auto& ring = *b.ring;
  auto& history = *b.history;
  const double write_pos = static_cast<double>(b.write_pos);
  const double target = b.target;
  const double rate = b.rate;
  const double frame = static_cast<double>(b.params.frame_samples);

  const bool plain = !b.underrun && b.recover_fade == 0.0f && b.fade_out == 0.0f && b.fade_in >= 1.0f &&
                     b.holdoff <= 0.0;
  for (std::size_t k = plain ? play_plain(b, out) : 0; k < n; ++k) {
    float sample = 0.0f;
    double d = write_pos - b.read_pos;
    if (d < kUnderrunDepth || (b.underrun && d < target)) {
      if (!b.underrun) {
        b.underrun = true;
        b.underruns += 1;
        conceal::begin(b.concealer, history, b.history_index);
      }
      b.concealed += 1;
      sample = conceal::next(b.concealer);
    } else {
      if (b.underrun) {
        b.underrun = false;
        b.recover_fade = kFadeSamples;
        // The excess over the target is a stall's backlog, dropped at once; but when the
        // sender lost cycles since the last recovery, nothing is queued behind the gap: the
        // excess is the ordinary stream, and dropping it only deepens the next lost cycle's.
        // (Told a slip that moved, not only one that grew: a stream started again starts its
        // slip from 0.)
        const bool sender_lost = b.sender_slip_us != b.slip_at_recovery_us;
        b.slip_at_recovery_us = b.sender_slip_us;
        const double excess = d - target;
        if (excess > frame && !sender_lost) {
          b.read_pos += excess;
          b.skipped += static_cast<std::uint64_t>(excess);
        }
        b.holdoff = kHoldoffSamples;
      } else if (b.holdoff > 0.0) {
        b.holdoff -= 1.0;
        const double excess = d - target;
        if (excess > 2.0 * frame && b.fade_out == 0.0f && b.recover_fade == 0.0f) {
          b.skip_amount = excess;
          b.fade_out = kFadeSamples;
        }
      }

      const double whole = std::floor(b.read_pos);
      const std::uint64_t i = static_cast<std::uint64_t>(whole) & kRingMask;
      const std::uint64_t j = (i + 1) & kRingMask;
      const float frac = static_cast<float>(b.read_pos - whole);
      sample = ring[i] + (ring[j] - ring[i]) * frac;
      b.read_pos += rate;

      if (b.recover_fade > 0.0f) {
        b.recover_fade -= 1.0f;
        const float w = 1.0f - b.recover_fade / kFadeSamples;
        sample = sample * w + (1.0f - w) * conceal::next(b.concealer);
      } else if (b.fade_out > 0.0f) {
        b.fade_out -= 1.0f;
        sample *= b.fade_out / kFadeSamples;
        if (b.fade_out == 0.0f) {
          d = write_pos - b.read_pos;
          const double room = d - kUnderrunDepth;
          const double jump = std::max(room < b.skip_amount ? room : b.skip_amount, 0.0);
          b.read_pos += jump;
          b.skipped += static_cast<std::uint64_t>(jump);
          b.fade_in = 0.0f;
        }
      } else if (b.fade_in < 1.0f) {
        b.fade_in = std::min(b.fade_in + 1.0f / kFadeSamples, 1.0f);
        sample *= b.fade_in;
      }
    }
    history[b.history_index] = sample;
    b.history_index = (b.history_index + 1) & kHistoryMask;
    out[k] = sample;
  }
}

void reset(JitterBuffer& b) {
  b.started = false;
  b.underrun = false;
  b.gap_fade = {};
  b.last_counter.reset();
  b.frame_index = 0;
  clear_arrivals(b);
  b.write_pos = 0;
  b.read_pos = 0.0;
  b.depth_hist.fill(0);
  b.depth_count = 0;
  b.depth_samples = 0;
  b.rate = 1.0;
  b.skip_amount = 0.0;
  b.fade_out = 0.0f;
  b.recover_fade = 0.0f;
  b.fade_in = 1.0f;
  b.holdoff = 0.0;
  b.sender_slip_us = 0.0;
  b.slip_at_recovery_us = 0.0;
  b.underruns = 0;
  b.concealed = 0;
  b.skipped = 0;
  b.overflow_dropped = 0;
  b.history->fill(0.0f);
  b.history_index = 0;
  b.target = 0.0;
  b.raw_target = 0.0;
  b.target = target_from_histogram(b);
}

}  // namespace vt::jitter
