/*
 * Averages each stereo frame to mono, sends it through one shared predelay ring, then runs the
 * delayed sample through two separate filter banks to get a wet left and right. new_stereo() sizes
 * the rings, after which process() only moves through them and overwrites samples in place. A
 * caller asks begin_block() for the gain ahead of a block's frames, because that is where a unit
 * coming back on gets cleared.
 */
#include "core/mix/reverb.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "core/mix/engine_rate.h"

namespace vt::reverb {
namespace {

constexpr std::array<std::uint32_t, 8> kCombTunings = {1116, 1188, 1277, 1356,
                                                       1422, 1491, 1557, 1617};
constexpr std::array<std::uint32_t, 4> kAllpassTunings = {556, 441, 341, 225};
constexpr std::uint32_t kRightSpread = 23;
constexpr float kInputGain = 0.03f;
constexpr float kTiny = 1e-20f;

// Tunings count samples at 44100 Hz and are rescaled with truncation: at 48000 Hz, 1116 becomes
// 1214, and 1116 + 23 becomes 1239.
std::size_t delay_length(std::uint32_t tuning, std::uint32_t spread) {
  return static_cast<std::size_t>(
      (static_cast<std::uint64_t>(tuning) + spread) * engine_rate::kEngineRate / 44100);
}

// Subnormal arithmetic is slow enough to blow the audio deadline; nothing this small is heard.
inline float flush(float x) { return std::fabs(x) < kTiny ? 0.0f : x; }

inline float run_bank(Bank& bank, float x) {
  float sum = 0;
  for (CombFilter& c : bank.combs) {
    // Reading the slot before overwriting it makes the delay exactly the buffer's size.
    const float out = c.buffer[c.pos];
    c.filter_state = flush(out * (1.0f - c.damp) + c.filter_state * c.damp);
    c.buffer[c.pos] = x + c.filter_state * c.feedback;
    if (++c.pos == c.buffer.size()) c.pos = 0;
    sum += out;
  }
  for (AllpassFilter& a : bank.allpasses) {
    const float b = a.buffer[a.pos];
    a.buffer[a.pos] = flush(b * 0.5f + sum);
    if (++a.pos == a.buffer.size()) a.pos = 0;
    // Uses b as read before the write, so an impulse leaves at once with its sign flipped and
    // returns one buffer length later with its sign kept.
    sum = b - sum;
  }
  return sum;
}

void clear_bank(Bank& bank) {
  for (CombFilter& c : bank.combs) {
    std::fill(c.buffer.begin(), c.buffer.end(), 0.0f);
    c.filter_state = 0;
  }
  for (AllpassFilter& a : bank.allpasses) std::fill(a.buffer.begin(), a.buffer.end(), 0.0f);
}

}  // namespace

Bank new_bank(std::uint32_t spread) {
  Bank bank;
  for (std::size_t i = 0; i < kCombTunings.size(); ++i) {
    const std::size_t n = delay_length(kCombTunings[i], spread);
    CombFilter& c = bank.combs[i];
    c.buffer.assign(n, 0.0f);
    c.feedback = std::pow(10.0f, -3.0f * static_cast<float>(n) / float(engine_rate::kEngineRate) / 0.6f);
  }
  for (std::size_t i = 0; i < kAllpassTunings.size(); ++i)
    bank.allpasses[i].buffer.assign(delay_length(kAllpassTunings[i], spread), 0.0f);
  return bank;
}

Reverb new_stereo() {
  Reverb r;
  r.predelay.assign(r.predelay_len + 1, 0.0f);
  r.left = new_bank(0);
  r.right = new_bank(kRightSpread);
  return r;
}

Frame process(Reverb& reverb, float left, float right) {
  float x = (left + right) * 0.5f * kInputGain;
  const float magnitude = std::fabs(x);
  // NaN fails both comparisons, hence the negated form; finite inputs whose sum overflows become
  // silence here too.
  if (!(magnitude >= kTiny && magnitude <= FLT_MAX)) x = 0;  // also NaN and infinities

  const std::size_t size = reverb.predelay.size();
  std::size_t pos = reverb.predelay_pos;
  reverb.predelay[pos] = x;
  // The slot after the one just written is the oldest, so 481 slots delay by 480 frames.
  std::size_t read = pos + 1;
  if (read == size) read = 0;
  const float delayed = reverb.predelay[read];
  reverb.predelay_pos = read;

  return {run_bank(reverb.left, delayed), run_bank(reverb.right, delayed)};
}

void clear(Reverb& reverb) {
  std::fill(reverb.predelay.begin(), reverb.predelay.end(), 0.0f);
  reverb.predelay_pos = 0;
  clear_bank(reverb.left);
  clear_bank(reverb.right);
}

float begin_block(Reverb& reverb, std::uint32_t level) {
  if (level == 0 || reverb.predelay.empty()) {
    reverb.active = false;
    return 0;
  }
  // Clearing while still active would cut the tail at each block boundary.
  if (!reverb.active) clear(reverb);
  reverb.active = true;
  return static_cast<float>(std::min<std::uint32_t>(level, 100)) * 0.5f / 100.0f;
}

}  // namespace vt::reverb
