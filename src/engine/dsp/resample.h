#pragma once
// Streaming sample-rate conversion with the 4-point Catmull-Rom cubic and a running
// fractional phase: the one interpolation every real-time path uses.
//
// Which thread may call what: everything here runs on the audio threads (no allocation, no
// lock, no wait). A Resampler belongs to one stream of one channel and one thread.
#include <array>
#include <cstddef>
#include <span>

namespace vt::resample {

struct Resampler {
  std::array<float, 3> history{};  // p0, p1, p2: the three latest input samples, oldest first
  double step = 1.0;                // input samples per output sample (input rate / output rate)
  double phase = 0.0;               // position of the next output after p1, in input samples
};

// Smallest step accepted: 65536 outputs per input sample.
inline constexpr double kMinStep = 1.0 / 65536.0;

// The value at fraction u (0 ≤ u < 1) between p1 and p2, p3 being the newest sample.
float catmull_rom(float p0, float p1, float p2, float p3, float u);

// Takes one input sample: writes the outputs due before it into `out` (values beyond its size
// are dropped, the phase still advances past them) and returns how many were written.
// A step that is not finite or below kMinStep produces nothing (and cannot spin the thread).
std::size_t push(Resampler& r, float x, std::span<float> out);

// Consumes the whole input and fills the whole output; when the input yields fewer values
// than the output holds, the rest repeats the last value produced (0 when none was).
void process(Resampler& r, std::span<const float> input, std::span<float> output);

}  // namespace vt::resample
