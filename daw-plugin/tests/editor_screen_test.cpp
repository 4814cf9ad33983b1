// The editor under a virtual X server: opened inside a parent window of the test's own, it
// must show each link status in its words and colour; the screenshots are checked by pixels.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "app_end.h"
#include "clap_host.h"
#include "daw-link/daw_link.h"
#include "platform/ipc/named_event.h"

extern char** environ;

namespace vt::clap_host {
namespace {

using namespace std::chrono_literals;

struct Rgb {
  int r, g, b;
};
constexpr Rgb kAmber{230, 180, 80}, kGreen{90, 200, 120}, kRed{230, 100, 100}, kWhite{255, 255, 255},
    kDimmed{128, 128, 128};

struct Shot {
  int width = 0, height = 0;
  std::vector<unsigned long> pixels;
  Rgb at(int x, int y) const {
    const unsigned long p = pixels[static_cast<std::size_t>(y * width + x)];
    return {int(p >> 16 & 255), int(p >> 8 & 255), int(p & 255)};
  }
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
    if (!dir) return;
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

class EditorScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
    // The GL driver is loaded and unloaded with each display connection; kept loaded, the
    // leak checker can still see what its caches point at when the process ends.
    ::dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
    start_server();
    ASSERT_NE(display_, nullptr) << "Xvfb did not come up";
    char tmpl[] = "/tmp/vt-editor-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ::setenv("XDG_RUNTIME_DIR", tmpl, 1);
    ::unsetenv("WINDIR");
    auto m = Module::load(module_path());
    ASSERT_TRUE(m) << m.error();
    module_.emplace(std::move(*m));
    parent_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 400, 200, 0, 0, 0);
    XMapWindow(display_, parent_);
    XSync(display_, False);
  }
  void TearDown() override {
    if (plugin_) plugin_->destroy(plugin_);
    module_.reset();
    if (display_) XCloseDisplay(display_);
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    if (!dir_.empty()) {
      if (auto l = daw_link::open(dir_ / "Vantrelo" / "daw-link")) named_event::remove(l->event_name());
      std::filesystem::remove_all(dir_);
    }
  }

  void start_server() {
    for (int n = 91; n < 160 && !display_; ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (std::filesystem::exists(lock) || std::filesystem::exists(socket)) continue;
      const std::string name = ":" + std::to_string(n);
      std::vector<std::string> args = {"/usr/bin/Xvfb", name, "-screen", "0", "640x480x24", "-nolisten", "tcp"};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      if (posix_spawn(&server_, argv[0], &fa, nullptr, argv.data(), environ) != 0) server_ = -1;
      posix_spawn_file_actions_destroy(&fa);
      if (server_ <= 0) return;
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < until) {
        if ((display_ = XOpenDisplay(name.c_str()))) break;
        if (::waitpid(server_, nullptr, WNOHANG) == server_) {  // lost a race for the number
          server_ = -1;
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      if (display_) ::setenv("DISPLAY", name.c_str(), 1);
      else if (server_ > 0) {
        ::kill(server_, SIGKILL);
        ::waitpid(server_, nullptr, 0);
        server_ = -1;
      }
    }
  }

  Shot shot(int w = 340, int h = 150) {
    XSync(display_, False);
    XImage* img = XGetImage(display_, parent_, 0, 0, w, h, AllPlanes, ZPixmap);
    Shot s;
    s.width = w;
    s.height = h;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) s.pixels.push_back(XGetPixel(img, x, y));
    XDestroyImage(img);
    return s;
  }
  // Screenshots until `ok` holds for one (bounded).
  Shot until(const std::function<bool(const Shot&)>& ok) {
    Shot s;
    // Generous: a loaded machine renders the software-GL frames slowly, and a passing wait
    // ends at the first frame that shows the state.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
      s = shot();
      if (ok(s)) break;
      std::this_thread::sleep_for(30ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return s;
  }
  void process_block(std::uint32_t frames) {
    std::vector<std::vector<float>> in(2, std::vector<float>(frames)), out = in;
    process(plugin_, in, out);
  }

  Display* display_ = nullptr;
  pid_t server_ = -1;
  Window parent_ = 0;
  std::filesystem::path dir_;
  std::optional<Module> module_;
  Host host_;
  const clap_plugin_t* plugin_ = nullptr;
};

TEST_F(EditorScreen, ShowsEachStatusInItsWordsAndColour) {
  const auto& f = module_->factory();
  plugin_ = f.create_plugin(&f, &host_.record, "com.tolvane.vantrelo.daw-plugin");
  ASSERT_TRUE(plugin_ && plugin_->init(plugin_));
  const auto* gui = extension<clap_plugin_gui_t>(plugin_, CLAP_EXT_GUI);
  const char* api = nullptr;
  bool floating = true;
  ASSERT_TRUE(gui->get_preferred_api(plugin_, &api, &floating));
  EXPECT_STREQ(api, "x11");
  EXPECT_FALSE(floating);
  ASSERT_TRUE(gui->create(plugin_, "x11", false));
  std::uint32_t w = 0, h = 0;
  ASSERT_TRUE(gui->get_size(plugin_, &w, &h));
  EXPECT_EQ(w, 340u);
  EXPECT_EQ(h, 150u);
  clap_window_t window{};
  window.api = "x11";
  window.x11 = parent_;
  ASSERT_TRUE(gui->set_parent(plugin_, &window));
  ASSERT_TRUE(gui->show(plugin_));
  EXPECT_FALSE(gui->set_scale(plugin_, 2.0));  // refused while open
  EXPECT_FALSE(gui->set_size(plugin_, 400, 200));
  EXPECT_TRUE(gui->set_size(plugin_, 340, 150));

  // The title in the default (white) text colour sits above the status line.
  const auto white_below = [](const Shot& s, const Shot::Area& line) { return s.find(kWhite, line.bottom + 2).count; };

  // 0: never activated. Amber, and the hint below it.
  const Shot s0 = until([](const Shot& s) { return s.find(kAmber).count > 30; });
  s0.keep("status0");
  const auto line0 = s0.find(kAmber);
  ASSERT_GT(line0.count, 30);
  EXPECT_GT(s0.find(kWhite, 0, line0.top).count, 20);  // "Vantrelo"
  EXPECT_GT(white_below(s0, line0), 100);              // the hint
  EXPECT_EQ(s0.find(kGreen).count + s0.find(kRed).count, 0);

  // 2: another plug-in instance holds the end (a holder of the test's own keeps it alive).
  auto holder = daw_link::open(dir_ / "Vantrelo" / "daw-link");
  ASSERT_TRUE(holder);
  // The other instance's token is the test's own: this process holds two copies of the link
  // code (the test's and the module's), each drawing its tokens from the process id and the
  // millisecond of its first open, so the holder's own token can equal the plug-in's.
  constexpr std::uint64_t kOther = 0x07e4'0000'0000'0002;
  // The holder writes itself in as the owner each time instead of asking: if this thread
  // stalls past the heartbeat's life on a loaded machine, the plug-in rightly claims the end,
  // and a polite holder would then never get it back.
  const auto hold = [&] {
    const std::uint64_t now = process::unix_time_ms();
    daw_link::field(holder->block().plugin_heartbeat).store(now);  // fresh before it is ours again
    daw_link::field(holder->block().plugin_owner).store(kOther);
    daw_link::keep_alive(holder->block(), daw_link::End::Plugin, kOther, now, 44100);
  };
  hold();  // held before the plug-in's link thread first looks
  std::jthread keep([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      hold();
      std::this_thread::sleep_for(20ms);
    }
  });
  ASSERT_TRUE(plugin_->activate(plugin_, 48000, 32, 1024));
  std::this_thread::sleep_for(250ms);  // a few link ticks
  const Shot s2 = until([&](const Shot& s) { return s.find(kAmber).count > 30 && !(s == s0); });
  s2.keep("status2");
  const auto line2 = s2.find(kAmber);
  ASSERT_FALSE(s2 == s0) << "status 2 looks like status 0";
  // "另一個外掛正在用": eight Chinese characters from the system font, each about 13 units
  // wide at this size; without it the built-in font would draw eight narrow fallback marks
  // (under 80 units in all).
  EXPECT_GE(line2.width(), 8 * 11);
  EXPECT_GT(white_below(s2, line2), 100);
  keep.request_stop();
  keep.join();
  daw_link::release(holder->block(), kOther);

