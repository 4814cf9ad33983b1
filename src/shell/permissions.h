#pragma once
// The page's permission check: which commands a page may send to the shell.
//
// The shell's own commands (vt_command, app_quit, ...) pass without a grant. Commands of the
// shell's facilities, named "plugin:" + group + "|" + command, pass only when the one
// capability grants them: to the window "main", for the embedded page (local content). The
// set is fixed at build time. Pure; safe on any thread.
#include <span>
#include <string>
#include <string_view>

namespace vt::permissions {

// Where a command came from.
struct Sender {
  std::string_view window_label;  // "main" for the application's window
  bool local_content = false;     // the page was served from the embedded assets
};

// The verdict on one command; `refusal` is the error text for the page when refused.
struct Verdict {
  bool allowed = false;
  std::string refusal;
};

// The full names of the granted facility commands, in ascending byte order.
std::span<const std::string_view> allowed_commands();

// Decides on one command. `own` lists the names of the shell's own commands.
[[nodiscard]] Verdict check(std::string_view command, const Sender& sender, std::span<const std::string_view> own);

}  // namespace vt::permissions
