// The event-target window's paint handling in a real hidden window of this thread, its paint
// messages taken from the real queue.
#include "platform/window/event_loop.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vt::event_loop {
namespace {

// Windows the loop owns: each counts the paint messages dispatched to it.
LRESULT CALLBACK owned_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == WM_PAINT) {
    ++*reinterpret_cast<int*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    ::ValidateRect(hwnd, nullptr);
    return 0;
  }
  return ::DefWindowProcW(hwnd, msg, wparam, lparam);
}

class TargetWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Test programs run side by side share one desktop under Wine, where a paint pending in
    // another process's owned windows hides these ones' from the queue: the tests of owned
    // windows take turns across processes.
    turn = ::CreateMutexW(nullptr, FALSE, L"Vantrelo.TestOwnedWindowsTurn");
    ASSERT_NE(turn, nullptr);
    const DWORD waited = ::WaitForSingleObject(turn, 120'000);
    ASSERT_TRUE(waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) << "no turn within 120 s";
    holds_turn = true;
    auto made = EventLoop::create({[this] { said.push_back("main events done"); },
                                   [this] { said.push_back("redraw events done"); },
                                   [this] { said.push_back("control flow"); }});
    ASSERT_TRUE(made) << made.error();
    loop = std::move(*made);
    target = static_cast<HWND>(loop->target());
  }
  void TearDown() override {
    loop.reset();
    for (HWND w : owned) ::DestroyWindow(w);
    if (holds_turn) ::ReleaseMutex(turn);
    if (turn != nullptr) ::CloseHandle(turn);
  }

  // An owned window with a paint pending.
  void own(int& paints) {
    static const bool registered = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = owned_proc;
      wc.hInstance = ::GetModuleHandleW(nullptr);
      wc.lpszClassName = L"Vantrelo.TestOwned";
      return ::RegisterClassExW(&wc) != 0;
    }();
    ASSERT_TRUE(registered);
    HWND w = ::CreateWindowExW(0, L"Vantrelo.TestOwned", L"", WS_POPUP | WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr,
                               ::GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(w, nullptr);
    ::SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&paints));
    // Below the windows owned before it: Wine looks for a paint only in the topmost window
    // that has one pending, so the flush finds them in this order.
    ::SetWindowPos(w, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    ::RedrawWindow(w, nullptr, nullptr, RDW_INTERNALPAINT);
    owned.push_back(w);
    loop->windows.push_back(reinterpret_cast<std::uintptr_t>(w));
  }

  // Asks for a paint of the target window and takes it from the queue, as the loop does (or,
  // `queued` false, hands the window one directly); answers what went to standard error
  // meanwhile. While owned windows wait to be painted the queue holds the target's paint back:
  // a see-through window is painted after the windows beneath it.
  std::string paint_target(bool queued = true) {
    MSG msg{target, WM_PAINT, 0, 0, 0, {0, 0}};
    if (queued) {
      ::RedrawWindow(target, nullptr, nullptr, RDW_INTERNALPAINT);
      EXPECT_TRUE(::PeekMessageW(&msg, target, WM_PAINT, WM_PAINT, PM_REMOVE)) << "no paint came";
    }
    ::testing::internal::CaptureStderr();
    ::DispatchMessageW(&msg);
    return ::testing::internal::GetCapturedStderr();
  }
  bool paint_waits() {
    MSG msg;
    return ::PeekMessageW(&msg, target, WM_PAINT, WM_PAINT, PM_NOREMOVE | PM_QS_PAINT);
  }

  HANDLE turn = nullptr;
  bool holds_turn = false;
  std::unique_ptr<EventLoop> loop;
  HWND target = nullptr;
  std::vector<HWND> owned;
  std::vector<std::string> said;
};

TEST_F(TargetWindow, APaintWhileRedrawingWarnsEndsTheRedrawAndTheLoopGoesOn) {
  for (int i = 0; i < 2; ++i) {  // each such message warns again
    loop->phase = paint::Phase::redraw_events;
    said.clear();
    EXPECT_EQ(paint_target(), std::string(paint::kFlushSkipped) + "\n");
    EXPECT_EQ(said, (std::vector<std::string>{"redraw events done", "control flow"}));
    EXPECT_EQ(loop->phase, paint::Phase::idle);
    EXPECT_FALSE(paint_waits());  // validated: nothing more to paint
  }
}

TEST_F(TargetWindow, APaintWhileIdleChangesNothing) {
  int paints = 0;
  own(paints);
  EXPECT_EQ(paint_target(false), "");
  EXPECT_TRUE(said.empty());
  EXPECT_EQ(loop->phase, paint::Phase::idle);
  EXPECT_EQ(paints, 0);  // the owned window's paint was left for later
  EXPECT_FALSE(paint_waits());
}

TEST_F(TargetWindow, APaintDuringMainEventsFlushesEveryOwnedWindow) {
  int first = 0, second = 0;
  own(first);
  own(second);
  loop->phase = paint::Phase::main_events;
  EXPECT_EQ(paint_target(false), "");
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(said, (std::vector<std::string>{"main events done", "redraw events done", "control flow"}));
  EXPECT_EQ(loop->phase, paint::Phase::idle);
}

TEST_F(TargetWindow, APaintWhileTheHandlerIsLentOutIsPostponed) {
  loop->phase = paint::Phase::main_events;
  loop->handler_lent_out = true;
  EXPECT_EQ(paint_target(), "");  // no warning
  EXPECT_TRUE(said.empty());
  EXPECT_TRUE(paint_waits());  // asked for again
  loop->handler_lent_out = false;
  EXPECT_EQ(paint_target(), "");  // now it runs
  EXPECT_EQ(said, (std::vector<std::string>{"main events done", "redraw events done", "control flow"}));
}

// Serves the target window's messages until `done` holds or the bound passes.
bool serve_until(HWND target, const std::function<bool()>& done) {
  const DWORD until = ::GetTickCount() + 60'000;
  while (!done()) {
    if (static_cast<LONG>(::GetTickCount() - until) > 0) return false;
    MSG msg;
    if (::PeekMessageW(&msg, target, 0, 0, PM_REMOVE))
      ::DispatchMessageW(&msg);
    else
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
  }
  return true;
}

TEST(LoopTasks, ATaskPostedFromAnotherThreadRunsOnTheLoopsThreadInOrder) {
  auto made = EventLoop::create({});
  ASSERT_TRUE(made) << made.error();
  const DWORD loop_thread = ::GetCurrentThreadId();
  std::vector<int> ran;
  std::vector<DWORD> threads;
  std::thread poster([&] {
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE((*made)->post([&, i] {
        ran.push_back(i);
        threads.push_back(::GetCurrentThreadId());
      }));
  });
  poster.join();
  EXPECT_TRUE(ran.empty());  // nothing runs before the loop serves its messages
  ASSERT_TRUE(serve_until(static_cast<HWND>((*made)->target()), [&] { return ran.size() == 3; }));
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(threads, (std::vector<DWORD>(3, loop_thread)));
}

TEST(LoopTasks, TasksStillQueuedWhenTheLoopEndsAreDroppedUnrun) {
  auto made = EventLoop::create({});
  ASSERT_TRUE(made) << made.error();
  auto kept = std::make_shared<int>(0);
  bool ran = false;
  ASSERT_TRUE((*made)->post([&ran, kept] { ran = true; }));
  EXPECT_EQ(kept.use_count(), 2);
  made->reset();
  EXPECT_FALSE(ran);
  EXPECT_EQ(kept.use_count(), 1);  // the queued task was freed
}

}  // namespace
}  // namespace vt::event_loop
