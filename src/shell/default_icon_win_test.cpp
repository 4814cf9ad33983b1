// The window icon from this test program's own resources, as the application's executable
// carries its own (test_icons.py writes them: the application's icon file as 32512, a
// monochrome icon as 101 and one without alpha as 102).
#include "shell/default_icon.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "platform/window/app_icon.h"

namespace vt::default_icon {
namespace {

struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba&) const = default;
};
Rgba at(const icon::Image& image, int x, int y) {
  const std::size_t i = 4 * (static_cast<std::size_t>(y) * image.width + x);
  return {image.rgba[i], image.rgba[i + 1], image.rgba[i + 2], image.rgba[i + 3]};
}

TEST(DefaultIcon, TheProgramsOwnIconAtTheStandardSize) {
  const auto image = window_icon();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, icon::standard_size(::GetSystemMetrics(SM_CXICON)));
  EXPECT_EQ(image->height, icon::standard_size(::GetSystemMetrics(SM_CYICON)));
  EXPECT_EQ(image->rgba.size(), 4u * image->width * image->height);
}

TEST(DefaultIcon, ThePixelsAreTheIconsInRgbaOrder) {
  // The 32-pixel image of the group, drawn two device pixels to a logical one (make_icon.py).
  auto bitmaps = app_icon::read(kResource, 32, 32);
  ASSERT_TRUE(bitmaps) << bitmaps.error();
  ASSERT_TRUE(bitmaps->colour);
  EXPECT_TRUE(bitmaps->mask.empty());  // its alpha decides; the mask is not read
  const auto image = icon::from_bitmaps(32, 32, *bitmaps->colour, bitmaps->mask);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(at(*image, 0, 0), (Rgba{0, 0, 0, 0}));          // the transparent border
  EXPECT_EQ(at(*image, 2, 2), (Rgba{58, 40, 28, 255}));     // the cabinet's edge
  EXPECT_EQ(at(*image, 24, 6), (Rgba{214, 72, 60, 255}));   // the light
  EXPECT_EQ(at(*image, 24, 12), (Rgba{46, 98, 170, 255}));  // the note
}

TEST(DefaultIcon, AMonochromeIconGivesNone) {
  auto bitmaps = app_icon::read(101, 32, 32);
  ASSERT_TRUE(bitmaps) << bitmaps.error();
  EXPECT_FALSE(bitmaps->colour);
  const auto image = load(101);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error(), "monochrome icons are not supported");
}

TEST(DefaultIcon, WithoutAlphaTheMaskGivesTheTransparency) {
  auto bitmaps = app_icon::read(102, 32, 32);
  ASSERT_TRUE(bitmaps) << bitmaps.error();
  ASSERT_TRUE(bitmaps->colour);
  EXPECT_EQ(bitmaps->mask.size(), 4u * 32 * 32);
  const auto image = icon::from_bitmaps(32, 32, *bitmaps->colour, bitmaps->mask);
  ASSERT_TRUE(image) << image.error();
  for (int y : {0, 15, 31}) {
    EXPECT_EQ(at(*image, 0, y), (Rgba{10, 200, 30, 255})) << y;   // mask 0: opaque
    EXPECT_EQ(at(*image, 15, y), (Rgba{10, 200, 30, 255})) << y;
    EXPECT_EQ(at(*image, 16, y).a, 0) << y;                       // mask 1: transparent
    EXPECT_EQ(at(*image, 31, y).a, 0) << y;
  }
}

TEST(DefaultIcon, AMissingIconGivesNone) {
  const auto image = load(999);
  ASSERT_FALSE(image);
  EXPECT_NE(image.error().find("the icon does not load"), std::string::npos) << image.error();
}

}  // namespace
}  // namespace vt::default_icon
