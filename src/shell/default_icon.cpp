#include "shell/default_icon.h"

namespace vt::default_icon {

// A Linux window takes its icon from the PNG the build embeds (icon::window_icon_png).
std::expected<icon::Image, std::string> load(int) {
  return std::unexpected(std::string("the executable carries no icon resources here"));
}

std::optional<icon::Image> window_icon() { return std::nullopt; }

}  // namespace vt::default_icon
