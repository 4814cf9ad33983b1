// The editor on Windows: a Win32 child window of the DAW's window with a WGL context, made on
// the thread that opens it; a timer of the window draws a frame every 15 ms on that thread.
#include <windows.h>

#include <GL/gl.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_win32.h>

#include "daw-plugin/editor.h"
#include "platform/folders.h"
#include "platform/path_text.h"

extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

namespace vt::editor {

const char* const kWindowApi = "win32";

namespace {

constexpr UINT kFrameMs = 15;
constexpr UINT_PTR kFrameTimer = 1;
constexpr wchar_t kClassName[] = L"Vantrelo.DawPluginEditor";

// This module's own handle: the window class belongs to the plug-in, not to the DAW.
HINSTANCE module_handle() {
  HMODULE m = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&module_handle), &m);
  return m;
}

// The Chinese fonts of the Windows installation: WINDIR's, or C:\Windows without it.
std::vector<std::filesystem::path> font_candidates() {
  const auto windir = folders::from_environment("WINDIR");
  return editor_view::windows_fonts(windir ? path_text::to_text(*windir) : std::string(editor_view::kDefaultWindowsFolder));
}

// The class is registered while a window of it is open: a class a module leaves registered
// would point at its unloaded code.
std::mutex g_class_mu;
int g_class_users = 0;

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);

bool register_class() {
  std::lock_guard lock(g_class_mu);
  if (g_class_users == 0) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_OWNDC;  // the pixel format and the GL context stay with the window's one DC
    wc.lpfnWndProc = window_proc;
    wc.hInstance = module_handle();
    wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.lpszClassName = kClassName;
    if (!::RegisterClassExW(&wc)) return false;
  }
  ++g_class_users;
  return true;
}

void unregister_class() {
  std::lock_guard lock(g_class_mu);
  if (--g_class_users == 0) ::UnregisterClassW(kClassName, module_handle());
}

// The GL context that was current on this thread (the DAW may draw with one of its own),
// put back when a step of the editor is done.
class KeepCurrent {
 public:
  KeepCurrent() : dc_(::wglGetCurrentDC()), gl_(::wglGetCurrentContext()) {}
  ~KeepCurrent() { ::wglMakeCurrent(dc_, gl_); }
  KeepCurrent(const KeepCurrent&) = delete;
  KeepCurrent& operator=(const KeepCurrent&) = delete;

 private:
  HDC dc_;
  HGLRC gl_;
};

}  // namespace

struct Editor::Window {
  std::shared_ptr<link_watch::LinkShared> shared;
  bool registered = false;
  HWND hwnd = nullptr;
  HDC dc = nullptr;
  HGLRC gl = nullptr;
  std::optional<editor_view::View> view;
  bool backends = false;

  ~Window() {
    if (hwnd) ::KillTimer(hwnd, kFrameTimer);
    if (view) {
      const KeepCurrent keep;
      ::wglMakeCurrent(dc, gl);
      std::lock_guard lock(editor_view::imgui_lock());
      ImGui::SetCurrentContext(view->context());
      if (backends) {
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplWin32_Shutdown();
      }
      view.reset();
    }
    if (gl) {
      if (::wglGetCurrentContext() == gl) ::wglMakeCurrent(nullptr, nullptr);
      ::wglDeleteContext(gl);
    }
    if (hwnd) {
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      ::DestroyWindow(hwnd);  // its own DC goes with it
    }
    if (registered) unregister_class();
  }

