/*
 * Checks the conversion on bitmaps of two to four pixels, small enough to follow each expected
 * byte by hand, and the header of the embedded PNG.
 */
#include "shell/icon.h"

#include <gtest/gtest.h>

#include <array>

namespace vt::icon {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Icon, AMissingMetricGivesThirtyTwo) {
  EXPECT_EQ(standard_size(0), 32);
  EXPECT_EQ(standard_size(-5), 32);
  EXPECT_EQ(standard_size(48), 48);
}

// The second pixel's alpha 0 survives because the first has 200, so the empty mask is never
// consulted.
TEST(Icon, ColourWithAlphaIsSwappedToRgba) {
  const Bytes bgra = {1, 2, 3, 200, 10, 20, 30, 0};
  const auto image = from_bitmaps(2, 1, bgra, {});
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rgba, (Bytes{3, 2, 1, 200, 30, 20, 10, 0}));
}

TEST(Icon, WithoutAlphaTheMaskGivesTheTransparency) {
  const Bytes bgra = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
  // Only the first byte of each four decides: 0 gives alpha 255, while 255 and 1 both give 0.
  const Bytes mask = {0, 0, 0, 0, 255, 255, 255, 0, 1, 0, 0, 0};
  const auto image = from_bitmaps(3, 1, bgra, mask);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rgba, (Bytes{3, 2, 1, 255, 6, 5, 4, 0, 9, 8, 7, 0}));
}

TEST(Icon, AShortMaskSetsOnlyThePixelsItCovers) {
  const Bytes bgra = {1, 2, 3, 0, 4, 5, 6, 0};
  const Bytes mask = {0, 0, 0, 0};
  const auto image = from_bitmaps(2, 1, bgra, mask);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rgba, (Bytes{3, 2, 1, 255, 6, 5, 4, 0}));
}

TEST(Icon, MonochromeAndShortBitmapsAreRefused) {
  EXPECT_EQ(from_bitmaps(2, 2, std::nullopt, {}).error(), "monochrome icons are not supported");
  // Two pixels, 8 bytes, where 2 x 2 needs 16.
  const Bytes one_line = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(from_bitmaps(2, 2, one_line, {}));
}

TEST(Icon, TheEmbeddedWindowIconIsA256PixelPng) {
  const auto png = window_icon_png();
  ASSERT_GT(png.size(), 24u);
  constexpr std::array<unsigned char, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(kSignature.begin(), kSignature.end(), png.begin()));
  // A PNG stores its width at byte 16 and its height at byte 20, both big-endian; the size check
  // above covers these reads.
  const auto be32 = [&](std::size_t at) { return png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]; };
  EXPECT_EQ(be32(16), 256);
  EXPECT_EQ(be32(20), 256);
}

}  // namespace
}  // namespace vt::icon
