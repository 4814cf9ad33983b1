/*
 * Low-passes one stereo source and adds it into a bus with gain and pan. mix() compares the
 * requested tone with the one stored in the filter, rebuilds the coefficients only on a change,
 * then runs filter_into() or, at tone 0, plain gain loops. Filter state stays in the ToneFilter
 * between calls, so consecutive blocks join without a break.
 */
#include "engine/dsp/tone.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/mix/engine_rate.h"

namespace vt::tone {
namespace {

void set_coefficients(ToneFilter& f, std::uint8_t tone) {
  const double fc = cutoff_hz(tone);
  const double w0 = 2.0 * std::numbers::pi * fc / double(engine_rate::kEngineRate);
  const double cosw = std::cos(w0);
  const double alpha = std::sin(w0) / 1.4142135;  // Q = 1/√2
  const double a0 = 1.0 + alpha;
  // b0 + b1 + b2 equals 1 + a1 + a2, both 2 (1 − cosw) / a0, so a constant signal passes at gain
  // 1.
  f.b0 = static_cast<float>((1.0 - cosw) / 2.0 / a0);
  f.b1 = static_cast<float>((1.0 - cosw) / a0);
  f.b2 = f.b0;
  f.a1 = static_cast<float>(-2.0 * cosw / a0);
  f.a2 = static_cast<float>((1.0 - alpha) / a0);
}

// Both sides in one loop: each sample of a side waits for the one before it, so the two
// chains run side by side rather than one after the other. The arithmetic per side is that
// of one filter alone.
void filter_into(ToneFilter& f, std::span<float> out_left, std::span<float> out_right,
                 std::span<const float> in_left, std::span<const float> in_right, std::size_t frames,
                 float left_gain, float right_gain) {
  const float b0 = f.b0, b1 = f.b1, b2 = f.b2, a1 = f.a1, a2 = f.a2;
  float l1 = f.s1[0], l2 = f.s2[0], r1 = f.s1[1], r2 = f.s2[1];
  for (std::size_t i = 0; i < frames; ++i) {
    const float xl = in_left[i], xr = in_right[i];
    const float yl = b0 * xl + l1, yr = b0 * xr + r1;
    // Has to precede the l2 update, since it takes l2 from the previous sample.
    l1 = b1 * xl - a1 * yl + l2;
    r1 = b1 * xr - a1 * yr + r2;
    l2 = b2 * xl - a2 * yl;
    r2 = b2 * xr - a2 * yr;
    out_left[i] += left_gain * yl;
    out_right[i] += right_gain * yr;
  }
  f.s1[0] = l1;
  f.s2[0] = l2;
  f.s1[1] = r1;
  f.s2[1] = r2;
}

}  // namespace

float cutoff_hz(std::uint8_t tone) {
  if (tone == 0) return 0;
  const int t = std::min<int>(tone, 100);
  // Tone 34 gives 16000 × 2^−1 = 8000 Hz.
  return 16000.0f * std::exp2(-3.0f * static_cast<float>(t - 1) / 99.0f);
}

void mix(ToneFilter& filter, std::span<float> out_left, std::span<float> out_right,
         std::span<const float> in_left, std::span<const float> in_right, std::size_t frames,
         float gain, float pan, std::uint8_t tone) {
  if (tone != filter.tone) {
    if (tone != 0) {
      // State left from before the filter was off would leak old sound into the new block; between
      // two non-zero tones it is kept so the signal runs on.
      if (filter.tone == 0) filter.s1[0] = filter.s1[1] = filter.s2[0] = filter.s2[1] = 0;
      set_coefficients(filter, tone);
    }
    filter.tone = tone;
  }
  if (!std::isfinite(gain)) gain = 0;
  const float p = !std::isfinite(pan) ? 0.0f : std::clamp(pan, -1.0f, 1.0f);
  // Pan 0.5 gives left 0.5 and right 1 times the gain: the far side is lowered, the near side is
  // not raised.
  const float left_gain = gain * std::min(1.0f - p, 1.0f);
  const float right_gain = gain * std::min(1.0f + p, 1.0f);
  frames = std::min({frames, out_left.size(), out_right.size(), in_left.size(), in_right.size()});

  if (tone != 0) {
    filter_into(filter, out_left, out_right, in_left, in_right, frames, left_gain, right_gain);
  } else {
    for (std::size_t i = 0; i < frames; ++i) out_left[i] += left_gain * in_left[i];
    for (std::size_t i = 0; i < frames; ++i) out_right[i] += right_gain * in_right[i];
  }
}

}  // namespace vt::tone
