#pragma once
// The Windows windowing event loop's part that the paint handling needs: the hidden
// event-target window on the loop's thread, the runner's phase, whether the loop's event
// handler is lent out to a nested message loop, and the windows the loop owns. A paint message
// that reaches the target window goes through paint::on_target_paint (platform/paint.h); a
// posted task reaches it as a message of its own and runs there. Windows only
// (event_loop_win.cpp).
//
// Threads: the loop's thread alone, which makes, serves and destroys it; post from any.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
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

  // Runs `task` on the loop's thread when its messages are next served (by any message loop
  // there, a modal dialog's too); false when the window is gone. Tasks still queued when the
  // loop is destroyed are dropped unrun.
  bool post(std::function<void()> task);

  // The runner's state, as the loop keeps it.
  paint::Phase phase = paint::Phase::idle;
  bool handler_lent_out = false;
  std::vector<std::uintptr_t> windows;  // handles of the windows the loop owns
  Handler handler;

 private:
  explicit EventLoop(Handler h) : handler(std::move(h)) {}
  void* target_ = nullptr;
  std::mutex post_lock_;  // post against destruction
  bool open_ = false;
};

// The event-target window's procedure: a paint message is handled as platform/paint.h says,
// a posted task runs, every other message goes to the default procedure.
std::intptr_t target_window_proc(void* window, unsigned message, std::uintptr_t wparam, std::intptr_t lparam);

}  // namespace vt::event_loop
