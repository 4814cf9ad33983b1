#pragma once
// The Windows windowing event loop's part that the paint handling needs: the hidden
// event-target window on the loop's thread, the runner's phase, whether the loop's event
// handler is lent out to a nested message loop, and the windows the loop owns. A paint message
// that reaches the target window goes through paint::on_target_paint (platform/paint.h).
// Windows only (event_loop_win.cpp).
//
// Threads: the loop's thread alone, which makes, serves and destroys it.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/paint.h"

namespace vt::event_loop {

// What the loop tells its event handler, and the control flow the handler asked for.
struct Handler {
  std::function<void()> main_events_done;
  std::function<void()> redraw_events_done;
  std::function<void()> apply_control_flow;
};

class EventLoop {
 public:
  // Makes the event-target window on this thread: hidden from the user (no area, layered,
  // see-through), though visible to the system, which paints only visible windows.
  [[nodiscard]] static std::expected<std::unique_ptr<EventLoop>, std::string> create(Handler handler);
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;
  ~EventLoop();

  void* target() const { return target_; }  // the window's handle

  // The runner's state, as the loop keeps it.
  paint::Phase phase = paint::Phase::idle;
  bool handler_lent_out = false;
  std::vector<std::uintptr_t> windows;  // handles of the windows the loop owns
  Handler handler;

 private:
  explicit EventLoop(Handler h) : handler(std::move(h)) {}
  void* target_ = nullptr;
};

// The event-target window's procedure: a paint message is handled as platform/paint.h says,
// every other message by the default procedure.
std::intptr_t target_window_proc(void* window, unsigned message, std::uintptr_t wparam, std::intptr_t lparam);

}  // namespace vt::event_loop
