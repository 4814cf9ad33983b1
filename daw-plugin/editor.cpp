#include "daw-plugin/editor.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <future>
#include <mutex>

#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>

#include "daw-plugin/status_view.h"
#include "platform/threads.h"

// Last: the X11 headers define macros (None, Status, Bool) that clash with ordinary names.
#include <GL/gl.h>
#include <GL/glx.h>
#include <X11/Xlib.h>

namespace vt::editor {
namespace {

using namespace std::chrono_literals;

constexpr auto kFramePeriod = 15ms;
// Loading the CJK font and building its atlas is the slow part of opening; on a busy machine
// it can take seconds, and giving up early leaves the user with no editor at all. A display
// that never answers still ends the wait.
constexpr auto kOpenTimeout = 20s;

// Dear ImGui keeps its current context in one process-wide pointer, so two editor windows
// take turns: each frame (and each set-up and tear-down) runs under this lock.
std::mutex g_imgui_mu;

ImVec4 to_imgui(status_view::Rgb c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, 1.0f); }

struct Fonts {
  ImFont* heading = nullptr;  // 18
  ImFont* body = nullptr;     // 12.5
  ImFont* small = nullptr;    // 9
  ImFont* for_style(status_view::Style s) const {
    return s == status_view::Style::Body ? body : s == status_view::Style::Small ? small : heading;
  }
};

// The built-in font at each text size, with the Chinese font merged in as the last
// fallback: Latin text keeps the built-in look, only the missing glyphs come from it.
Fonts install_cjk_font(ImGuiIO& io, float scale, const std::optional<FontFile>& cjk, ImVector<ImWchar>& ranges) {
  if (cjk) {
    ImFontGlyphRangesBuilder builder;
    builder.AddText(status_view::all_texts().c_str());
    builder.BuildRanges(&ranges);
  }
  const auto add = [&](float size) {
    ImFontConfig base;
    base.SizePixels = size * scale;
    ImFont* f = io.Fonts->AddFontDefault(&base);
    if (cjk) {
      ImFontConfig merge;
      merge.MergeMode = true;
      merge.FontDataOwnedByAtlas = false;  // the window keeps the file's bytes
      merge.FontNo = 0;
      io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(cjk->bytes.data()), static_cast<int>(cjk->bytes.size()),
                                     size * scale, &merge, ranges.Data);
    }
    return f;
  };
  Fonts fonts;
  fonts.heading = add(status_view::text_size(status_view::Style::Heading));
  fonts.body = add(status_view::text_size(status_view::Style::Body));
  fonts.small = add(status_view::text_size(status_view::Style::Small));
  return fonts;
}

// One panel over the whole window with the status view as its body.
void draw_editor(const link_watch::LinkShared& shared, const Fonts& fonts, float scale) {
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::Begin("##vantrelo", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollbar);
  const auto lines = status_view::status_lines(shared.status.load(std::memory_order_relaxed),
                                               shared.block_frames.load(std::memory_order_relaxed),
                                               shared.sample_rate.load(std::memory_order_relaxed));
  ImGui::PushTextWrapPos(0.0f);
  for (const auto& line : lines) {
    if (line.space_before > 0) ImGui::Dummy(ImVec2(0, line.space_before * scale));
    ImGui::PushFont(fonts.for_style(line.style));
    const ImVec4 colour = line.tone == status_view::Tone::Colour   ? to_imgui(line.colour)
                          : line.tone == status_view::Tone::Dimmed ? ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled)
                                                                   : ImGui::GetStyleColorVec4(ImGuiCol_Text);
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(line.text.c_str());
    ImGui::PopStyleColor();
    ImGui::PopFont();
  }
  ImGui::PopTextWrapPos();
  ImGui::End();
}

// Everything one open window owns; made and destroyed on the window thread.
struct WindowThread {
  Display* display = nullptr;
  Colormap colormap = 0;
  Window window = 0;
  GLXContext gl = nullptr;
  ImGuiContext* imgui = nullptr;
  std::optional<FontFile> font;
  ImVector<ImWchar> ranges;
  Fonts fonts;

