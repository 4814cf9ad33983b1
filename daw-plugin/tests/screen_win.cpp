// The test's parent window on Windows, on the test's own thread.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "screen.h"
#include "testing/host_program.h"
#include "testing/temp_dir.h"

namespace vt::screen {

namespace {

constexpr wchar_t kClass[] = L"Vantrelo.TestDawWindow";

// Wine's ntdll exports wine_get_version and Windows' own does not, so finding the export tells the
// two apart. ntdll is mapped into every process, so nothing has to be loaded first.
bool under_wine() { return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// Empties the calling thread's queue without waiting. The null window handle takes in messages for
// all of this thread's windows, so timers of an editor that lives on this thread fire from here
// too.
void serve_messages() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
}

// A binary PPM ("P6 W H 255" and the pixels) as a shot; empty when the file holds none.
Shot read_ppm(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, max = 0;
  Shot s;
  if (!(in >> magic >> w >> h >> max) || magic != "P6" || w <= 0 || h <= 0) return s;
  // Takes the single whitespace byte that ends the header. The extraction above stops in front of
  // it, and leaving it there would shift every colour byte by one.
  in.get();
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  // Width and height are set only after a full read, so a file cut short gives an empty shot and
  // not a partial one.
  if (!in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()))) return s;
  s.width = w;
  s.height = h;
  for (std::size_t i = 0; i < rgb.size(); i += 3) s.pixels.push_back(rgb[i] << 16 | rgb[i + 1] << 8 | rgb[i + 2]);
  return s;
}

}  // namespace

struct Screen::Impl {
  HWND parent = nullptr;
  testing::TempDir dir{"screen"};

  // The window goes before its class: a class cannot be unregistered while a window of it exists,
  // and one left behind would make the next Screen's RegisterClassExW fail.
  ~Impl() {
    if (parent) ::DestroyWindow(parent);
    ::UnregisterClassW(kClass, ::GetModuleHandleW(nullptr));
  }

  // Wine: the editor's own OpenGL window, read from the X server by a helper of the machine.
  Shot from_x_server(int w, int h) {
    const std::filesystem::path file = dir.path / "shot.ppm";
    std::error_code ec;
    // A picture left by an earlier shot must not pass for this one. With the error_code overload,
    // a file that is not there yet throws nothing.
    std::filesystem::remove(file, ec);
    const auto failed = testing::run_host_program(
        "/usr/bin/python3", {std::string(VT_HOST_SOURCE_DIR) + "/daw-plugin/tests/x11_window_shot.py", "shot.ppm", std::to_string(w), std::to_string(h)},
        dir.path);
    if (failed) return {};  // no such window (yet, or any more)
    return read_ppm(file);
  }

  // Windows: the screen's pixels under the parent's client area.
  Shot from_screen(int w, int h) {
    POINT origin{0, 0};
    ::ClientToScreen(parent, &origin);
    HDC screen = ::GetDC(nullptr);
    HDC mem = ::CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;  // rows top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bmp = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    Shot s;
    if (bmp) {
      // The DC's first bitmap is kept to be put back below, because a bitmap should not be deleted
      // while it is selected into a DC.
      HGDIOBJ old = ::SelectObject(mem, bmp);
      ::BitBlt(mem, 0, 0, w, h, screen, origin.x, origin.y, SRCCOPY | CAPTUREBLT);
      ::GdiFlush();
      s.width = w;
      s.height = h;
      // Valid to read only after the GdiFlush above, since GDI may still hold the BitBlt in its
      // batch. Rows of 32-bit pixels have no padding, so w * h values in sequence cover the
      // picture; the mask drops the unused top byte.
      const auto* px = static_cast<const std::uint32_t*>(bits);
      for (int i = 0; i < w * h; ++i) s.pixels.push_back(px[i] & 0xFFFFFF);
      ::SelectObject(mem, old);
      ::DeleteObject(bmp);
    }
    ::DeleteDC(mem);
    ::ReleaseDC(nullptr, screen);
    return s;
  }
};

Screen::Screen() : impl_(std::make_unique<Impl>()) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = ::DefWindowProcW;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.hbrBackground = static_cast<HBRUSH>(::GetStockObject(BLACK_BRUSH));
  wc.lpszClassName = kClass;
  if (!::RegisterClassExW(&wc)) {
    why_ = "cannot register the parent's window class";
    return;
  }
  // A popup without a frame has its client area at the window's own corner. WS_CLIPCHILDREN keeps
  // the parent's black background from being painted over the editor.
  impl_->parent = ::CreateWindowExW(0, kClass, L"DAW", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, 400, 200, nullptr,
                                    nullptr, wc.hInstance, nullptr);
  if (!impl_->parent) {
    why_ = "cannot make the parent window (no display?)";
    return;
  }
  serve_messages();
  ok_ = true;
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Screen::~Screen() = default;

clap_window_t Screen::parent() const {
  clap_window_t w{};
  w.api = CLAP_WINDOW_API_WIN32;
  w.win32 = impl_->parent;
  return w;
}

Shot Screen::shot(int w, int h) {
  serve_messages();
  return under_wine() ? impl_->from_x_server(w, h) : impl_->from_screen(w, h);
}

bool Screen::reads_parent() const { return !under_wine(); }

// GW_CHILD gives the topmost child. IsWindowVisible also asks whether the parent is visible, which
// it is from its creation on.
std::optional<bool> Screen::editor_shown() {
  serve_messages();
  HWND child = ::GetWindow(impl_->parent, GW_CHILD);
  if (!child) return std::nullopt;
  return ::IsWindowVisible(child) != FALSE;
}

// The body runs before the time is checked, so even a pause of 0 ms serves the queue once. With no
// handles to wait for, the wait ends on new input or after 5 ms.
void Screen::pause(std::chrono::milliseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  do {
    serve_messages();
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  } while (std::chrono::steady_clock::now() < until);
}

}  // namespace vt::screen
