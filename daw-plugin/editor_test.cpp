#include "daw-plugin/editor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace vt::editor {
namespace {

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
  Editor e(s, std::make_shared<link_watch::LinkShared>());
  EXPECT_EQ(e.device_size(), (state::Size{340, 150}));
  EXPECT_TRUE(e.set_scale(1.5));
  EXPECT_EQ(e.device_size(), (state::Size{510, 225}));
  s->set_size({300, 101});
  EXPECT_EQ(e.device_size(), (state::Size{450, 152}));
}

TEST(EditorFonts, CandidatesTryTheWindowsFontsFirst) {
  const auto with = font_candidates("/win/");
  ASSERT_GE(with.size(), 4u);
  EXPECT_EQ(with[0], "/win/Fonts/msjh.ttc");
  EXPECT_EQ(with[1], "/win/Fonts/mingliu.ttc");
  EXPECT_EQ(with[2], "/win/Fonts/msyh.ttc");
  EXPECT_EQ(with[3], "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
  EXPECT_EQ(font_candidates("")[0], "Fonts/msjh.ttc");  // an empty value: relative to the current folder
  EXPECT_EQ(font_candidates(nullptr)[0], "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
}

TEST(EditorFonts, TheFirstReadableCandidateWins) {
  char tmpl[] = "/tmp/vt-fonts-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  std::ofstream(dir / "second.ttc") << "second";
  std::ofstream(dir / "third.ttc") << "third";
  std::filesystem::create_directory(dir / "locked.ttc");  // exists but cannot be read as a file
  const std::vector<std::filesystem::path> candidates = {dir / "missing.ttc", dir / "locked.ttc", dir / "second.ttc",
                                                         dir / "third.ttc"};
  const auto f = read_first_font(candidates);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->path, dir / "second.ttc");
  EXPECT_EQ(std::string(f->bytes.begin(), f->bytes.end()), "second");
  EXPECT_FALSE(read_first_font(std::span(candidates).first(2)));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vt::editor
