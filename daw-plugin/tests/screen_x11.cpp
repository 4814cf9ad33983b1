// The test's parent window on a virtual X server of its own.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "screen.h"

extern char** environ;

namespace vt::screen {

using namespace std::chrono_literals;

struct Screen::Impl {
  Display* display = nullptr;
  pid_t server = -1;
  Window parent = 0;

  // The connection closes before its server ends, since Xlib by default exits the process when a
  // server in use disappears. The parent window goes with the connection, and waitpid leaves no
  // zombie behind.
  ~Impl() {
    if (display) XCloseDisplay(display);
    if (server > 0) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
  }

  // Tries display numbers 91 to 159 until a server accepts a connection. A number lost to another
  // server, or one that gives no answer within 10 s, leads on to the next; a failed spawn ends the
  // search. `display` stays null if nothing came up.
  void start_server() {
    for (int n = 91; n < 160 && !display; ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      // Only a first filter: another process can still take the number between this check and the
      // server's start, which the waitpid below notices.
      if (std::filesystem::exists(lock) || std::filesystem::exists(socket)) continue;
      const std::string name = ":" + std::to_string(n);
      std::vector<std::string> args = {"/usr/bin/Xvfb", name, "-screen", "0", "640x480x24", "-nolisten", "tcp"};
      std::vector<char*> argv;
      // The pointers lead into the strings of `args`, which must therefore stay unchanged until
      // the spawn is done.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      if (posix_spawn(&server, argv[0], &fa, nullptr, argv.data(), environ) != 0) server = -1;
      posix_spawn_file_actions_destroy(&fa);
      if (server <= 0) return;
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < until) {
        if ((display = XOpenDisplay(name.c_str()))) break;
        // WNOHANG makes this a poll. Once it returns the pid, the child is reaped and the number
        // may be reused, so `server` is cleared to keep ~Impl from signalling a stranger.
        if (::waitpid(server, nullptr, WNOHANG) == server) {  // lost a race for the number
          server = -1;
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      if (display) ::setenv("DISPLAY", name.c_str(), 1);
      else if (server > 0) {
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
        server = -1;
      }
    }
  }
};

Screen::Screen() : impl_(std::make_unique<Impl>()) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) {
    why_ = "Xvfb is not installed (scripts/setup.sh installs it)";
    return;
  }
  // The GL driver is loaded and unloaded with each display connection; kept loaded, the
  // leak checker can still see what its caches point at when the process ends.
  ::dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
  impl_->start_server();
  if (!impl_->display) {
    why_ = "Xvfb did not come up";
    return;
  }
  Display* d = impl_->display;
  // The zeros at the end are border width, border colour and background; pixel value 0 is black on
  // this 24-bit screen.
  impl_->parent = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 200, 0, 0, 0);
  XMapWindow(d, impl_->parent);
  // Waits until the server has handled the requests, so the window exists before its id is given
  // to a plug-in that may use another connection.
  XSync(d, False);
  ok_ = true;
}

Screen::~Screen() = default;

clap_window_t Screen::parent() const {
  clap_window_t w{};
  w.api = CLAP_WINDOW_API_X11;
  w.x11 = impl_->parent;
  return w;
}

Shot Screen::shot(int w, int h) {
  XSync(impl_->display, False);
  // The rectangle must lie inside the 400 x 200 parent: anything larger is a BadMatch error, on
  // which Xlib's default handler ends the process. Visible children of the same depth are part of
  // the image.
  XImage* img = XGetImage(impl_->display, impl_->parent, 0, 0, w, h, AllPlanes, ZPixmap);
  Shot s;
  if (!img) return s;
  s.width = w;
  s.height = h;
  // XGetPixel takes care of the image's row padding and byte order, so the shot gets plain values
  // without either.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) s.pixels.push_back(XGetPixel(img, x, y));
  XDestroyImage(img);
  return s;
}

bool Screen::reads_parent() const { return true; }

// With several children, the lowest in stacking order is the one asked about, as XQueryTree lists
// them bottom to top. IsViewable needs the ancestors mapped as well, so a mapped child of an
// unmapped parent would count as hidden.
std::optional<bool> Screen::editor_shown() {
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  if (!XQueryTree(impl_->display, impl_->parent, &root, &parent, &children, &n)) return std::nullopt;
  std::optional<bool> shown;
  if (n > 0) {
    XWindowAttributes a;
    shown = XGetWindowAttributes(impl_->display, children[0], &a) && a.map_state == IsViewable;
  }
  if (children) XFree(children);
  return shown;
}

// No events are selected on the parent, so there is nothing to serve and a plain sleep will do.
void Screen::pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace vt::screen
