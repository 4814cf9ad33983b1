#pragma once
// The plug-in's editor: a child window inside the DAW's X11 window, drawn with Dear ImGui
// through OpenGL 3 in a GLX context, showing the status view. The window belongs to its own
// thread "vantrelo-editor", which runs a frame every 15 ms until the window is closed, on
// its own connection to the X server.
//
// Which thread may call what: Editor's members on the host's main thread (they start and
// join the window thread); the window thread reads only LinkShared and the EditorState.
// Never on the audio thread.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "daw-plugin/link_watch.h"
#include "daw-plugin/state.h"

namespace vt::editor {

// A size in logical units times the scale, rounded half away from zero, held to 0..2^32-1.
std::uint32_t scaled(std::uint32_t logical, double scale);

// The Chinese font files to try, in order: msjh.ttc, mingliu.ttc and msyh.ttc in the
// "Fonts" folder of `windir` (the WINDIR value, when set), then the CJK fonts of the
// system's font folders.
std::vector<std::filesystem::path> font_candidates(const char* windir);

struct FontFile {
  std::filesystem::path path;
  std::vector<unsigned char> bytes;
};
// The first candidate that can be read whole; a missing or unreadable one is skipped.
[[nodiscard]] std::optional<FontFile> read_first_font(std::span<const std::filesystem::path> candidates);

class Editor {
 public:
  Editor(std::shared_ptr<state::EditorState> state, std::shared_ptr<link_watch::LinkShared> shared);
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;
  ~Editor();

  // Accepted only while no window is open.
  bool set_scale(double scale);
  double scale() const { return scale_; }
  // The window's size in device units: the logical size times the scale.
  state::Size device_size() const;

  // Opens the window inside `parent` (an X11 window id) and waits, bounded, until it shows
  // its first frame. False when the display or the window cannot be had.
  bool open(unsigned long parent);
  void close();
  bool is_open() const { return thread_.joinable(); }

 private:
  std::shared_ptr<state::EditorState> state_;
  std::shared_ptr<link_watch::LinkShared> shared_;
  double scale_ = 1.0;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

}  // namespace vt::editor
