/*
 * Decides whether a command sent by the page may run, and supplies the refusal text when it may
 * not. check splits commands by prefix: a name without "plugin:" is looked up in the list its
 * caller passes in, while a name with it must come from the granted window, from local content,
 * and stand in the constant table. Nothing here changes after compilation, so calls need no order
 * and share no mutable state.
 */
#include "shell/permissions.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace vt::permissions {

namespace {

// The core default set (nine groups, queries only for windows and webviews) and the two
// facility grants the page uses: writing clipboard text and the open dialog.
constexpr std::array kAllowed = std::to_array<std::string_view>({
    "plugin:app|bundle_type",
    "plugin:app|framework_version",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:clipboard-manager|write_text",
    "plugin:dialog|open",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|theme",
    "plugin:window|title",
});
// A binary search over an unsorted table could miss entries that are there, so a new grant placed
// out of byte order stops the build. For example, "plugin:image|size" has to stand before
// "plugin:menu|append".
static_assert(std::ranges::is_sorted(kAllowed), "the grants are looked up by binary search");

constexpr std::string_view kGrantedWindow = "main";
constexpr std::string_view kFacilityPrefix = "plugin:";

// The name is passed as a format argument, so braces inside it are printed as they are. Every
// refusal has this same text, whichever condition failed.
Verdict refused(std::string_view command) { return {false, fmt::format("命令 {} 不允許這個頁面使用", command)}; }

}  // namespace

// The span views an array with static storage, so it stays valid for the life of the process.
std::span<const std::string_view> allowed_commands() { return kAllowed; }

Verdict check(std::string_view command, const Sender& sender, std::span<const std::string_view> own) {
  if (!command.starts_with(kFacilityPrefix)) {
    // A linear search, so the caller's list may be in any order; with an empty list every
    // unprefixed command is refused. The sender plays no part in this branch.
    if (std::ranges::find(own, command) != own.end()) return {true, {}};
    return refused(command);
  }
  // Both conditions must hold before the table is consulted, so even a listed command is refused
  // from another window.
  if (sender.window_label != kGrantedWindow || !sender.local_content) return refused(command);
  // The whole name must match: "plugin:window|title" is found, "plugin:window|set_title" is not.
  if (!std::ranges::binary_search(kAllowed, command)) return refused(command);
  return {true, {}};
}

}  // namespace vt::permissions
