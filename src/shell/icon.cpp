/*
 * Turns an icon's raw bitmaps into an RGBA image without any system call. from_bitmaps checks the
 * input, copies the colour rows, settles the alpha and swaps blue with red last. Rows keep their
 * order.
 */
#include "shell/icon.h"

#include <algorithm>
#include <ranges>
#include <utility>

namespace vt::icon {

namespace {
constexpr int kFallbackSize = 32;
constexpr std::size_t kPixelBytes = 4;
}  // namespace

int standard_size(int metric) { return metric <= 0 ? kFallbackSize : metric; }

std::expected<Image, std::string> from_bitmaps(int width, int height, std::optional<std::span<const std::uint8_t>> colour,
                                               std::span<const std::uint8_t> mask) {
  if (!colour) return std::unexpected("monochrome icons are not supported");
  if (width <= 0 || height <= 0) return std::unexpected("the icon has no size");
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // Guards the copy below: 2 x 2 pixels need 16 bytes, so 8 are refused, while surplus bytes are
  // ignored.
  if (colour->size() < count * kPixelBytes) return std::unexpected("the icon's colour bitmap has too few lines");
  Image image{width, height, std::vector<std::uint8_t>(colour->begin(), colour->begin() + count * kPixelBytes)};
  auto& px = image.rgba;
  // One nonzero alpha byte is enough to keep the colour bitmap's alpha and ignore the mask.
  const bool no_alpha = std::ranges::all_of(std::views::iota(std::size_t{0}, count),
                                            [&](std::size_t i) { return px[i * kPixelBytes + 3] == 0; });
  if (no_alpha) {
    // The transparency is in the mask: 0 there is an opaque pixel.
    const std::size_t n = std::min(count, mask.size() / kPixelBytes);
    // Pixels past the end of a short mask keep alpha 0.
    for (std::size_t i = 0; i < n; ++i) px[i * kPixelBytes + 3] = mask[i * kPixelBytes] == 0 ? 255 : 0;
  }
  for (std::size_t i = 0; i < count; ++i) std::swap(px[i * kPixelBytes], px[i * kPixelBytes + 2]);
  return image;
}

}  // namespace vt::icon
