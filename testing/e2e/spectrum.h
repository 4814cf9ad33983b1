#pragma once
// Measuring a played signal in end-to-end tests: the strongest frequency and the level.
#include <cmath>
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

inline double rms(std::span<const float> x) {
  double s = 0;
  for (float v : x) s += double(v) * v;
  return x.empty() ? 0 : std::sqrt(s / double(x.size()));
}

}  // namespace vt::spectrum
