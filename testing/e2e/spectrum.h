#pragma once
// Measuring a played signal in end-to-end tests: the strongest frequency, the level and the
// gaps.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <complex>
#include <cstddef>
#include <numbers>
#include <span>
#include <utility>
#include <vector>

namespace vt::spectrum {

// The frequency (48 kHz) of the strongest bin of a Hann-windowed 4096-point spectrum of the
// last 4096 samples of `x` (at least that many).
inline double peak_hz(std::span<const float> x) {
  constexpr std::size_t n = 4096;
  std::vector<std::complex<double>> a(n);
  for (std::size_t i = 0; i < n; ++i)
    a[i] = double(x[x.size() - n + i]) * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / (n - 1)));
  for (std::size_t i = 1, j = 0; i < n; ++i) {  // iterative radix-2
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> w = std::polar(1.0, -2 * std::numbers::pi / double(len));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> wk = 1;
      for (std::size_t k = 0; k < len / 2; ++k, wk *= w) {
        const auto u = a[i + k], v = a[i + k + len / 2] * wk;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
  std::size_t best = 1;
  for (std::size_t k = 1; k < n / 2; ++k)
    if (std::abs(a[k]) > std::abs(a[best])) best = k;
  return double(best) * 48000.0 / n;
}

// Counts the stretches of near-silence in a played tone, from its first loud sample on: a
// run of at least `min_frames` samples quieter than `quiet` is one gap (a steady tone never
// stays that quiet for more than a sample or two).
struct Gaps {
  std::size_t min_frames = 480;  // 10 ms: a push's own start or a splice is quiet for less
  float loud = 0.05f;
  float quiet = 0.02f;
  bool begun = false;
  std::size_t run = 0;
  std::uint64_t count = 0;
  std::size_t longest = 0;  // frames

  void feed(std::span<const float> x) {
    for (const float v : x) {
      const float a = std::fabs(v);
      if (!begun) {
        begun = a >= loud;
        continue;
      }
      run = a < quiet ? run + 1 : 0;
      if (run == min_frames) ++count;
      longest = std::max(longest, run);
    }
  }
};

inline double rms(std::span<const float> x) {
  double s = 0;
  for (float v : x) s += double(v) * v;
  return x.empty() ? 0 : std::sqrt(s / double(x.size()));
}

}  // namespace vt::spectrum
