/*
 * Keeps a sliding bitmap of sequence numbers indexed by age, where age 0 is the highest number
 * marked. accepts() only reads the window and mark() moves it, so a caller tests a number first
 * and marks it once it is taken.
 */
#include "core/wire/replay.h"

namespace vt::replay {
namespace {

bool bit(const ReplayWindow& w, std::uint64_t age) {
  return (w.bits[age / 64] >> (age % 64)) & 1u;
}

void set_bit(ReplayWindow& w, std::uint64_t age) { w.bits[age / 64] |= std::uint64_t{1} << (age % 64); }

// Moves every age up by `s` places (0 < s < kBits) as one 1088-bit number.
void shift_up(ReplayWindow& w, std::uint64_t s) {
  const std::size_t words = static_cast<std::size_t>(s / 64);
  const unsigned bits = static_cast<unsigned>(s % 64);
  // Runs from the top word down, because each word is built from lower ones that must still hold
  // their old values.
  for (std::size_t i = kWords; i-- > 0;) {
    std::uint64_t v = 0;
    if (i >= words) {
      v = w.bits[i - words] << bits;
      // Shifting a 64-bit value by 64 is undefined, so whole-word moves skip the carry.
      if (bits != 0 && i >= words + 1) v |= w.bits[i - words - 1] >> (64 - bits);
    }
    w.bits[i] = v;
  }
}

}  // namespace

bool accepts(const ReplayWindow& window, std::uint32_t sequence) {
  const std::uint64_t seq = sequence;
  if (seq >= window.next) return true;
  const std::uint64_t age = window.next - 1 - seq;
  if (age > kMaxAge) return false;
  return !bit(window, age);
}

void mark(ReplayWindow& window, std::uint32_t sequence) {
  // Widened so that seq + 1 cannot wrap to 0 for 4294967295.
  const std::uint64_t seq = sequence;
  if (seq >= window.next) {
    const std::uint64_t s = seq + 1 - window.next;
    if (s >= kBits) {
      window.bits.fill(0);
    } else {
      shift_up(window, s);
    }
    window.next = seq + 1;
    set_bit(window, 0);
    return;
  }
  const std::uint64_t age = window.next - 1 - seq;
  if (age < kBits) set_bit(window, age);
}

}  // namespace vt::replay
