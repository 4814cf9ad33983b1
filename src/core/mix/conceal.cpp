/*
 * Produces substitute samples while a stream has none, in two steps: begin() captures what it
 * needs from the history ring, then next() computes one sample per call from that state alone. In
 * pitch mode the heavy work happens once, in fill(): it unrolls the ring, searches a 4:1 copy for
 * a rough lag, then refines it at full rate with the same find_period(). When either search fails,
 * the state falls back to a decaying hold, so next() has a defined output either way.
 */
#include "core/mix/conceal.h"

#include <algorithm>
#include <cmath>

namespace vt::conceal {
namespace {

// Compared with a sum over the window, not a mean, so a longer window passes at a lower level.
constexpr double kSilentEnergy = 0.000001;
// Keeps the division finite when the candidate window is silent.
constexpr double kSmallestNorm = 0.000000001;

// The coarse search runs on the 4:1 copy: window 256, lags 12..400 (48 to 1600 samples).
constexpr std::size_t kCoarseWindow = 256;
constexpr std::size_t kCoarseLowest = 12;
constexpr std::size_t kCoarseHighest = 400;
constexpr std::size_t kFineWindow = 1024;
// One coarse step is 4 samples, so 6 either way covers the neighbouring steps. The longest fine
// lag, 1606, plus the window of 1024 is 2630 and fits the history.
constexpr std::size_t kFineSpread = 6;

// Eight running sums break the add chain so the compiler can keep several lanes busy; this
// runs about 400 times when an underrun starts, inside the output callback.
float dot(const float* a, const float* b, std::size_t n) {
  float lanes[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (std::size_t k = 0; k < 8; ++k) lanes[k] += a[i + k] * b[i + k];
  }
  float sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
              ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  // Windows of 256 and 1024 leave no remainder; other sizes, such as 3, need this tail.
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

double energy(const float* a, std::size_t n) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(a[i]) * a[i];
  return sum;
}

// `frames` must be filled first: its last element is the newest sample.
void hold_newest(PitchConcealer& state) {
  state.mode = PitchConcealer::Mode::hold;
  state.held = state.frames[kHistorySamples - 1];
}

}  // namespace

std::optional<ConcealMode> parse_mode(std::string_view word) {
  if (word == "zero") return ConcealMode::zero;
  if (word == "decay") return ConcealMode::decay;
  if (word == "pitch") return ConcealMode::pitch;
  return std::nullopt;
}

std::string_view mode_word(ConcealMode mode) {
  switch (mode) {
    case ConcealMode::zero: return "zero";
    case ConcealMode::decay: return "decay";
    case ConcealMode::pitch: return "pitch";
  }
  return "zero";
}

Period find_period(std::span<const float> signal, std::size_t window, std::size_t lowest,
                   std::size_t highest) {
  Period best;
  const std::size_t n = signal.size();
  // Must come before n - window, which would wrap round for a window longer than the signal.
  if (window > n || lowest > highest) return best;
  const float* x = signal.data();
  const float* reference = x + (n - window);
  const double reference_energy = energy(reference, window);
  // Written as a negated comparison so that a not-a-number energy also ends the search.
  if (!(reference_energy >= kSilentEnergy)) return best;

  // The candidate's energy slides with the lag: one sample enters at the front, one leaves
  // at the back. Kept in double so 400 steps do not drift.
  double candidate_energy = 0.0;
  bool first = true;
  for (std::size_t lag = lowest; lag <= highest && lag + window <= n; ++lag) {
    const float* candidate = x + (n - window - lag);
    if (first) {
      candidate_energy = energy(candidate, window);
    } else {
      const double entering = candidate[0];
      // One past the candidate's end is the last sample of the previous lag's window. It lies
      // inside the signal because the lag is at least 1 after the first step.
      const double leaving = candidate[window];
      candidate_energy += entering * entering - leaving * leaving;
      // Rounding can leave a tiny negative value, whose square root would be not-a-number.
      candidate_energy = std::max(candidate_energy, 0.0);
    }
    const double c = dot(reference, candidate, window);
    const double norm = std::max(std::sqrt(candidate_energy * reference_energy), kSmallestNorm);
    const float r = static_cast<float>(c / norm);
    // The strict comparison keeps the shorter lag on a tie. The first lag is taken
    // unconditionally, so a negative correlation can also be reported.
    if (first || r > best.correlation) {
      best.found = true;
      best.lag = lag;
      best.correlation = r;
    }
    first = false;
  }
  return best;
}

void fill(PitchConcealer& state, std::span<const float> history, std::size_t index) {
  state.pos = 0;
  state.period = 0;
  const std::size_t length = history.size();
  if (length == 0) {
    // Clears what an earlier concealment left; hold_newest() then picks up 0.
    state.frames.fill(0.0f);
    state.coarse.fill(0.0f);
    hold_newest(state);
    return;
  }
  std::size_t at = index % length;
  for (std::size_t k = 0; k < kHistorySamples; ++k) {
    state.frames[k] = history[at];
    if (++at == length) at = 0;
  }
  for (std::size_t j = 0; j < kCoarseSamples; ++j) {
    const float* f = &state.frames[4 * j];
    // Averaging four samples, rather than taking every fourth, damps high frequencies that would
    // fold into the coarse copy.
    state.coarse[j] = 0.25f * (f[0] + f[1] + f[2] + f[3]);
  }

  const Period coarse = find_period(state.coarse, kCoarseWindow, kCoarseLowest, kCoarseHighest);
  if (!coarse.found) return hold_newest(state);
  // A coarse lag of 50 gives centre 200 and a fine search over 194 to 206.
  const std::size_t centre = 4 * coarse.lag;
  const std::size_t lowest = centre > kFineSpread ? centre - kFineSpread : 0;
  const Period fine = find_period(state.frames, kFineWindow, lowest, centre + kFineSpread);
  // The negated comparison sends not-a-number to the hold as well, and a zero lag must never reach
  // next(), which takes a remainder by the period.
  if (!fine.found || !(fine.correlation >= kMinCorrelation) || fine.lag == 0) {
    return hold_newest(state);
  }
  state.mode = PitchConcealer::Mode::repeat;
  state.period = fine.lag;
}

float next(PitchConcealer& state) {
  if (state.mode == PitchConcealer::Mode::hold) {
    state.held *= kDecay;
    return state.held;
  }
  // With period 200, pos 0 reads frames[3896], pos 199 reads frames[4095] and pos 200 starts again
  // at 3896.
  const float sample = state.frames[kHistorySamples - state.period + state.pos % state.period];
  float gain = 1.0f;
  if (state.pos >= kRepeatFullSamples) {
    // At pos 1200 this is 720 / 1440, a gain of 0.5; from pos 1920 on the gain stays 0.
    const double faded = static_cast<double>(state.pos - kRepeatFullSamples) / kRepeatFadeSamples;
    gain = static_cast<float>(std::max(1.0 - faded, 0.0));
  }
  ++state.pos;
  return sample * gain;
}

Concealer make(ConcealMode mode) {
  Concealer concealer;
  concealer.mode = mode;
  // Allocated here so that begin() and next() need no allocation on the audio thread.
  if (mode == ConcealMode::pitch) concealer.pitch = std::make_unique<PitchConcealer>();
  return concealer;
}

void begin(Concealer& concealer, std::span<const float> history, std::size_t index) {
  switch (concealer.mode) {
    case ConcealMode::zero: return;
    case ConcealMode::decay: {
      const std::size_t length = history.size();
      // Adding the length before subtracting 1 avoids unsigned wrap: index 0 in a ring of 4096
      // gives 4095.
      concealer.held = length == 0 ? 0.0f : history[(index % length + length - 1) % length];
      return;
    }
    case ConcealMode::pitch:
      if (concealer.pitch) fill(*concealer.pitch, history, index);
      return;
  }
}

float next(Concealer& concealer) {
  switch (concealer.mode) {
    case ConcealMode::zero: return 0.0f;
    case ConcealMode::decay: concealer.held *= kDecay; return concealer.held;
    // Without pitch storage begin() does nothing and the output is silence.
    case ConcealMode::pitch: return concealer.pitch ? next(*concealer.pitch) : 0.0f;
  }
  return 0.0f;
}

}  // namespace vt::conceal
