/*
 * Implements the event on a POSIX named semaphore whose count is the signal: signal() raises it
 * from zero and a successful wait() takes one back. An Event owns its handle, which a move hands
 * over and the destructor closes. Closing leaves the name in the system, so a later open() finds
 * the same semaphore until remove() unlinks it.
 */
#include "platform/ipc/named_event.h"

#include <fcntl.h>
#include <semaphore.h>

#include <cerrno>
#include <ctime>
#include <utility>

namespace vt::named_event {

std::string system_name(std::string_view name) {
  std::string out = "/";
  out += name;
  return out;
}

std::expected<Event, std::error_code> Event::open(std::string_view name) {
  if (name.find('/') != std::string_view::npos)
    return std::unexpected(std::error_code(EINVAL, std::system_category()));
  // The count of 0 applies only on creation; an existing semaphore is opened with the count it
  // has, a pending signal included.
  sem_t* s = ::sem_open(system_name(name).c_str(), O_CREAT, 0600, 0u);
  if (s == SEM_FAILED) return std::unexpected(std::error_code(errno, std::system_category()));
  Event e;
  e.handle_ = s;
  return e;
}

Event::Event(Event&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    if (handle_) ::sem_close(static_cast<sem_t*>(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Event::~Event() {
  if (handle_) ::sem_close(static_cast<sem_t*>(handle_));
}

void Event::signal() {
  if (!handle_) return;
  sem_t* sem = static_cast<sem_t*>(handle_);
  // An auto-reset event holds at most one signal; the check and the post may race with
  // another signaller, which at worst leaves two pending wake-ups (harmless to a waiter
  // that re-checks its condition).
  int value = 0;
  if (::sem_getvalue(sem, &value) == 0 && value > 0) return;
  ::sem_post(sem);
}

bool Event::wait(std::chrono::milliseconds timeout) {
  if (!handle_) return false;
  // The deadline is absolute, so retrying after an interruption does not lengthen the wait.
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  deadline.tv_sec += static_cast<time_t>(ms / 1000);
  deadline.tv_nsec += static_cast<long>((ms % 1000) * 1000000);
  // The call needs nanoseconds below one second. 1500 ms added to 0.7 s gives 1 s and 1200000000
  // ns, carried to 2 s and 200000000 ns.
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  for (;;) {
    if (::sem_clockwait(static_cast<sem_t*>(handle_), CLOCK_MONOTONIC, &deadline) == 0) return true;
    // Only an interrupted call is retried; a timeout or another error ends the wait with false.
    if (errno != EINTR) return false;
  }
}

void remove(std::string_view name) { ::sem_unlink(system_name(name).c_str()); }

}  // namespace vt::named_event
