#include "daw-plugin/editor.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <backends/imgui_impl_opengl3.h>

#include "platform/folders.h"
#include "platform/path_text.h"
#include "platform/threads.h"

// Last: the X11 headers define macros (None, Status, Bool) that clash with ordinary names.
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

namespace vt::editor {

const char* const kWindowApi = "x11";

namespace {

using namespace std::chrono_literals;

constexpr auto kFramePeriod = 15ms;
// Loading the CJK font and building its atlas is the slow part of opening; on a busy machine
// it can take seconds, and giving up early leaves the user with no editor at all. A display
// that never answers still ends the wait.
constexpr auto kOpenTimeout = 20s;

// The Chinese fonts to try: a Windows installation's (when WINDIR names one), then the CJK
// fonts of the system's font folders.
std::vector<std::filesystem::path> font_candidates() {
  std::vector<std::filesystem::path> out;
  if (const auto windir = folders::from_environment("WINDIR")) out = editor_view::windows_fonts(path_text::to_text(*windir));
  for (const char* system : {
           "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
           "/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc",
           "/usr/share/fonts/truetype/arphic/uming.ttc",
           "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
           "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
       })
    out.emplace_back(system);
  return out;
}

// Everything one open window owns; made and destroyed on the window thread.
struct WindowThread {
  Display* display = nullptr;
  Colormap colormap = 0;
  ::Window window = 0;
  GLXContext gl = nullptr;
  std::optional<editor_view::View> view;
  bool mapped = true;

  ~WindowThread() {
    if (view) {
      std::lock_guard lock(editor_view::imgui_lock());
      ImGui::SetCurrentContext(view->context());
      ImGui_ImplOpenGL3_Shutdown();
      view.reset();
    }
    if (gl) {
      glXMakeCurrent(display, 0, nullptr);
      glXDestroyContext(display, gl);
    }
    if (window) XDestroyWindow(display, window);
    if (colormap) XFreeColormap(display, colormap);
    if (display) XCloseDisplay(display);
  }

  bool open(unsigned long parent, state::Size size, float scale) {
    display = XOpenDisplay(nullptr);
    if (!display) return false;
    int attributes[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8, 0};
    XVisualInfo* visual = glXChooseVisual(display, DefaultScreen(display), attributes);
    if (!visual) return false;
    colormap = XCreateColormap(display, parent, visual->visual, AllocNone);
    XSetWindowAttributes wa{};
    wa.colormap = colormap;
    wa.border_pixel = 0;
    // A window of no size is refused by the server: at least one unit each way.
    window = XCreateWindow(display, parent, 0, 0, std::max(1u, size.width), std::max(1u, size.height), 0,
                           visual->depth, InputOutput, visual->visual, CWColormap | CWBorderPixel, &wa);
    gl = glXCreateContext(display, visual, nullptr, True);
    XFree(visual);
    if (!window || !gl) return false;
    XMapWindow(display, window);
    if (!glXMakeCurrent(display, window, gl)) return false;

    auto font = editor_view::read_first_font(font_candidates());
    std::lock_guard lock(editor_view::imgui_lock());
    view.emplace(size, scale, std::move(font));
    return ImGui_ImplOpenGL3_Init("#version 130");
  }

  // Maps or unmaps the window as the host last asked.
  void show(bool visible) {
    if (visible == mapped) return;
    mapped = visible;
    if (visible) XMapWindow(display, window);
    else XUnmapWindow(display, window);
    XFlush(display);
  }

  void frame(const link_watch::LinkShared& shared) {
    while (XPending(display) > 0) {
      XEvent e;
      XNextEvent(display, &e);
    }
    if (!mapped) return;
    {
      std::lock_guard lock(editor_view::imgui_lock());
      ImGui::SetCurrentContext(view->context());
      ImGuiIO& io = ImGui::GetIO();
      io.DeltaTime = std::chrono::duration<float>(kFramePeriod).count();
      ImGui_ImplOpenGL3_NewFrame();
      ImGui::NewFrame();
      view->draw(shared);
      ImGui::Render();
      glViewport(0, 0, static_cast<GLsizei>(io.DisplaySize.x), static_cast<GLsizei>(io.DisplaySize.y));
      const ImVec4 bg = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
      glClearColor(bg.x, bg.y, bg.z, 1.0f);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    }
    glXSwapBuffers(display, window);
  }
};

}  // namespace

struct Editor::Window {
  std::atomic<bool> stop{false};
  std::atomic<bool> visible{true};
  std::thread thread;
};

Editor::Editor(std::shared_ptr<state::EditorState> state, std::shared_ptr<link_watch::LinkShared> shared)
    : state_(std::move(state)), shared_(std::move(shared)) {}

Editor::~Editor() { close(); }

bool Editor::open(std::uintptr_t parent) {
  if (is_open()) return false;
  auto ready = std::make_shared<std::promise<bool>>();
  auto result = ready->get_future();
  auto w = std::make_unique<Window>();
  const state::Size size = device_size();
  const float scale = static_cast<float>(scale_);
  try {
    w->thread = std::thread([win = w.get(), shared = shared_, ready, parent, size, scale] {
      threads::set_name("vantrelo-editor");
      WindowThread t;
      const bool ok = t.open(static_cast<unsigned long>(parent), size, scale);
      if (ok) t.frame(*shared);  // the first frame is on screen before open returns
      ready->set_value(ok);
      if (!ok) return;
      auto next = std::chrono::steady_clock::now();
      while (!win->stop.load()) {
        next += kFramePeriod;
        std::this_thread::sleep_until(next);
        t.show(win->visible.load());
        t.frame(*shared);
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
  window_ = std::move(w);
  const bool ok = result.wait_for(kOpenTimeout) == std::future_status::ready && result.get();
  if (!ok) {
    close();
    return false;
  }
  state_->set_open(true);
  return true;
}

void Editor::close() {
  if (!window_) return;
  window_->stop.store(true);
  window_->thread.join();
  window_.reset();
  state_->set_open(false);
}

bool Editor::show() {
  if (!window_) return false;
  window_->visible.store(true);
  return true;
}

bool Editor::hide() {
  if (!window_) return false;
  window_->visible.store(false);
  return true;
}

}  // namespace vt::editor
