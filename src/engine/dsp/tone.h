#pragma once
// Per-source high-cut and pan mix of the room mix: a 12 dB/octave low-pass whose cutoff the
// source's tone setting picks (off at 0, 16000 Hz at 1 down to 2000 Hz at 100 and above),
// added into a stereo bus with the source's gain and pan. Runs at the engine rate, 48000 Hz.
//
// Which thread may call what: mix() and cutoff_hz() run on the audio threads (no allocation,
// no lock, no wait). One ToneFilter per mixed source, used by one thread.
#include <cstddef>
#include <cstdint>
#include <span>

namespace vt::tone {

struct ToneFilter {
  std::uint8_t tone = 0;  // setting the coefficients were made for; 0 = off
  float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;  // normalised by a0
  float s1[2] = {0, 0};  // transposed direct form II state, left and right
  float s2[2] = {0, 0};
};

// 16000 × 2^(−3 (min(tone, 100) − 1) / 99) Hz for tone 1..255; 0 for tone 0 (off).
float cutoff_hz(std::uint8_t tone);

// out += gain × (filtered) in, over the smallest of the four lengths and `frames`. Left gain
// is gain × min(1 − pan, 1), right gain × min(1 + pan, 1); pan is clamped to −1..+1 (one that is
// not finite counts as 0) and a gain that is not finite counts as 0. A changed tone recomputes
// the coefficients; turning the filter on from 0 clears its state first, and while it is 0
// the state is left untouched.
void mix(ToneFilter& filter, std::span<float> out_left, std::span<float> out_right,
         std::span<const float> in_left, std::span<const float> in_right, std::size_t frames,
         float gain, float pan, std::uint8_t tone);

}  // namespace vt::tone