  ~WindowThread() {
    if (imgui) {
      std::lock_guard lock(g_imgui_mu);
      ImGui::SetCurrentContext(imgui);
      ImGui_ImplOpenGL3_Shutdown();
      ImGui::DestroyContext(imgui);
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

    font = read_first_font(font_candidates(std::getenv("WINDIR")));
    std::lock_guard lock(g_imgui_mu);
    imgui = ImGui::CreateContext();
    ImGui::SetCurrentContext(imgui);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // nothing written next to the DAW
    io.LogFilename = nullptr;
    ImGui::StyleColorsDark();
    ImGuiStyle& style = ImGui::GetStyle();
    style.WindowRounding = 0;
    style.WindowBorderSize = 0;
    style.WindowPadding = ImVec2(8, 8);
    style.ScaleAllSizes(scale);
    fonts = install_cjk_font(io, scale, font, ranges);
    io.DisplaySize = ImVec2(static_cast<float>(size.width), static_cast<float>(size.height));
    return ImGui_ImplOpenGL3_Init("#version 130");
  }

  void frame(const link_watch::LinkShared& shared, float scale) {
    while (XPending(display) > 0) {
      XEvent e;
      XNextEvent(display, &e);
    }
    {
      std::lock_guard lock(g_imgui_mu);
      ImGui::SetCurrentContext(imgui);
      ImGuiIO& io = ImGui::GetIO();
      io.DeltaTime = std::chrono::duration<float>(kFramePeriod).count();
      ImGui_ImplOpenGL3_NewFrame();
      ImGui::NewFrame();
      draw_editor(shared, fonts, scale);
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

std::uint32_t scaled(std::uint32_t logical, double scale) {
  const float v = std::round(static_cast<float>(logical) * static_cast<float>(scale));
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(v);
}

std::vector<std::filesystem::path> font_candidates(const char* windir) {
  std::vector<std::filesystem::path> out;
  if (windir) {
    const std::filesystem::path fonts = std::filesystem::path(windir) / "Fonts";
    for (const char* name : {"msjh.ttc", "mingliu.ttc", "msyh.ttc"}) out.push_back(fonts / name);
  }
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

std::optional<FontFile> read_first_font(std::span<const std::filesystem::path> candidates) {
  for (const auto& path : candidates) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in) continue;
    FontFile f{path, {}};
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    bool ok = true;
    try {
      if (!ec) f.bytes.reserve(size);
      unsigned char buf[1 << 16];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) f.bytes.insert(f.bytes.end(), buf, buf + n);
      ok = !std::ferror(in) && !f.bytes.empty();
    } catch (const std::bad_alloc&) {
      ok = false;  // too large for the memory at hand: the next candidate
    }
    std::fclose(in);
    if (ok) return f;
  }
  return std::nullopt;
}

Editor::Editor(std::shared_ptr<state::EditorState> state, std::shared_ptr<link_watch::LinkShared> shared)
    : state_(std::move(state)), shared_(std::move(shared)) {}

Editor::~Editor() { close(); }

bool Editor::set_scale(double scale) {
  if (is_open()) return false;
  scale_ = scale;
  return true;
}

state::Size Editor::device_size() const {
  const state::Size s = state_->size();
  return {scaled(s.width, scale_), scaled(s.height, scale_)};
}

bool Editor::open(unsigned long parent) {
  if (is_open()) return false;
  auto ready = std::make_shared<std::promise<bool>>();
  auto result = ready->get_future();
  stop_ = std::make_shared<std::atomic<bool>>(false);
  const state::Size size = device_size();
  const float scale = static_cast<float>(scale_);
  try {
    thread_ = std::thread([stop = stop_, shared = shared_, ready, parent, size, scale] {
      threads::set_name("vantrelo-editor");
      WindowThread w;
      const bool ok = w.open(parent, size, scale);
      if (ok) w.frame(*shared, scale);  // the first frame is on screen before open returns
      ready->set_value(ok);
      if (!ok) return;
      auto next = std::chrono::steady_clock::now();
      while (!stop->load()) {
        next += kFramePeriod;
        std::this_thread::sleep_until(next);
        w.frame(*shared, scale);
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
  const bool ok = result.wait_for(kOpenTimeout) == std::future_status::ready && result.get();
  if (!ok) {
    close();
    return false;
  }
  state_->set_open(true);
  return true;
}

void Editor::close() {
  if (!thread_.joinable()) return;
  stop_->store(true);
  thread_.join();
  state_->set_open(false);
}

}  // namespace vt::editor
