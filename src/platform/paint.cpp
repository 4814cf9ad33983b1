#include "platform/paint.h"

namespace vt::paint {

namespace {

// Flushes the owned windows' pending paints; false when the loop was redrawing already.
bool flush_paint_messages(Loop& loop) {
  if (loop.phase() == Phase::redraw_events) return false;
  loop.main_events_done();
  for (const std::uintptr_t w : loop.windows()) loop.dispatch_one_paint(w);
  return true;
}

}  // namespace

void on_target_paint(Loop& loop) {
  loop.validate_client_area();
  if (loop.phase() != Phase::idle) {
    if (loop.handler_lent_out()) {
      loop.request_internal_paint();
    } else {
      if (!flush_paint_messages(loop)) loop.warn(kFlushSkipped);
      loop.redraw_events_done();
      loop.apply_control_flow();
    }
  }
  loop.default_handling();
}

}  // namespace vt::paint
