/*
 * Measures how loud a track of 16-bit samples is and derives its playback gain. Each measured
 * channel is filtered and its energy summed in 100 ms runs; four neighbouring runs form a block,
 * and two gated averages over the blocks give the loudness. loudness_gain() joins that figure with
 * the sample peak. The filter constants and the run length hold for 48 kHz samples only.
 */
#include "engine/track/pgm_loudness.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace vt::pgm {
namespace {

constexpr std::size_t kRunFrames = 4800;  // 100 ms
constexpr std::size_t kRunsPerBlock = 4;  // 400 ms blocks, every 100 ms
constexpr double kAbsoluteGate = -70.0;

struct Biquad {
  std::array<double, 3> b;
  std::array<double, 2> a;  // a1, a2
};
// The K-weighting's two stages at 48 kHz as the recommendation publishes them.
constexpr Biquad kShelf{{1.53512485958697, -2.69169618940638, 1.19839281085285}, {-1.69065929318241, 0.73248077421585}};
constexpr Biquad kHighPass{{1.0, -2.0, 1.0}, {-1.99004745483398, 0.99007225036621}};

// A power of 0 gives minus infinity, so a silent block fails the gates without a check of its own.
double loudness_of(double power) { return -0.691 + 10.0 * std::log10(power); }

// The K-weighted energy of every whole 100 ms run of channel `c`.
std::vector<double> run_energies(const Track& track, std::size_t c) {
  const std::size_t channels = track.channels;
  const std::size_t frames = track.frames();
  // A tail shorter than a run is dropped: 10000 frames give 2 runs and leave 400 frames out.
  std::vector<double> runs(frames / kRunFrames);
  // The filter state carries across run borders; clearing it per run would add a transient to
  // each.
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;  // shelf state
  double u1 = 0, u2 = 0, z1 = 0, z2 = 0;  // high-pass state
  for (std::size_t i = 0; i < runs.size() * kRunFrames; ++i) {
    const double x = double(track.samples[i * channels + c]) / 32767.0;
    const double y = kShelf.b[0] * x + kShelf.b[1] * x1 + kShelf.b[2] * x2 - kShelf.a[0] * y1 - kShelf.a[1] * y2;
    x2 = x1, x1 = x, y2 = y1, y1 = y;
    const double z = kHighPass.b[0] * y + kHighPass.b[1] * u1 + kHighPass.b[2] * u2 - kHighPass.a[0] * z1 -
                     kHighPass.a[1] * z2;
    u2 = u1, u1 = y, z2 = z1, z1 = z;
    runs[i / kRunFrames] += z * z;
  }
  return runs;
}

}  // namespace

std::optional<double> gated_mean_power(std::span<const double> powers, double gate) {
  double sum = 0;
  std::size_t count = 0;
  for (const double z : powers)
    if (loudness_of(z) > gate) {
      sum += z;
      ++count;
    }
  if (count == 0) return std::nullopt;
  return sum / double(count);
}

std::optional<double> integrated_loudness(const Track& track) {
  if (track.channels == 0) return std::nullopt;
  const std::vector<double> first = run_energies(track, 0);
  // A mono track counts as two equal channels; channels after the second are not measured.
  const std::vector<double> second = track.channels >= 2 ? run_energies(track, 1) : first;
  const std::size_t runs = std::min(first.size(), second.size());
  if (runs < kRunsPerBlock) return std::nullopt;
  std::vector<double> blocks(runs - kRunsPerBlock + 1);
  for (std::size_t j = 0; j < blocks.size(); ++j) {
    double e = 0;
    for (std::size_t k = j; k < j + kRunsPerBlock; ++k) e += first[k] + second[k];
    blocks[j] = e / double(kRunFrames * kRunsPerBlock);
  }
  const auto absolute = gated_mean_power(blocks, kAbsoluteGate);
  if (!absolute) return std::nullopt;
  // A first mean of -20 LUFS sets the gate at -30; one of -65 would set -75 and is held at -70.
  const double relative_gate = std::max(loudness_of(*absolute) - 10.0, kAbsoluteGate);
  const auto gated = gated_mean_power(blocks, relative_gate);
  if (!gated) return std::nullopt;
  return loudness_of(*gated);
}

double peak_of(const Track& track) {
  int peak = 0;
  // Widened to int first, since 32768, the magnitude of the lowest sample, does not fit a signed
  // 16-bit value.
  for (const std::int16_t s : track.samples) peak = std::max(peak, std::abs(int(s)));
  return double(peak) / 32767.0;
}

float gain_for(std::optional<double> loudness, double peak) {
  if (!loudness) return 1.0f;
  // A loudness of -20 gives -10 dB, a factor of about 0.316; -50 asks for 20 dB and gets 12, about
  // 3.98.
  double g = std::pow(10.0, std::min(kTargetLufs - *loudness, kMaxBoostDb) / 20.0);
  // A boost never lifts the peak above kBoostPeak and never turns into a cut.
  if (peak > 0 && g > 1.0) g = std::min(g, std::max(kBoostPeak / peak, 1.0));
  return float(g);
}

float loudness_gain(const Track& track) { return gain_for(integrated_loudness(track), peak_of(track)); }

}  // namespace vt::pgm
