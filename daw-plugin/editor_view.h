#pragma once
// What the editor's two window shells (X11 with GLX, Win32 with WGL) share: the size rule, the
// search for a Chinese font, and the Dear ImGui side of an open window: its context with the
// fonts and style, and the status view drawn into it each frame. The shells own the window,
// the OpenGL context and the toolkit's back-ends.
//
// Threads: the thread that services the window. Dear ImGui keeps its current context in one
// process-wide pointer, so every step that touches a context runs under imgui_lock().
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "daw-plugin/link_watch.h"
#include "daw-plugin/state.h"
#include "daw-plugin/status_view.h"

namespace vt::editor_view {

// A size in logical units times the scale, rounded half away from zero, held to 0..2^32-1.
std::uint32_t scaled(std::uint32_t logical, double scale);

// The Windows folder when WINDIR is not set.
inline constexpr std::string_view kDefaultWindowsFolder = "C:\\Windows";

// The Chinese fonts a Windows installation has, in the order they are tried: msjh.ttc,
// mingliu.ttc and msyh.ttc in the folder "Fonts" of `windows_folder`. The parts are joined
// with this system's separator, none added after a folder that already ends in one; an empty
// folder gives the relative folder "Fonts".
std::vector<std::filesystem::path> windows_fonts(std::string_view windows_folder);

struct FontFile {
  std::filesystem::path path;
  std::vector<unsigned char> bytes;
};
// The first candidate that can be read to its end; a missing, locked or unreadable one (or
// one too large for the memory at hand) is skipped, and the later ones are not opened.
[[nodiscard]] std::optional<FontFile> read_first_font(std::span<const std::filesystem::path> candidates);

std::mutex& imgui_lock();

// The text styles of the status view, each the built-in font at its size.
struct Fonts {
  ImFont* heading = nullptr;
  ImFont* body = nullptr;
  ImFont* tiny = nullptr;
  ImFont* for_style(status_view::Style s) const;
};

// The toolkit side of one open window. Made on the window's thread with imgui_lock() held;
// the new context is then the current one.
class View {
 public:
  // `cjk`, when a font was read, is merged into every text style as the last fallback: Latin
  // text keeps the built-in look and only the glyphs the built-in font lacks come from it.
  View(state::Size size, float scale, std::optional<FontFile> cjk);
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  // With imgui_lock() held; the window's back-ends are shut down before.
  ~View();

  ImGuiContext* context() const { return context_; }
  // One frame of the status view, between the back-ends' NewFrame and their drawing.
  void draw(const link_watch::LinkShared& shared) const;

 private:
  float scale_;
  std::optional<FontFile> cjk_;  // the atlas points into its bytes
  ImVector<ImWchar> ranges_;     // and into this glyph list
  ImGuiContext* context_ = nullptr;
  Fonts fonts_;
};

}  // namespace vt::editor_view
