#pragma once
// An icon of this program's own resources as pixels: the system's standard icon size, and the
// icon's colour and mask bitmaps as the system hands them over, 32 bits a pixel (blue, green,
// red, alpha), rows top-down. What becomes of them is the shell's (shell/icon.h). Windows only
// (app_icon_win.cpp).
//
// Threads: any.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vt::app_icon {

// The system's large-icon width and height (0 or less when it reports none).
struct Metrics {
  int width = 0;
  int height = 0;
};
[[nodiscard]] Metrics large_icon_metrics();

struct Bitmaps {
  int width = 0;
  int height = 0;
  std::optional<std::vector<std::uint8_t>> colour;  // none: a monochrome icon, which has no colour bitmap
  std::vector<std::uint8_t> mask;                   // read only when every colour pixel's alpha is 0
};

// Icon `id` of this executable's resources, loaded at width x height (the system picks the
// closest image of the group and scales it). Fails, with the reason, when the program has no
// module handle, the icon does not load, or its bitmaps cannot be had or read (fewer lines
// than the height among them).
[[nodiscard]] std::expected<Bitmaps, std::string> read(int id, int width, int height);

}  // namespace vt::app_icon
