#pragma once
// A cell holding one shared record that is replaced as a whole (the room link, the recorder,
// the live push): readers borrow the current record without a lock; a writer swaps in a new
// one and gets the old one back only after every reader that may still see it has let go,
// so the old record is always released by the writer's ordinary thread, never by a reader.
//
// Which thread may call what:
// - Any thread, including the audio callbacks (no lock, no allocation, no wait): load() and
//   the Guard it returns.
// - Ordinary threads only (they wait for readers): replace(), store(), and destroying the cell.
// Readers hold a Guard for one callback at most; a writer waits that long.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

namespace vt::snapshot {

template <class T>
class SnapshotCell {
 public:
  // A borrowed record; empty when the cell holds none. Keep it for one call only.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : slot_(std::exchange(other.slot_, nullptr)), value_(std::exchange(other.value_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (slot_) slot_->fetch_sub(1, std::memory_order_release);
    }
    T* get() const { return value_; }
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }
    explicit operator bool() const { return value_ != nullptr; }

   private:
    friend class SnapshotCell;
    Guard(std::atomic<std::uint32_t>* slot, T* value) : slot_(slot), value_(value) {}
    std::atomic<std::uint32_t>* slot_;
    T* value_;
  };

  SnapshotCell() = default;
  explicit SnapshotCell(std::unique_ptr<T> first) : value_(first.release()) {}
  SnapshotCell(const SnapshotCell&) = delete;
  SnapshotCell& operator=(const SnapshotCell&) = delete;
  ~SnapshotCell() { delete value_.load(); }

  // Counts the caller into the readers of the current epoch, then loads the record.
  Guard load() const noexcept {
    const std::uint32_t e = epoch_.load(std::memory_order_seq_cst);
    std::atomic<std::uint32_t>* slot = &readers_[e & 1];
    slot->fetch_add(1, std::memory_order_seq_cst);
    return Guard(slot, value_.load(std::memory_order_seq_cst));
  }

  // Puts `next` (may be empty) in place and returns the previous record once no reader
  // holds it any more.
  std::unique_ptr<T> replace(std::unique_ptr<T> next) {
    while (writer_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    T* old = value_.exchange(next.release(), std::memory_order_seq_cst);
    // Readers that may have loaded `old` sit in either slot; new ones enter the other slot
    // after each flip, so each wait only covers loads already under way.
    for (int flip = 0; flip < 2; ++flip) {
      const std::uint32_t e = epoch_.fetch_add(1, std::memory_order_seq_cst);
      while (readers_[e & 1].load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
    writer_.store(false, std::memory_order_release);
    return std::unique_ptr<T>(old);
  }

  // replace(), releasing the previous record here.
  void store(std::unique_ptr<T> next) { replace(std::move(next)).reset(); }

 private:
  std::atomic<T*> value_{nullptr};
  std::atomic<std::uint32_t> epoch_{0};
  mutable std::atomic<std::uint32_t> readers_[2] = {};
  std::atomic<bool> writer_{false};
};

}  // namespace vt::snapshot
