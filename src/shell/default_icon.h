#pragma once
// The window's default icon on Windows: the executable's own icon resource 32512 (the icon
// group of the application's icon file) at the system's standard icon size, as the RGBA
// image of shell/icon.h (default_icon_win.cpp). Linux has none: its window takes the PNG.
//
// Threads: any.
#include <expected>
#include <optional>
#include <string>

#include "shell/icon.h"

namespace vt::default_icon {

inline constexpr int kResource = 32512;

// Icon `id` of the executable at the system's standard size (32 where it reports none);
// fails, with the reason, as the platform's read or icon::from_bitmaps does.
[[nodiscard]] std::expected<icon::Image, std::string> load(int id = kResource);

// The window's icon: load() with its error discarded (the window then has no icon of its own;
// nothing is shown or logged).
[[nodiscard]] std::optional<icon::Image> window_icon();

}  // namespace vt::default_icon
