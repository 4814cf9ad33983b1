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
#include <mutex>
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

// A cell like SnapshotCell whose record is shared: besides the lock-free borrow of the audio
// callbacks, ordinary threads take counted references (get()) that may outlive a swap, and
// exchange() hands the previous record back as a shared reference once no borrow of it is left.
// A borrow sees `View`, a base of the record (the record itself by default): the callbacks
// then need to know only the part they read, and T may stay incomplete where only load() is used.
//
// Which thread may call what: load() on any thread, the callbacks included; get() and
// exchange() on ordinary threads only (get() takes a short lock, exchange() waits for borrows).
template <class T, class View = T>
class SharedCell {
 public:
  using Guard = typename SnapshotCell<View>::Guard;

  SharedCell() = default;
  SharedCell(const SharedCell&) = delete;
  SharedCell& operator=(const SharedCell&) = delete;

  Guard load() const noexcept { return borrowed_.load(); }

  std::shared_ptr<T> get() const {
    std::lock_guard hold(lock_);
    return owner_;
  }

  void store(std::shared_ptr<T> next) { (void)exchange(std::move(next)); }

  // Puts `next` in place; the previous record comes back once no borrow of it remains.
  std::shared_ptr<T> exchange(std::shared_ptr<T> next) {
    std::shared_ptr<T> previous;
    {
      std::lock_guard hold(lock_);
      previous = std::exchange(owner_, next);
    }
    // The borrowing cell never owns: its record is released by `previous`, not by it.
    borrowed_.replace(std::unique_ptr<View, NoDelete>(next.get())).release();
    return previous;
  }

 private:
  struct NoDelete {
    void operator()(View*) const noexcept {}
  };
  // A SnapshotCell never deleting its records: it holds raw pointers owned by `owner_`.
  class Borrowed {
   public:
    Guard load() const noexcept { return cell_.load(); }
    std::unique_ptr<View, NoDelete> replace(std::unique_ptr<View, NoDelete> next) {
      return std::unique_ptr<View, NoDelete>(cell_.replace(std::unique_ptr<View>(next.release())).release());
    }
    ~Borrowed() { (void)cell_.replace(nullptr).release(); }

   private:
    SnapshotCell<View> cell_;
  };

  mutable std::mutex lock_;
  std::shared_ptr<T> owner_;
  Borrowed borrowed_;
};

}  // namespace vt::snapshot
