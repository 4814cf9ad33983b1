/*
 * Reads one icon at the system's large-icon size and leaves every pixel rule to
 * icon::from_bitmaps, passing errors through.
 */
#include "shell/default_icon.h"

#include "platform/window/app_icon.h"

namespace vt::default_icon {

std::expected<icon::Image, std::string> load(int id) {
  const app_icon::Metrics metrics = app_icon::large_icon_metrics();
  const int width = icon::standard_size(metrics.width), height = icon::standard_size(metrics.height);
  auto bitmaps = app_icon::read(id, width, height);
  if (!bitmaps) return std::unexpected(bitmaps.error());
  // Stays empty for an icon without a colour bitmap, which from_bitmaps refuses; the span only
  // borrows from bitmaps.
  std::optional<std::span<const std::uint8_t>> colour;
  if (bitmaps->colour) colour = *bitmaps->colour;
  return icon::from_bitmaps(bitmaps->width, bitmaps->height, colour, bitmaps->mask);
}

std::optional<icon::Image> window_icon() {
  auto image = load();
  if (!image) return std::nullopt;
  return std::move(*image);
}

}  // namespace vt::default_icon
