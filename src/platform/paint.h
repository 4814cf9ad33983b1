#pragma once
// The paint handling of the Windows event loop's hidden event-target window: a paint message
// drives the loop's redraw phase, and a flush of pending paints that did not run is logged and
// skipped instead of ending the application. The logic the Windows loop (window/event_loop.h)
// calls, written over a small interface so that it is tested with a fake loop on every
// system. Runs on the loop's thread only.
#include <cstdint>
#include <span>
#include <string_view>

namespace vt::paint {

enum class Phase { not_started, idle, main_events, redraw_events, destroyed };

// The warning written when the flush did not run.
inline constexpr std::string_view kFlushSkipped =
    "視窗重畫時 flush_paint_messages 沒成功(event-loop#1140 的情況),略過這一次";

// What the paint handling reaches of the loop.
class Loop {
 public:
  virtual ~Loop() = default;
  virtual void validate_client_area() = 0;      // ValidateRect without a rectangle
  virtual Phase phase() const = 0;
  virtual bool handler_lent_out() const = 0;    // a nested message loop holds the handler
  virtual void request_internal_paint() = 0;    // RedrawWindow with RDW_INTERNALPAINT
  virtual void main_events_done() = 0;          // the runner enters the redraw phase
  virtual std::span<const std::uintptr_t> windows() const = 0;
  virtual void dispatch_one_paint(std::uintptr_t window) = 0;  // remove, translate, dispatch
  virtual void redraw_events_done() = 0;        // the runner goes back to idle
  virtual void apply_control_flow() = 0;
  virtual void warn(std::string_view line) = 0;  // one line to standard error
  virtual void default_handling() = 0;           // DefWindowProcW
};

// Handles one WM_PAINT that reached the event-target window.
void on_target_paint(Loop& loop);

}  // namespace vt::paint