  bool open(HWND parent, state::Size size, float scale) {
    if (!(registered = register_class())) return false;
    // A window of no size is refused: at least one unit each way.
    hwnd = ::CreateWindowExW(0, kClassName, L"Vantrelo", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0,
                             0, static_cast<int>(std::max(1u, size.width)), static_cast<int>(std::max(1u, size.height)),
                             parent, nullptr, module_handle(), nullptr);
    if (!hwnd) return false;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    dc = ::GetDC(hwnd);
    PIXELFORMATDESCRIPTOR pfd{};
    pfd.nSize = sizeof pfd;
    pfd.nVersion = 1;
    pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    pfd.iPixelType = PFD_TYPE_RGBA;
    pfd.cColorBits = 32;
    pfd.iLayerType = PFD_MAIN_PLANE;
    const int format = dc ? ::ChoosePixelFormat(dc, &pfd) : 0;
    if (!format || !::SetPixelFormat(dc, format, &pfd)) return false;
    if (!(gl = ::wglCreateContext(dc))) return false;

    const KeepCurrent keep;
    if (!::wglMakeCurrent(dc, gl)) return false;
    auto font = editor_view::read_first_font(font_candidates());
    std::lock_guard lock(editor_view::imgui_lock());
    view.emplace(size, scale, std::move(font));
    if (!ImGui_ImplWin32_Init(hwnd)) return false;
    if (!ImGui_ImplOpenGL3_Init("#version 130")) {
      ImGui_ImplWin32_Shutdown();
      return false;
    }
    backends = true;
    return ::SetTimer(hwnd, kFrameTimer, kFrameMs, nullptr) != 0;
  }

  void frame() {
    if (!::IsWindowVisible(hwnd)) return;
    const KeepCurrent keep;
    if (!::wglMakeCurrent(dc, gl)) return;
    {
      std::lock_guard lock(editor_view::imgui_lock());
      ImGui::SetCurrentContext(view->context());
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplWin32_NewFrame();
      ImGui::NewFrame();
      view->draw(*shared);
      ImGui::Render();
      const ImGuiIO& io = ImGui::GetIO();
      glViewport(0, 0, static_cast<GLsizei>(io.DisplaySize.x), static_cast<GLsizei>(io.DisplaySize.y));
      const ImVec4 bg = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
      glClearColor(bg.x, bg.y, bg.z, 1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    }
    ::SwapBuffers(dc);
  }

  // Pointer and keyboard messages for the toolkit, with this window's context current.
  void input(UINT msg, WPARAM wparam, LPARAM lparam) {
    if (!backends) return;
    std::lock_guard lock(editor_view::imgui_lock());
    ImGui::SetCurrentContext(view->context());
    ImGui_ImplWin32_WndProcHandler(hwnd, msg, wparam, lparam);
  }
};

namespace {

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  auto* w = reinterpret_cast<Editor::Window*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_TIMER:
      if (w && wparam == kFrameTimer) w->frame();
      return 0;
    case WM_PAINT:
      ::ValidateRect(hwnd, nullptr);
      if (w && w->backends) w->frame();
      return 0;
    case WM_ERASEBKGND:
      return 1;  // every frame covers the whole window
    default:
      if (w && msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST) w->input(msg, wparam, lparam);
      return ::DefWindowProcW(hwnd, msg, wparam, lparam);
  }
}

}  // namespace

Editor::Editor(std::shared_ptr<state::EditorState> state, std::shared_ptr<link_watch::LinkShared> shared)
    : state_(std::move(state)), shared_(std::move(shared)) {}

Editor::~Editor() { close(); }

bool Editor::open(std::uintptr_t parent) {
  if (is_open() || !parent) return false;
  auto w = std::make_unique<Window>();
  w->shared = shared_;
  if (!w->open(reinterpret_cast<HWND>(parent), device_size(), static_cast<float>(scale_))) return false;
  w->frame();  // the first frame is on screen before open answers
  window_ = std::move(w);
  state_->set_open(true);
  return true;
}

void Editor::close() {
  if (!window_) return;
  window_.reset();
  state_->set_open(false);
}

bool Editor::show() {
  if (!window_) return false;
  ::ShowWindow(window_->hwnd, SW_SHOW);
  return true;
}

bool Editor::hide() {
  if (!window_) return false;
  ::ShowWindow(window_->hwnd, SW_HIDE);
  return true;
}

}  // namespace vt::editor