  // 1: connected to a live application; with 1024-frame blocks the warning shows in amber.
  app_end::AppEnd app(std::move(*daw_link::open(dir_ / "Vantrelo" / "daw-link")));
  app.run();
  const Shot s1 = until([](const Shot& s) { return s.find(kGreen).count > 30; });
  s1.keep("status1");
  const auto line1 = s1.find(kGreen);
  ASSERT_GT(line1.count, 30);
  EXPECT_EQ(s1.find(kAmber).count, 0);
  EXPECT_LT(white_below(s1, line1), 5);  // no hint
  process_block(1024);
  const Shot s1w = until([](const Shot& s) { return s.find(kAmber).count > 30; });
  s1w.keep("status1-warning");
  const auto warning = s1w.find(kAmber);
  EXPECT_GT(warning.count, 30);
  EXPECT_GT(warning.top, s1w.find(kGreen).bottom);
  plugin_->deactivate(plugin_);
  app.stop();

  // 3: the shared file cannot be opened. Red, no hint; the block line (256 frames) dimmed.
  std::filesystem::remove(dir_ / "Vantrelo" / "daw-link");
  std::filesystem::create_directories(dir_ / "Vantrelo" / "daw-link");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(plugin_->activate(plugin_, 48000, 32, 1024));
  process_block(256);
  const Shot s3 = until([](const Shot& s) { return s.find(kRed).count > 30 && s.find(kDimmed).count > 10; });
  ::testing::internal::GetCapturedStderr();
  s3.keep("status3");
  const auto line3 = s3.find(kRed);
  ASSERT_GT(line3.count, 30);
  EXPECT_EQ(s3.find(kAmber).count + s3.find(kGreen).count, 0);
  EXPECT_LT(white_below(s3, line3), 5);
  EXPECT_GT(s3.find(kDimmed, line3.bottom + 1).count, 10);
  plugin_->deactivate(plugin_);
  std::filesystem::remove(dir_ / "Vantrelo" / "daw-link");

  gui->destroy(plugin_);
  const Shot closed = shot();
  EXPECT_EQ(closed.find(kRed).count, 0);  // the window is gone with its content
}

}  // namespace
}  // namespace vt::clap_host
