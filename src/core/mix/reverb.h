#pragma once
// The room's stereo reverberation: a 10 ms predelay feeding two banks (left, right) of eight
// damped combs in parallel and four allpasses in series, tuned for 48000 Hz, the right bank
// spread by 23 samples.
//
// Which thread may call what:
// - Audio threads (no allocation, no lock, no wait): process(), clear(), begin_block().
// - Ordinary threads only (they allocate): new_stereo(), new_bank().
// A unit belongs to one mixer and is used by one thread at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vt::reverb {

struct CombFilter {
  std::vector<float> buffer;
  std::size_t pos = 0;
  float feedback = 0;
  float damp = 0.3f;
  float filter_state = 0;
};

// The allpass coefficient is the constant 0.5.
struct AllpassFilter {
  std::vector<float> buffer;
  std::size_t pos = 0;
};

struct Bank {
  std::array<CombFilter, 8> combs;
  std::array<AllpassFilter, 4> allpasses;
};

// Make one with new_stereo(); a default-constructed Reverb has no buffers and is never run
// (begin_block() reports it as off).
struct Reverb {
  std::vector<float> predelay;  // 481 samples
  std::size_t predelay_pos = 0;
  std::size_t predelay_len = 480;  // 10 ms
  Bank left;
  Bank right;
  bool active = false;  // the unit ran in its caller's previous block
};

// Samples of delay memory in one unit made by new_stereo().
inline constexpr std::size_t kDelayMemory = 28169;

// Eight combs and four allpasses with lengths trunc((tuning + spread) × 48000 / 44100) and
// comb feedback 10^(−3 n / 48000 / 0.6) (60 dB of decay in 0.6 s), all buffers zeroed.
Bank new_bank(std::uint32_t spread);

// The predelay, the left bank (spread 0) and the right bank (spread 23); inactive.
Reverb new_stereo();

// One frame: the two sides are summed into the unit, the pair returned is wet signal only.
// A non-finite input is taken as silence, so one bad sample cannot fill the tail for good;
// values below 1e-20 are flushed to 0 inside the filters to keep subnormals out.
struct Frame {
  float left = 0;
  float right = 0;
};
Frame process(Reverb& reverb, float left, float right);

// Zeroes every delay line and filter state; the predelay restarts at position 0, the other
// positions stay. `active` is left alone.
void clear(Reverb& reverb);

// The callers' rule for one block at wet level `level` (0..100; more counts as 100): returns
// the wet gain level × 0.5 / 100, or 0 when the unit must not run this block (level 0, or a
// unit without buffers), in which case it becomes inactive. A unit switched on after a pause
// is cleared first, so no old tail is heard. Each output frame is then
// dry + gain × process(dry frame).
float begin_block(Reverb& reverb, std::uint32_t level);

}  // namespace vt::reverb
