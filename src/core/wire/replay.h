#pragma once
// The anti-replay record of one receive key: which of the recent sequence numbers have been
// accepted. A number is accepted up to 1024 below the highest accepted one, once.
//
// Both functions run on the audio output thread (inside link::open): constant time over the
// 17 words, no allocation, no lock.
#include <array>
#include <cstddef>
#include <cstdint>

namespace vt::replay {

inline constexpr std::size_t kWords = 17;
inline constexpr std::size_t kBits = kWords * 64;  // 1088
inline constexpr std::uint64_t kMaxAge = 1024;     // oldest age the test still accepts

struct ReplayWindow {
  // One more than the highest sequence number marked; 0 in an empty window.
  std::uint64_t next = 0;
  // Bit b of word w stands for age 64·w + b, i.e. sequence number next − 1 − age.
  std::array<std::uint64_t, kWords> bits{};
  bool operator==(const ReplayWindow&) const = default;
};

// True when `sequence` is new: above every marked number, or at most 1024 below the highest
// and not marked yet.
bool accepts(const ReplayWindow& window, std::uint32_t sequence);

// Records an accepted `sequence`. A number above the highest shifts the record up by the
// difference (everything cleared from 1088 on); an older one sets its bit. An age beyond
// the record (never passed by accepts()) changes nothing.
void mark(ReplayWindow& window, std::uint32_t sequence);

}  // namespace vt::replay
