/*
 * Carries stereo frames from one producer thread to one consumer thread without waiting. Positions
 * count floats and only grow; the remainder by the buffer size gives the slot, and write minus
 * read gives the fill. Staging writes samples privately, and commit() publishes them with a
 * release store that available() acquires before the consumer copies. read() ties it together: it
 * tries the lock, checks the source id, then lets take_frames() trim, pop and pad one block.
 */
#include "engine/rt/own_track.h"

#include <algorithm>

namespace vt::own_track {

TryLock::Try TryLock::try_lock() noexcept {
  const std::uint8_t before = bits_.fetch_or(kHeld, std::memory_order_acquire);
  // Setting a bit that was already set changed nothing, so a busy try has nothing to undo.
  if (before & kHeld) return Try::busy;
  if (before & kPoisoned) {
    // This try has just set the held bit itself; left set, later tries would report busy instead
    // of poisoned.
    bits_.fetch_and(static_cast<std::uint8_t>(~kHeld), std::memory_order_release);
    return Try::poisoned;
  }
  return Try::taken;
}

void TryLock::unlock() noexcept {
  bits_.fetch_and(static_cast<std::uint8_t>(~kHeld), std::memory_order_release);
}

// One store sets the poisoned bit and clears the held bit together, and unlock() leaves the
// poisoned bit standing.
void TryLock::poison() noexcept { bits_.store(kPoisoned, std::memory_order_release); }

FrameRing::FrameRing(std::size_t capacity_frames) : data_(2 * capacity_frames, 0.0f) {}

bool FrameRing::stage(float left, float right) noexcept {
  const std::uint64_t size = data_.size();
  // The cached read position can only lag, so it understates the free room; the shared atomic is
  // loaded only when the ring looks full. A ring of size zero returns here, before the remainder
  // below would divide by zero.
  if (size - (staged_ - cached_read_) < 2) {
    cached_read_ = read_.load(std::memory_order_acquire);
    if (size - (staged_ - cached_read_) < 2) return false;
  }
  data_[staged_ % size] = left;
  data_[(staged_ + 1) % size] = right;
  staged_ += 2;
  return true;
}

std::size_t FrameRing::stage_frames(std::span<const float> interleaved) noexcept {
  const std::uint64_t size = data_.size();
  const std::uint64_t wanted = interleaved.size() / 2 * 2;
  if (size - (staged_ - cached_read_) < wanted) cached_read_ = read_.load(std::memory_order_acquire);
  const std::uint64_t values = std::min(wanted, (size - (staged_ - cached_read_)) / 2 * 2);
  if (values == 0) return 0;
  const std::uint64_t at = staged_ % size;
  // In a ring of 16 floats, 8 values staged at slot 12 go 4 to the end and 4 to the start.
  const std::uint64_t first = std::min(values, size - at);
  std::copy_n(interleaved.data(), first, data_.data() + at);
  std::copy_n(interleaved.data() + first, values - first, data_.data());
  staged_ += values;
  return static_cast<std::size_t>(values / 2);
}

void FrameRing::commit() noexcept { write_.store(staged_, std::memory_order_release); }

std::size_t FrameRing::free_frames() noexcept {
  cached_read_ = read_.load(std::memory_order_acquire);
  return static_cast<std::size_t>((data_.size() - (staged_ - cached_read_)) / 2);
}

std::size_t FrameRing::available() const noexcept {
  const std::uint64_t w = write_.load(std::memory_order_acquire);
  const std::uint64_t r = read_.load(std::memory_order_relaxed);
  return static_cast<std::size_t>((w - r) / 2);
}

void FrameRing::discard(std::size_t frames) noexcept {
  frames = std::min(frames, available());
  read_.store(read_.load(std::memory_order_relaxed) + 2 * frames, std::memory_order_release);
}

std::size_t FrameRing::pop(std::span<float> out) noexcept {
  const std::size_t frames = std::min(out.size() / 2, available());
  const std::uint64_t size = data_.size();
  std::uint64_t r = read_.load(std::memory_order_relaxed);
  for (std::size_t i = 0; i < 2 * frames; ++i) out[i] = data_[(r + i) % size];
  // Released only after the copy, so the producer cannot overwrite samples still being read.
  read_.store(r + 2 * frames, std::memory_order_release);
  return frames;
}

std::array<std::span<const float>, 2> FrameRing::peek(std::size_t frames) const noexcept {
  frames = std::min(frames, available());
  const std::uint64_t size = data_.size();
  const std::uint64_t at = read_.load(std::memory_order_relaxed) % size;
  const std::uint64_t values = 2 * frames;
  const std::uint64_t first = std::min(values, size - at);
  return {std::span<const float>(data_.data() + at, first), std::span<const float>(data_.data(), values - first)};
}

std::uint32_t take_frames(FrameRing& ring, std::size_t frames, std::uint64_t allowance,
                          std::span<float> out) {
  frames = std::min(frames, out.size() / 2);
  std::uint32_t glitches = 0;
  // With 128 frames and an allowance of 300 the limit is 128 + 600 = 728; of 800 waiting, 72 are
  // dropped and 600 remain after the pop.
  const std::uint64_t limit = frames + 2 * std::max<std::uint64_t>(frames, allowance);
  const std::size_t waiting = ring.available();
  if (waiting > limit) {
    ring.discard(static_cast<std::size_t>(waiting - limit));
    ++glitches;
  }
  const std::size_t got = ring.pop(out.first(2 * frames));
  if (got < frames) {
    std::fill(out.begin() + 2 * got, out.begin() + 2 * frames, 0.0f);
    ++glitches;
  }
  return glitches;
}

Read read(OwnTrack& track, std::size_t frames, std::span<float> out) {
  if (track.read_lock.try_lock() != TryLock::Try::taken) return {};
  const std::uint32_t id = track.own_id.load(std::memory_order_acquire);
  if (id == kNoOwnTrack) {
    // Moving the read position is the consumer's right, so this happens under the lock; frames
    // queued without an id are not played later.
    track.ring.discard(track.ring.available());
    track.read_lock.unlock();
    return {};
  }
  const std::uint32_t glitches = take_frames(
      track.ring, frames, track.allowance.load(std::memory_order_relaxed), out);
  if (glitches) track.skips.fetch_add(glitches, std::memory_order_relaxed);
  track.read_lock.unlock();
  return {true, id};
}

}  // namespace vt::own_track
