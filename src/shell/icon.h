#pragma once
// The application's window icon: the PNG the build embeds, and the pixel steps that turn the
// executable's icon resource into the window's RGBA image on Windows (the colour bitmap as
// blue-green-red-alpha rows, with the mask for icons that carry no alpha). Pure.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vt::icon {

// The window icon, 256 x 256 RGBA, as PNG bytes.
std::span<const unsigned char> window_icon_png();

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // rows top-down
};

// The icon size the window gets: the system's large-icon metric, or 32 when it reports none.
[[nodiscard]] int standard_size(int metric);

// The window's image from the icon's bitmaps. `colour` holds the colour bitmap's rows as
// read (4 bytes per pixel, blue-green-red-alpha), `mask` the mask bitmap's the same way. No
// colour bitmap: refused as monochrome; fewer rows than the height: an error.
[[nodiscard]] std::expected<Image, std::string> from_bitmaps(int width, int height,
                                                             std::optional<std::span<const std::uint8_t>> colour,
                                                             std::span<const std::uint8_t> mask);

}  // namespace vt::icon
