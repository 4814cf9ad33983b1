#include "platform/window/event_loop.h"

#include <windows.h>

#include <cstdio>
#include <mutex>

#include "platform/win_text.h"

namespace vt::event_loop {

namespace {

constexpr wchar_t kClassName[] = L"Vantrelo.EventTarget";
constexpr UINT kTaskMessage = WM_APP + 1;  // lparam: the task, owned by the message

// A task that throws ends the process through the crash hook rather than unwind through the
// system's message dispatch.
void run_task(std::function<void()>* task) noexcept {
  (*task)();
  delete task;
}

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  return target_window_proc(hwnd, msg, wparam, lparam);
}

// The paint handling's view of the loop, over the real window and message queue.
class Target final : public paint::Loop {
 public:
  Target(EventLoop& loop, HWND hwnd, WPARAM wparam, LPARAM lparam)
      : loop_(loop), hwnd_(hwnd), wparam_(wparam), lparam_(lparam) {}
  LRESULT result = 0;

  void validate_client_area() override { ::ValidateRect(hwnd_, nullptr); }
  paint::Phase phase() const override { return loop_.phase; }
  bool handler_lent_out() const override { return loop_.handler_lent_out; }
  // Asked for once the default handling is done: its BeginPaint clears a request made before
  // (Wine's does), and the postponed paint would then never come.
  void request_internal_paint() override { repaint_ = true; }
  void main_events_done() override {
    loop_.phase = paint::Phase::redraw_events;
    if (loop_.handler.main_events_done) loop_.handler.main_events_done();
  }
  std::span<const std::uintptr_t> windows() const override { return loop_.windows; }
  void dispatch_one_paint(std::uintptr_t window) override {
    MSG msg;
    if (::PeekMessageW(&msg, reinterpret_cast<HWND>(window), WM_PAINT, WM_PAINT, PM_REMOVE | PM_QS_PAINT)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
  void redraw_events_done() override {
    loop_.phase = paint::Phase::idle;
    if (loop_.handler.redraw_events_done) loop_.handler.redraw_events_done();
  }
  void apply_control_flow() override {
    if (loop_.handler.apply_control_flow) loop_.handler.apply_control_flow();
  }
  void warn(std::string_view line) override {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  void default_handling() override {
    result = ::DefWindowProcW(hwnd_, WM_PAINT, wparam_, lparam_);
    if (repaint_) ::RedrawWindow(hwnd_, nullptr, nullptr, RDW_INTERNALPAINT);
  }

 private:
  EventLoop& loop_;
  HWND hwnd_;
  WPARAM wparam_;
  LPARAM lparam_;
  bool repaint_ = false;
};

std::once_flag g_class_once;
bool g_class_ok = false;

}  // namespace

std::expected<std::unique_ptr<EventLoop>, std::string> EventLoop::create(Handler handler) {
  std::call_once(g_class_once, [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    g_class_ok = ::RegisterClassExW(&wc) != 0;
  });
  if (!g_class_ok) return std::unexpected("the event-target window's class: " + win_text::message(::GetLastError()));
  std::unique_ptr<EventLoop> loop(new EventLoop(std::move(handler)));
  // Only a visible window receives paint messages: this one is visible in name alone, with no
  // area, layered, see-through, never activated and off the taskbar (a message-only window
  // would receive none).
  HWND hwnd = ::CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TRANSPARENT | WS_EX_LAYERED | WS_EX_TOOLWINDOW, kClassName,
                                L"", WS_POPUP | WS_VISIBLE, 0, 0, 0, 0, nullptr, nullptr, ::GetModuleHandleW(nullptr),
                                nullptr);
  if (!hwnd) return std::unexpected("the event-target window: " + win_text::message(::GetLastError()));
  ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(loop.get()));
  loop->target_ = hwnd;
  loop->open_ = true;
  return loop;
}

EventLoop::~EventLoop() {
  if (!target_) return;
  const auto hwnd = static_cast<HWND>(target_);
  {
    std::lock_guard hold(post_lock_);
    open_ = false;
  }
  ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
  MSG msg;
  while (::PeekMessageW(&msg, hwnd, kTaskMessage, kTaskMessage, PM_REMOVE))
    delete reinterpret_cast<std::function<void()>*>(msg.lParam);
  ::DestroyWindow(hwnd);
}

bool EventLoop::post(std::function<void()> task) {
  auto* boxed = new std::function<void()>(std::move(task));
  {
    std::lock_guard hold(post_lock_);
    if (open_ && ::PostMessageW(static_cast<HWND>(target_), kTaskMessage, 0, reinterpret_cast<LPARAM>(boxed)))
      return true;
  }
  delete boxed;
  return false;
}

std::intptr_t target_window_proc(void* window, unsigned message, std::uintptr_t wparam, std::intptr_t lparam) {
  const auto hwnd = static_cast<HWND>(window);
  auto* loop = reinterpret_cast<EventLoop*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (message == kTaskMessage && loop) {
    run_task(reinterpret_cast<std::function<void()>*>(lparam));
    return 0;
  }
  if (message != WM_PAINT || !loop) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  Target target(*loop, hwnd, wparam, lparam);
  paint::on_target_paint(target);
  return target.result;
}

}  // namespace vt::event_loop
