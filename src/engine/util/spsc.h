#pragma once
// A fixed single-producer single-consumer ring of N records: the control datagrams from the
// output callback to the control thread, the listening feed's meter entries. Both indices
// run over 2N, so a full ring (write − read = N) and an empty one (equal) differ.
//
// Which thread may call what: claim() and publish() on the one producer thread, front(),
// pop() and size() on the one consumer thread; all of them without allocation, lock or wait,
// so either side may be an audio callback. Constructing the ring allocates nothing itself.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vt::spsc {

template <class T, std::size_t N>
class SpscRing {
  static_assert(N > 0 && N < (1u << 30));

 public:
  static constexpr std::size_t kCapacity = N;

  // Producer: the slot to fill next, or null when the ring is full (the consumer's index is
  // reloaded once before deciding). Nothing is visible until publish().
  T* claim() noexcept {
    if (distance(write_, cached_read_) == N) {
      cached_read_ = read_.load(std::memory_order_acquire);
      if (distance(write_, cached_read_) == N) return nullptr;
    }
    return &slots_[write_ % N];
  }
  // Producer: makes the claimed slot visible.
  void publish() noexcept {
    write_ = (write_ + 1) % (2 * N);
    published_.store(write_, std::memory_order_release);
  }

  // Consumer: the oldest published record, null when none waits.
  const T* front() const noexcept {
    const std::uint32_t r = read_.load(std::memory_order_relaxed);
    if (published_.load(std::memory_order_acquire) == r) return nullptr;
    return &slots_[r % N];
  }
  // Consumer: drops the record front() returned.
  void pop() noexcept {
    const std::uint32_t r = read_.load(std::memory_order_relaxed);
    if (published_.load(std::memory_order_acquire) == r) return;
    read_.store((r + 1) % (2 * N), std::memory_order_release);
  }
  // Consumer: records waiting.
  std::size_t size() const noexcept {
    return distance(published_.load(std::memory_order_acquire), read_.load(std::memory_order_relaxed));
  }

 private:
  static std::size_t distance(std::uint32_t w, std::uint32_t r) {
    return (w + 2 * N - r) % (2 * N);
  }

  std::array<T, N> slots_{};
  alignas(64) std::atomic<std::uint32_t> published_{0};  // write index as the consumer sees it
  alignas(64) std::atomic<std::uint32_t> read_{0};
  alignas(64) std::uint32_t write_ = 0;  // producer's own
  std::uint32_t cached_read_ = 0;
};

}  // namespace vt::spsc
