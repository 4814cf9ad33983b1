// Windows' own named auto-reset events, which hold one signal at most by themselves.
#include <windows.h>

#include <string>
#include <utility>

#include "platform/ipc/named_event.h"
#include "platform/win_text.h"

namespace vt::named_event {

std::string system_name(std::string_view name) { return std::string(name); }

std::expected<Event, std::error_code> Event::open(std::string_view name) {
  // Refused here as on Linux, so that a name works on both systems or on neither.
  if (name.find('/') != std::string_view::npos) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // Auto-reset, not signalled; when the other end made it already, this is a handle on theirs.
  HANDLE h = ::CreateEventW(nullptr, FALSE, FALSE, win_text::wide(system_name(name)).c_str());
  if (h == nullptr) return std::unexpected(win_text::last_error());
  Event e;
  e.handle_ = h;
  return e;
}

Event::Event(Event&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Event& Event::operator=(Event&& other) noexcept {
  if (this != &other) {
    if (handle_) ::CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Event::~Event() {
  if (handle_) ::CloseHandle(handle_);
}

void Event::signal() {
  if (handle_) ::SetEvent(handle_);
}

bool Event::wait(std::chrono::milliseconds timeout) {
  if (!handle_) return false;
  const auto ms = timeout.count() < 0 ? 0 : timeout.count();
  const DWORD bounded = ms >= INFINITE ? INFINITE - 1 : DWORD(ms);  // never the endless wait
  return ::WaitForSingleObject(handle_, bounded) == WAIT_OBJECT_0;
}

void remove(std::string_view) {}

}  // namespace vt::named_event
