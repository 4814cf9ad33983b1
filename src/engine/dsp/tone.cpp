#include "engine/dsp/tone.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vt::tone {
namespace {

void set_coefficients(ToneFilter& f, std::uint8_t tone) {
  const double fc = cutoff_hz(tone);
  const double w0 = 2.0 * std::numbers::pi * fc / 48000.0;
  const double cosw = std::cos(w0);
  const double alpha = std::sin(w0) / 1.4142135;  // Q = 1/√2
  const double a0 = 1.0 + alpha;
  f.b0 = static_cast<float>((1.0 - cosw) / 2.0 / a0);
  f.b1 = static_cast<float>((1.0 - cosw) / a0);
  f.b2 = f.b0;
  f.a1 = static_cast<float>(-2.0 * cosw / a0);
  f.a2 = static_cast<float>((1.0 - alpha) / a0);
}

void filter_into(ToneFilter& f, int side, std::span<float> out, std::span<const float> in,
                 std::size_t frames, float gain) {
  float s1 = f.s1[side], s2 = f.s2[side];
  for (std::size_t i = 0; i < frames; ++i) {
    const float x = in[i];
    const float y = f.b0 * x + s1;
    s1 = f.b1 * x - f.a1 * y + s2;
    s2 = f.b2 * x - f.a2 * y;
    out[i] += gain * y;
  }
  f.s1[side] = s1;
  f.s2[side] = s2;
}

}  // namespace

float cutoff_hz(std::uint8_t tone) {
  if (tone == 0) return 0;
  const int t = std::min<int>(tone, 100);
  return 16000.0f * std::exp2(-3.0f * static_cast<float>(t - 1) / 99.0f);
}

void mix(ToneFilter& filter, std::span<float> out_left, std::span<float> out_right,
         std::span<const float> in_left, std::span<const float> in_right, std::size_t frames,
         float gain, float pan, std::uint8_t tone) {
  if (tone != filter.tone) {
    if (tone != 0) {
      if (filter.tone == 0) filter.s1[0] = filter.s1[1] = filter.s2[0] = filter.s2[1] = 0;
      set_coefficients(filter, tone);
    }
    filter.tone = tone;
  }
  if (!std::isfinite(gain)) gain = 0;
  const float p = !std::isfinite(pan) ? 0.0f : std::clamp(pan, -1.0f, 1.0f);
  const float left_gain = gain * std::min(1.0f - p, 1.0f);
  const float right_gain = gain * std::min(1.0f + p, 1.0f);
  frames = std::min({frames, out_left.size(), out_right.size(), in_left.size(), in_right.size()});

  if (tone != 0) {
    filter_into(filter, 0, out_left, in_left, frames, left_gain);
    filter_into(filter, 1, out_right, in_right, frames, right_gain);
  } else {
    for (std::size_t i = 0; i < frames; ++i) out_left[i] += left_gain * in_left[i];
    for (std::size_t i = 0; i < frames; ++i) out_right[i] += right_gain * in_right[i];
  }
}

}  // namespace vt::tone
