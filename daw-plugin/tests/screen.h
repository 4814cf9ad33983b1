#pragma once
// A parent window of the test's own, as a DAW gives the plug-in its editor's place, and
// screenshots of what the editor shows there. Test code.
//
// Linux (screen_x11.cpp): a window on a virtual X server the test starts, read back with
// XGetImage. Windows (screen_win.cpp): a Win32 window made on the test's thread, whose
// messages (the editor's frame timer among them) are dispatched while the test waits. Under
// Wine, which does not copy an OpenGL child window into its parent's pixels, a shot reads the
// editor's own OpenGL window from the display run's X server (x11_window_shot.py); on Windows
// proper it reads the screen under the parent.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daw-plugin/clap.h"

namespace vt::screen {

struct Rgb {
  int r, g, b;
};

struct Shot {
  int width = 0, height = 0;
  std::vector<unsigned long> pixels;  // 0xRRGGBB, rows top-down
  Rgb at(int x, int y) const {
    const unsigned long p = pixels[static_cast<std::size_t>(y * width + x)];
    return {int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255)};
  }
  bool empty() const { return pixels.empty(); }
  // Whether a pixel is text of colour `c` drawn over the background `bg`, covering at least
  // 60 % of the pixel (glyph edges are blends of the two).
  static bool of_colour(Rgb p, Rgb c, Rgb bg) {
    const int dc[3] = {c.r - bg.r, c.g - bg.g, c.b - bg.b};
    const int dp[3] = {p.r - bg.r, p.g - bg.g, p.b - bg.b};
    int k = 0;
    for (int i = 1; i < 3; ++i)
      if (std::abs(dc[i]) > std::abs(dc[k])) k = i;
    const double a = double(dp[k]) / dc[k];
    if (a < 0.6 || a > 1.05) return false;
    for (int i = 0; i < 3; ++i)
      if (std::abs(dp[i] - a * dc[i]) > 10) return false;
    return true;
  }
  Rgb background() const { return at(width - 2, height - 2); }
  // Pixels of colour `c` in rows [y0, y1), and the columns they span.
  struct Area {
    int count = 0, left = 1 << 30, right = -1, top = 1 << 30, bottom = -1;
    int width() const { return count ? right - left + 1 : 0; }
  };
  Area find(Rgb c, int y0 = 0, int y1 = -1) const {
    Area a;
    if (empty()) return a;
    const Rgb bg = background();
    for (int y = y0; y < (y1 < 0 ? height : y1); ++y)
      for (int x = 0; x < width; ++x)
        if (of_colour(at(x, y), c, bg)) {
          ++a.count;
          a.left = std::min(a.left, x);
          a.right = std::max(a.right, x);
          a.top = std::min(a.top, y);
          a.bottom = std::max(a.bottom, y);
        }
    return a;
  }
  bool operator==(const Shot& o) const { return pixels == o.pixels; }
  // For looking at a failure: VT_SHOT_DIR=/some/folder keeps each screenshot as a PPM file.
  void keep(const char* name) const {
    const char* dir = std::getenv("VT_SHOT_DIR");
    if (!dir || empty()) return;
    std::FILE* f = std::fopen((std::string(dir) + "/" + name + ".ppm").c_str(), "wb");
    if (!f) return;
    std::fprintf(f, "P6 %d %d 255\n", width, height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const Rgb c = at(x, y);
        std::fputc(c.r, f), std::fputc(c.g, f), std::fputc(c.b, f);
      }
    std::fclose(f);
  }
};

class Screen {
 public:
  // A parent window of 400 x 200 at the display's top-left corner; check ok() (or why()).
  Screen();
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // The parent as the CLAP window record the plug-in is handed.
  clap_window_t parent() const;
  // The top-left w x h device units of the parent, with the editor in them; empty when there
  // is no editor window to read (Wine).
  Shot shot(int w = 340, int h = 150);
  // Whether a shot holds the parent's own pixels, so that a hidden editor is gone from it.
  // Not under Wine, whose editor window keeps its pixels while it is hidden.
  bool reads_parent() const;
  // Whether the parent holds a child window that is shown; none when it holds no child.
  std::optional<bool> editor_shown();
  // Lets `d` pass, serving the parent's messages meanwhile (the editor draws on them on
  // Windows).
  void pause(std::chrono::milliseconds d);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool ok_ = false;
  std::string why_;
};

}  // namespace vt::screen
