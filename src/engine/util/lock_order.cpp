#include "engine/util/lock_order.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vt::lock_order {
namespace {

void abort_on_wrong_order(std::uint8_t held, std::uint8_t wanted) {
  std::fprintf(stderr, "lock order: waiting for rank %u while holding rank %u\n", unsigned(wanted), unsigned(held));
  std::abort();
}

std::atomic<Report> current_report{abort_on_wrong_order};

#ifdef VT_CHECK_LOCK_ORDER
// The ranks the thread holds, in the order taken. Holds beyond the array are not tracked:
// nothing nests that deep.
struct Held {
  std::uint8_t ranks[16];
  std::uint8_t count = 0;
};
thread_local Held held;
#endif

}  // namespace

#ifdef VT_CHECK_LOCK_ORDER
bool checked() { return true; }

void check_before_lock(std::uint8_t rank) {
  for (std::uint8_t i = 0; i < held.count; ++i)
    if (held.ranks[i] >= rank) {
      current_report.load()(held.ranks[i], rank);
      return;
    }
}

void note_locked(std::uint8_t rank) {
  if (held.count < sizeof held.ranks) held.ranks[held.count++] = rank;
}

void note_unlocked(std::uint8_t rank) {
  // The latest hold of that rank: locks may be released in any order.
  for (std::uint8_t i = held.count; i-- > 0;)
    if (held.ranks[i] == rank) {
      for (std::uint8_t j = i; j + 1 < held.count; ++j) held.ranks[j] = held.ranks[j + 1];
      --held.count;
      return;
    }
}
#else
bool checked() { return false; }
void check_before_lock(std::uint8_t) {}
void note_locked(std::uint8_t) {}
void note_unlocked(std::uint8_t) {}
#endif

Report set_report(Report report) { return current_report.exchange(report); }

}  // namespace vt::lock_order
