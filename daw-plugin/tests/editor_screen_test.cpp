// The editor opened inside a parent window of the test's own (screen.h: a virtual X server on
// Linux; under Wine the display run's): it must show each link status in its words and
// colour, the Chinese ones in the system's Chinese font; the screenshots are checked by
// pixels.
#include <gtest/gtest.h>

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
#include "platform/folders.h"
#include "platform/ipc/named_event.h"
#include "platform/process.h"
#include "screen.h"
#include "testing/env_var.h"
#include "testing/shared_memory_dir.h"

namespace vt::clap_host {
namespace {

using namespace std::chrono_literals;
using screen::Rgb;
using screen::Shot;

constexpr Rgb kAmber{230, 180, 80}, kGreen{90, 200, 120}, kRed{230, 100, 100}, kWhite{255, 255, 255},
    kDimmed{128, 128, 128};

#if defined(_WIN32)
// Windows has its Chinese font in the Windows folder; a machine without one (Wine's prefix)
// gets Debian's CJK font there, under the first name the editor looks for, for the test's
// length.
class WindowsFont {
 public:
  WindowsFont() {
    const auto windir = folders::from_environment("WINDIR");
    if (!windir) return;
    const std::filesystem::path target = *windir / "Fonts" / "msjh.ttc";
    std::error_code ec;
    if (std::filesystem::exists(target, ec)) return;
    std::filesystem::copy_file("Z:/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", target, ec);
    if (!ec) placed_ = target;
  }
  ~WindowsFont() {
    std::error_code ec;
    if (!placed_.empty()) std::filesystem::remove(placed_, ec);
  }

 private:
  std::filesystem::path placed_;
};
#else
// On Linux the editor takes the system's CJK fonts when WINDIR names no Windows folder.
struct WindowsFont {
  testing::EnvVar windir{"WINDIR", nullptr};
};
#endif

class EditorScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_.emplace();
    // A screen is part of the test's set-up (the setup script installs the virtual X server):
    // without one the editor would not be drawn at all, which must not pass as a skip.
    ASSERT_TRUE(screen_->ok()) << "no screen to draw the editor on: " << screen_->why();
    auto m = Module::load(module_path());
    ASSERT_TRUE(m) << m.error();
    module_.emplace(std::move(*m));
  }
  void TearDown() override {
    if (plugin_) plugin_->destroy(plugin_);
    module_.reset();
    if (auto l = daw_link::open(shared_.link_path())) named_event::remove(l->event_name());
    screen_.reset();
  }

  // Screenshots until `ok` holds for one (bounded).
  Shot until(const std::function<bool(const Shot&)>& ok) {
    Shot s;
    // Generous: a loaded machine renders the software-GL frames slowly, and a passing wait
    // ends at the first frame that shows the state.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
      s = screen_->shot();
      if (ok(s)) break;
      screen_->pause(30ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return s;
  }
  // Whether the editor's window comes to be shown (or hidden) within the bound.
  bool shown_becomes(bool shown) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (screen_->editor_shown() != shown) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      screen_->pause(10ms);
    }
    return true;
  }
  void process_block(std::uint32_t frames) {
    std::vector<std::vector<float>> in(2, std::vector<float>(frames)), out = in;
    process(plugin_, in, out);
  }

  testing::SharedMemoryDir shared_{"editor"};
  WindowsFont font_;
  std::optional<screen::Screen> screen_;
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
  const clap_window_t window = screen_->parent();
  EXPECT_STREQ(api, window.api);
  EXPECT_FALSE(floating);
  ASSERT_TRUE(gui->create(plugin_, window.api, false));
  std::uint32_t w = 0, h = 0;
  ASSERT_TRUE(gui->get_size(plugin_, &w, &h));
  EXPECT_EQ(w, 340u);
  EXPECT_EQ(h, 150u);
  ASSERT_TRUE(gui->set_parent(plugin_, &window));
  ASSERT_TRUE(gui->show(plugin_));
  EXPECT_EQ(screen_->editor_shown(), true);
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

  // The host hides the window and shows it again.
  ASSERT_TRUE(gui->hide(plugin_));
  EXPECT_TRUE(shown_becomes(false));
  if (screen_->reads_parent()) {
    EXPECT_EQ(until([](const Shot& s) { return s.find(kAmber).count == 0; }).find(kAmber).count, 0);
  }
  ASSERT_TRUE(gui->show(plugin_));
  EXPECT_TRUE(shown_becomes(true));
  EXPECT_GT(until([](const Shot& s) { return s.find(kAmber).count > 30; }).find(kAmber).count, 30);

  // 2: another plug-in instance holds the end (a holder of the test's own keeps it alive).
  auto opened = daw_link::open(shared_.link_path());
  ASSERT_TRUE(opened);
  std::optional<daw_link::DawLink> holder(std::move(*opened));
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
  screen_->pause(250ms);  // a few link ticks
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
  holder.reset();

  {
    // 1: connected to a live application; with 1024-frame blocks the warning shows in amber.
    app_end::AppEnd app(std::move(*daw_link::open(shared_.link_path())));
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
  }

  // 3: the shared file cannot be opened. Red, no hint; the block line (256 frames) dimmed.
  // (Every handle on the file is closed: Windows removes no file that is mapped.)
  ASSERT_TRUE(std::filesystem::remove(shared_.link_path()));
  std::filesystem::create_directories(shared_.link_path());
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
  std::filesystem::remove(shared_.link_path());

  gui->destroy(plugin_);
  EXPECT_EQ(screen_->editor_shown(), std::nullopt);  // the window is gone
  EXPECT_EQ(screen_->shot().find(kRed).count, 0);    // and its content with it
}

}  // namespace
}  // namespace vt::clap_host
