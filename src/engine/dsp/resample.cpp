/*
 * Interpolates a stream one input sample at a time: process() chains push() calls over a block,
 * and phase and history carry over between calls.
 */
#include "engine/dsp/resample.h"

#include <cmath>

namespace vt::resample {

float catmull_rom(float p0, float p1, float p2, float p3, float u) {
  return p1 + u * (0.5f * (p2 - p0) +
                   u * (p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3 +
                        u * (1.5f * (p1 - p2) + 0.5f * (p3 - p0))));
}

std::size_t push(Resampler& r, float x, std::span<float> out) {
  const double step = r.step;
  // The negated comparison also catches not-a-number, which would otherwise stay in the phase for
  // good.
  if (!(step >= kMinStep) || !std::isfinite(step)) return 0;
  std::size_t written = 0;
  while (r.phase < 1.0) {
    if (written < out.size())
      out[written++] = catmull_rom(r.history[0], r.history[1], r.history[2], x,
                                   static_cast<float>(r.phase));
    r.phase += step;
  }
  // At step 0.4 the phases 0, 0.4 and 0.8 each give an output, and 1.2 wraps to 0.2 for the next
  // sample.
  r.phase -= 1.0;
  r.history = {r.history[1], r.history[2], x};
  return written;
}

void process(Resampler& r, std::span<const float> input, std::span<float> output) {
  std::size_t produced = 0;
  for (float x : input) produced += push(r, x, output.subspan(produced));
  const float last = produced > 0 ? output[produced - 1] : 0.0f;
  for (std::size_t i = produced; i < output.size(); ++i) output[i] = last;
}

}  // namespace vt::resample
