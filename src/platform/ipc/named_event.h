#pragma once
// A named auto-reset event shared between processes (a POSIX named semaphore on Linux, a
// named event on Windows): one process signals, one waiter wakes. Signals do not pile up: signalling an event that is
// already signalled leaves it signalled once.
//
// Which thread may call what: open(), remove() and the destructor on ordinary threads only;
// signal() from any thread, the audio threads included (one system call, never blocks);
// wait() blocks for at most its timeout and is for ordinary or link threads.
#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace vt::named_event {

class Event {
 public:
  // Creates the event not signalled, or opens it when another process (or handle) has
  // created it already, so that both meet at one event. `name` must not contain '/'.
  [[nodiscard]] static std::expected<Event, std::error_code> open(std::string_view name);

  Event() = default;
  Event(Event&& other) noexcept;
  Event& operator=(Event&& other) noexcept;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event();

  void signal();
  // True when the event was signalled within `timeout` (which consumes the signal).
  bool wait(std::chrono::milliseconds timeout);

  bool is_open() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;  // the semaphore (sem_t*) or the event's HANDLE
};

// The name under which the system keeps the event (POSIX wants one leading '/'; Windows
// takes the name as it is, its "Local\" prefix naming the session's namespace).
std::string system_name(std::string_view name);

// Deletes the named event from the system (handles already open keep working); Windows
// deletes it with its last handle, so there it does nothing. For tests, which make events
// under fresh names.
void remove(std::string_view name);

}  // namespace vt::named_event
