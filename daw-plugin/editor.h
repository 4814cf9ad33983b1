#pragma once
// The plug-in's editor: a child window inside the DAW's window, drawn with Dear ImGui through
// OpenGL 3, showing the status view (editor_view.h draws it).
//
// Linux (editor.cpp): an X11 window in a GLX context, owned by a thread of its own,
// "vantrelo-editor", which has its own connection to the X server and draws a frame every
// 15 ms until the window is closed. Windows (editor_win.cpp): a Win32 child window with a WGL
// context, made on the thread that opens it (the DAW's GUI thread); a 15 ms timer of the
// window, serviced by that thread's message loop, draws the frames.
//
// Which thread may call what: Editor's members on the host's main thread; the window's own
// thread (Linux) reads only LinkShared. Never on the audio thread.
#include <cstdint>
#include <memory>

#include "daw-plugin/editor_view.h"
#include "daw-plugin/link_watch.h"
#include "daw-plugin/state.h"

namespace vt::editor {

// The CLAP window API of the window the editor goes into: "x11" or "win32".
extern const char* const kWindowApi;

class Editor {
 public:
  Editor(std::shared_ptr<state::EditorState> state, std::shared_ptr<link_watch::LinkShared> shared);
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;
  ~Editor();

  // Accepted only while no window is open.
  bool set_scale(double scale) {
    if (is_open()) return false;
    scale_ = scale;
    return true;
  }
  double scale() const { return scale_; }
  // The window's size in device units: the logical size times the scale.
  state::Size device_size() const {
    const state::Size s = state_->size();
    return {editor_view::scaled(s.width, scale_), editor_view::scaled(s.height, scale_)};
  }

  // Opens the window inside `parent` (an X11 window id, or a window handle) and draws its
  // first frame before it answers. False when the window cannot be had.
  bool open(std::uintptr_t parent);
  void close();
  bool is_open() const { return window_ != nullptr; }
  // A host's show and hide of the open window; false when none is open.
  bool show();
  bool hide();

  struct Window;  // the open window, one shell's own

 private:
  std::shared_ptr<state::EditorState> state_;
  std::shared_ptr<link_watch::LinkShared> shared_;
  double scale_ = 1.0;
  std::unique_ptr<Window> window_;
};

}  // namespace vt::editor
