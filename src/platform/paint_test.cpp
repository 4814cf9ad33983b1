/*
 * Drives on_target_paint with a recording fake and compares the whole ordered list of calls, so a
 * missing, extra or reordered step fails a test. Each test picks the starting phase, and one also
 * lends the handler out. The fake moves its own phase when told that a stage is done, which lets
 * two tests check that the loop ends idle.
 */
#include "platform/paint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vt::paint {
namespace {

// A message loop that records what the paint handling does to it.
struct FakeLoop final : Loop {
  Phase current = Phase::idle;
  bool lent = false;
  // Two different values, so the log shows that both windows were painted and in which order.
  std::vector<std::uintptr_t> owned{11, 22};
  std::vector<std::string> calls;

  void validate_client_area() override { calls.push_back("validate"); }
  Phase phase() const override { return current; }
  bool handler_lent_out() const override { return lent; }
  void request_internal_paint() override { calls.push_back("internal_paint"); }
  void main_events_done() override {
    calls.push_back("main_events_done");
    // From here until redraw_events_done another flush would be refused.
    current = Phase::redraw_events;
  }
  std::span<const std::uintptr_t> windows() const override { return owned; }
  void dispatch_one_paint(std::uintptr_t w) override { calls.push_back("paint " + std::to_string(w)); }
  void redraw_events_done() override {
    calls.push_back("redraw_events_done");
    current = Phase::idle;
  }
  void apply_control_flow() override { calls.push_back("control_flow"); }
  void warn(std::string_view line) override { calls.push_back("warn " + std::string(line)); }
  void default_handling() override { calls.push_back("default"); }
};

using Calls = std::vector<std::string>;

TEST(TargetPaint, WhileIdleOnlyValidatesAndDefaults) {
  FakeLoop loop;
  on_target_paint(loop);
  EXPECT_EQ(loop.calls, (Calls{"validate", "default"}));
}

TEST(TargetPaint, DuringMainEventsFlushesEveryOwnedWindowThenEndsTheRedraw) {
  FakeLoop loop;
  loop.current = Phase::main_events;
  on_target_paint(loop);
  EXPECT_EQ(loop.calls, (Calls{"validate", "main_events_done", "paint 11", "paint 22", "redraw_events_done",
                               "control_flow", "default"}));
  EXPECT_EQ(loop.current, Phase::idle);
}

TEST(TargetPaint, AFlushThatCannotRunWarnsEndsTheRedrawAndCarriesOn) {
  FakeLoop loop;
  for (int i = 0; i < 2; ++i) {  // each such message warns again
    loop.calls.clear();
    // Set again in each round, because the call before left the phase idle and an idle loop
    // neither flushes nor warns.
    loop.current = Phase::redraw_events;
    on_target_paint(loop);
    EXPECT_EQ(loop.calls, (Calls{"validate", "warn " + std::string(kFlushSkipped), "redraw_events_done", "control_flow",
                                 "default"}));
    EXPECT_EQ(loop.current, Phase::idle);
  }
}

TEST(TargetPaint, ALentHandlerPostponesThePaintWithoutAWarning) {
  FakeLoop loop;
  loop.current = Phase::main_events;
  // The lent handler is checked before the flush, so even during main_events no window is painted
  // and the phase stays as it was.
  loop.lent = true;
  on_target_paint(loop);
  EXPECT_EQ(loop.calls, (Calls{"validate", "internal_paint", "default"}));
}

}  // namespace
}  // namespace vt::paint
