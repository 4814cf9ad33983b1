/*
 * Checks the parts of the editor that work without a window: the rounding of logical sizes, the
 * sizes an unopened Editor reports, and the choice of a font file. Rounding is tested on scaled
 * directly and then through Editor::device_size. The font tests first compare the built paths as
 * text, then read real files from a temporary folder.
 */
#include "daw-plugin/editor.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/path_text.h"
#include "testing/temp_dir.h"

namespace vt::editor_view {
namespace {

// 1 x 0.5 is exactly a half and goes up to 1; a negative product is held at 0, and one past 32
// bits at the largest value.
TEST(EditorSize, ScaledRoundsHalfAwayAndSaturates) {
  struct Case {
    std::uint32_t logical;
    double scale;
    std::uint32_t device;
  } cases[] = {{340, 1.0, 340}, {340, 1.5, 510}, {150, 1.5, 225}, {101, 1.5, 152},  // 151.5 -> 152
               {300, 1.5, 450}, {1, 0.5, 1},     {0, 2.0, 0},     {100, -1.0, 0},
               {0xFFFFFFFFu, 2.0, 0xFFFFFFFFu}};
  for (const auto& c : cases) EXPECT_EQ(scaled(c.logical, c.scale), c.device) << c.logical << " x " << c.scale;
}

TEST(EditorSize, ScaleIsTakenOnlyWhileClosed) {
  auto s = std::make_shared<state::EditorState>();
  editor::Editor e(s, std::make_shared<link_watch::LinkShared>());
  EXPECT_EQ(e.device_size(), (state::Size{340, 150}));
  EXPECT_TRUE(e.set_scale(1.5));
  EXPECT_EQ(e.device_size(), (state::Size{510, 225}));
  // The scale was set before this size, so device_size has to follow the current state: 300 x 1.5
  // = 450, and 101 x 1.5 = 151.5 gives 152.
  s->set_size({300, 101});
  EXPECT_EQ(e.device_size(), (state::Size{450, 152}));
  EXPECT_FALSE(e.show());  // no window to show or hide
  EXPECT_FALSE(e.hide());
}

TEST(EditorFonts, TheThreeWindowsFontsInTheirOrder) {
  // Expected texts use the running system's separator, so the cases do not depend on the platform.
  // The folder ending in / shows that a slash is accepted as an ending too.
  const std::string sep(1, static_cast<char>(std::filesystem::path::preferred_separator));
  const struct {
    std::string folder, fonts;  // the Windows folder; the fonts folder it gives
  } cases[] = {
      {"C:" + sep + "Windows", "C:" + sep + "Windows" + sep + "Fonts"},
      {"C:" + sep + "Windows" + sep, "C:" + sep + "Windows" + sep + "Fonts"},  // one separator only
      {"D:/win/", "D:/win/Fonts"},
      {"", "Fonts"},  // an empty value: relative to the current folder
      {"C:" + sep + "使用者", "C:" + sep + "使用者" + sep + "Fonts"},
  };
  for (const auto& c : cases) {
    const auto paths = windows_fonts(c.folder);
    ASSERT_EQ(paths.size(), 3u) << c.folder;
    EXPECT_EQ(path_text::to_text(paths[0]), c.fonts + sep + "msjh.ttc") << c.folder;
    EXPECT_EQ(path_text::to_text(paths[1]), c.fonts + sep + "mingliu.ttc") << c.folder;
    EXPECT_EQ(path_text::to_text(paths[2]), c.fonts + sep + "msyh.ttc") << c.folder;
  }
  EXPECT_EQ(kDefaultWindowsFolder, "C:\\Windows");
}

TEST(EditorFonts, TheFirstReadableCandidateWins) {
  const testing::TempDir temp("fonts");
  const std::filesystem::path& dir = temp.path;
  std::ofstream(dir / "second.ttc") << "second";
  std::ofstream(dir / "third.ttc") << "third";
  std::filesystem::create_directory(dir / "locked.ttc");  // exists but cannot be read as a file
  const std::vector<std::filesystem::path> candidates = {dir / "missing.ttc", dir / "locked.ttc", dir / "second.ttc",
                                                         dir / "third.ttc"};
  const auto f = read_first_font(candidates);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path, dir / "second.ttc");
  EXPECT_EQ(std::string(f->bytes.begin(), f->bytes.end()), "second");
  // The missing file and the folder leave nothing to fall back on, so the result is empty.
  EXPECT_FALSE(read_first_font(std::span(candidates).first(2)));
  EXPECT_EQ(std::string(read_first_font(std::span(candidates).last(1))->bytes.size(), 'x'), "xxxxx");  // only the third
}

}  // namespace
}  // namespace vt::editor_view
