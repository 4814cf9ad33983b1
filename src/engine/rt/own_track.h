#pragma once
// The player's own signal on its way from the input callback to the output callback: a
// single-producer single-consumer ring of stereo frames, a try-only lock byte for each end,
// and the reader that takes one block per output call, dropping an excess backlog and filling
// a shortfall with silence. The live push's feed and the engineer's ear each hold one; the
// recorder's "me" ring uses the same ring and take_frames().
//
// Which thread may call what:
// - Audio threads (no allocation, no lock, no wait): TryLock's try_lock(), unlock() and
//   poison(); FrameRing's stage()/commit()/free_frames() on the producer thread and
//   available()/discard()/pop() on the consumer thread; take_frames(); read().
// - Ordinary threads only (they allocate): constructing a FrameRing or an OwnTrack.
// The input callback feeds an OwnTrack only while it holds `write_lock`, the output callback
// reads it only inside read(), which holds `read_lock`; so the ring keeps one producer and one
// consumer even when the holder swaps which callback instance is running.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vt::own_track {

inline constexpr std::uint32_t kNoOwnTrack = 0xFFFFFFFF;

// A lock byte the audio threads only ever try. A holder that fails half-way poisons it; from
// then on every try reports it poisoned (and leaves it unheld), so the audio side skips it.
class TryLock {
 public:
  enum class Try : std::uint8_t { taken, busy, poisoned };
  Try try_lock() noexcept;
  void unlock() noexcept;
  void poison() noexcept;  // by the holder: marks the lock poisoned and releases it

 private:
  static constexpr std::uint8_t kHeld = 1, kPoisoned = 2;
  std::atomic<std::uint8_t> bits_{0};
};

class FrameRing {
 public:
  explicit FrameRing(std::size_t capacity_frames);
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  std::size_t capacity_frames() const noexcept { return data_.size() / 2; }

  // Producer: stages one frame; false (nothing staged) when fewer than two slots are free.
  bool stage(float left, float right) noexcept;
  // Producer: stages the whole frames of `interleaved` (left, right, …) as stage() one by one
  // would, in at most two copies; returns the frames staged (fewer when the ring fills).
  std::size_t stage_frames(std::span<const float> interleaved) noexcept;
  // Producer: makes every staged frame visible to the consumer.
  void commit() noexcept;
  // Producer: frames that can still be staged (the consumer may free more meanwhile).
  std::size_t free_frames() noexcept;

  // Consumer: committed frames waiting.
  std::size_t available() const noexcept;
  // Consumer: drops the oldest `frames` (at most what is available).
  void discard(std::size_t frames) noexcept;
  // Consumer: moves up to out.size() / 2 of the oldest frames into `out` (interleaved);
  // returns the frames moved.
  std::size_t pop(std::span<float> out) noexcept;
  // Consumer: the oldest `frames` (at most what is available) where they lie, in one or two
  // contiguous parts, without taking them; discard() then frees them.
  std::array<std::span<const float>, 2> peek(std::size_t frames) const noexcept;

 private:
  std::vector<float> data_;
  alignas(64) std::atomic<std::uint64_t> write_{0};  // committed, in slots (floats)
  alignas(64) std::atomic<std::uint64_t> read_{0};
  alignas(64) std::uint64_t staged_ = 0;             // producer's own view
  std::uint64_t cached_read_ = 0;
};

// One block of `frames` from the ring into out (2 × frames values; a shorter out takes fewer):
// a backlog above frames + 2 × max(frames, allowance) is cut to that, oldest first; a
// shortfall is zero-filled. Returns how many of those two glitches happened (0 to 2).
std::uint32_t take_frames(FrameRing& ring, std::size_t frames, std::uint64_t allowance,
                          std::span<float> out);

struct OwnTrack {
  explicit OwnTrack(std::size_t capacity_frames) : ring(capacity_frames) {}

  FrameRing ring;
  TryLock write_lock;                         // held by the producer for one input call
  TryLock read_lock;                          // held inside read()
  std::atomic<std::uint64_t> allowance{0};    // backlog tolerated beyond one block, in frames
  std::atomic<std::uint64_t> skips{0};        // glitches of take_frames()
  std::atomic<std::uint64_t> overflows{0};    // producer calls that had a frame refused
  std::atomic<std::uint32_t> own_id{kNoOwnTrack};  // the player's source id
};

struct Read {
  bool read = false;
  std::uint32_t own_id = 0;
};

// Takes one block for an output call. A busy or poisoned lock gives {false, 0} at once with
// nothing touched; without an own id everything queued is dropped and {false, 0} returned;
// otherwise take_frames() fills `out` (its glitches add to `skips`) and {true, own_id}.
Read read(OwnTrack& track, std::size_t frames, std::span<float> out);

}  // namespace vt::own_track
