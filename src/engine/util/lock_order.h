#pragma once
// Mutexes with a rank in one written lock order. A thread may take a ranked mutex only while
// every ranked mutex it holds has a lower rank, so two threads can never wait on each other
// through them. The sanitizer trees the tests run in build the checker in (VT_CHECK_LOCK_ORDER
// on lock_order.cpp alone, so every other file is the same in all trees): each blocking lock
// then checks the thread's held ranks and reports a wrong order. Elsewhere the checks are empty
// calls.
//
// Which thread may call what: any ordinary thread. try_lock() never waits, so it is not
// checked, but what it takes counts as held.
#include <cstdint>
#include <mutex>

namespace vt::lock_order {

// Whether this build checks the order.
[[nodiscard]] bool checked();

// What a wrong order goes to: `held` is a rank the thread holds, `wanted` the rank it waits
// for. The default writes both to standard error and aborts.
using Report = void (*)(std::uint8_t held, std::uint8_t wanted);
// Replaces the report for every thread and returns the one before (tests).
Report set_report(Report report);

// The calling thread's bookkeeping (empty where the order is not checked).
void check_before_lock(std::uint8_t rank);
void note_locked(std::uint8_t rank);
void note_unlocked(std::uint8_t rank);

// A std::mutex of rank `Rank` (an enumerator of the owner's lock-order list).
template <auto Rank>
class Mutex {
 public:
  void lock() {
    check_before_lock(rank());
    mutex_.lock();
    note_locked(rank());
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    note_locked(rank());
    return true;
  }
  void unlock() {
    note_unlocked(rank());
    mutex_.unlock();
  }

 private:
  static constexpr std::uint8_t rank() { return static_cast<std::uint8_t>(Rank); }
  std::mutex mutex_;
};

}  // namespace vt::lock_order
