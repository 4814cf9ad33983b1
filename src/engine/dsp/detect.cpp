/*
 * Accumulates channel peaks and neighbour-pair correlation sums in the Detector and draws a
 * candidate from them each time a window fills. feed() drives it: evaluate() judges the full
 * window against floors from earlier windows, then close_window() folds its peaks into those
 * floors and clears the sums. Windows can span callbacks, as the counts live in the Detector.
 * begin() comes first, since width is 0 until it resets the block.
 */
#include "engine/dsp/detect.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vt::detect {
namespace {

bool active(const Detector& d, std::size_t c) {
  // An infinite floor after a reset fails any finite peak, so the first window only teaches. With
  // a floor of 0.0005 the fixed level 0.0056 decides; with 0.002 a peak needs 0.02.
  return d.peaks[c] >= kActiveLevel && d.peaks[c] >= kAboveFloor * d.floors[c];
}

float ratio(const Detector& d, std::size_t c) { return d.peaks[c] / std::max(d.floors[c], 1e-9f); }

bool excluded(const Detector& d, std::size_t c) { return (d.excluded >> c) & 1u; }

Decision evaluate(const Detector& d) {
  Decision best{};
  float best_score = 0;
  for (std::size_t k = 0; k < d.width / 2; ++k) {
    const std::size_t a = 2 * k, b = a + 1;
    if (excluded(d, a) || excluded(d, b) || !active(d, a) || !active(d, b)) continue;
    // Zero-lag correlation, near +1 for copies whatever their levels; an inverted copy gives about
    // -1 and so still counts as a pair. The 1e-12 avoids 0/0.
    const double r =
        d.cross[k] / std::max(std::sqrt(d.energy_left[k] * d.energy_right[k]), 1e-12);
    const float louder = std::max(d.peaks[a], d.peaks[b]);
    const float softer = std::min(d.peaks[a], d.peaks[b]);
    if (r >= kCopyCorrelation && louder <= kCopyLevelRatio * softer) continue;  // one source twice
    const float score = ratio(d, a) + ratio(d, b);
    if (best.kind == Kind::none || score >= best_score) {
      best = {Kind::stereo, static_cast<std::uint32_t>(a)};
      best_score = score;
    }
  }
  if (best.kind != Kind::none) return best;
  for (std::size_t c = 0; c < d.width; ++c) {
    if (excluded(d, c) || !active(d, c)) continue;
    const float score = ratio(d, c);
    if (best.kind == Kind::none || score >= best_score) {
      best = {Kind::mono, static_cast<std::uint32_t>(c)};
      best_score = score;
    }
  }
  return best;
}

void close_window(Detector& d) {
  // Floors can only fall until the next reset. Doing this before evaluate() would hold each peak
  // against a floor no higher than itself, and ten times that is out of reach.
  for (std::size_t c = 0; c < d.width; ++c) d.floors[c] = std::min(d.floors[c], d.peaks[c]);
  d.peaks.fill(0);
  d.cross.fill(0);
  d.energy_left.fill(0);
  d.energy_right.fill(0);
  d.window_frames = 0;
}

}  // namespace

std::uint64_t mask_of(Decision decision) {
  switch (decision.kind) {
    case Kind::mono:
      return decision.channel < 64 ? std::uint64_t{1} << decision.channel : 0;
    case Kind::stereo:
      return decision.channel < 63 ? std::uint64_t{3} << decision.channel : 0;
    case Kind::none:
      break;
  }
  return 0;
}

void begin(Detector& d, std::uint32_t restarts, std::size_t channels, std::uint64_t excluded) {
  if (d.restart_seen != restarts) {
    d.last = {};
    d.width = std::min(channels, kMaxChannels);
    d.peaks.fill(0);
    d.floors.fill(std::numeric_limits<float>::infinity());
    d.cross.fill(0);
    d.energy_left.fill(0);
    d.energy_right.fill(0);
    d.window_frames = 0;
    d.streak = 0;
    d.restart_seen = restarts;
  }
  d.excluded = excluded;
}

std::optional<Decision> feed(Detector& d, std::span<const float> samples, std::size_t channels) {
  if (channels == 0) return std::nullopt;
  const std::size_t frames = samples.size() / channels;
  const std::size_t width = std::min<std::size_t>(d.width, channels);
  std::optional<Decision> decision;
  for (std::size_t f = 0; f < frames; ++f) {
    const float* x = samples.data() + f * channels;
    for (std::size_t c = 0; c < width; ++c) {
      const float a = std::fabs(x[c]);
      if (a > d.peaks[c]) d.peaks[c] = a;  // false for not-a-number
    }
    for (std::size_t k = 0; k < width / 2; ++k) {
      const double l = x[2 * k], r = x[2 * k + 1];
      d.cross[k] += l * r;
      d.energy_left[k] += l * l;
      d.energy_right[k] += r * r;
    }
    if (++d.window_frames < kWindowFrames) continue;

    const Decision result = evaluate(d);
    close_window(d);
    if (result.kind == Kind::none) {
      d.last = {};
      d.streak = 0;
    } else if (result == d.last) {
      ++d.streak;
      // The streak keeps growing, so a later call reports the same choice again if it still holds;
      // within one call the first decision stands.
      if (d.streak >= kAgreeingWindows && !decision) decision = result;
    } else {
      d.last = result;
      d.streak = 1;
    }
  }
  return decision;
}

}  // namespace vt::detect
