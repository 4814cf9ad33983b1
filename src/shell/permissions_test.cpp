/*
 * Pins down which commands a page may send. The first test walks the published list of granted
 * commands, counts them by group and passes each through check, so that list and verdict cannot
 * drift apart. The table then tries single commands with different senders, covering refusals the
 * list cannot show. Both take the shell's own command names from the bridge.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shell/bridge.h"

namespace vt::permissions {
namespace {

const Sender kMain{"main", true};

TEST(Permissions, GrantsExactlyTheCoreDefaultsClipboardWriteAndTheOpenDialog) {
  const auto allowed = allowed_commands();
  // The total equals the sum of the group counts expected below: 8+4+5+22+8+1+12+4+28+1+1 = 94. A
  // newly granted command has to change both places.
  EXPECT_EQ(allowed.size(), 94u);
  std::map<std::string, int> per_group;
  for (std::string_view name : allowed) {
    ASSERT_TRUE(name.starts_with("plugin:")) << name;
    const auto bar = name.find('|');
    ASSERT_NE(bar, std::string_view::npos) << name;
    // The prefix "plugin:" is 7 characters long, so the group starts at index 7. In
    // "plugin:dialog|open" the bar is at 13, and 13 - 7 = 6 characters give "dialog". The two
    // assertions above guarantee the shape this relies on.
    ++per_group[std::string(name.substr(7, bar - 7))];
    EXPECT_TRUE(check(name, kMain, bridge::own_commands()).allowed) << name;
  }
  const std::map<std::string, int> expected{{"app", 8},  {"event", 4}, {"image", 5},   {"menu", 22},
                                            {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4},
                                            {"window", 28}, {"clipboard-manager", 1}, {"dialog", 1}};
  // Counts alone would not notice one command swapped for another in the same group; the named
  // rows of the table below catch that for the commands they list.
  EXPECT_EQ(per_group, expected);
}

struct Case {
  const char* name;
  std::string_view command;
  Sender sender;
  bool allowed;
};

class PermissionCase : public ::testing::TestWithParam<Case> {};

TEST_P(PermissionCase, Decides) {
  const Case& c = GetParam();
  const Verdict v = check(c.command, c.sender, bridge::own_commands());
  EXPECT_EQ(v.allowed, c.allowed) << c.command;
  if (!c.allowed) {
    // The page shows this text, so a refusal must name the command it concerns. For an allowed
    // command the text is not examined.
    EXPECT_NE(v.refusal.find(std::string(c.command)), std::string::npos) << v.refusal;
  }
}

// Grants depend on the window and on local content, so the same clipboard command is refused to
// "second" and to a remote page, while app_info, an own command, passes from "second". Names match
// whole and by case: "vt_commands" is one letter too long and "plugin:Dialog|open" differs in one
// capital.
INSTANTIATE_TEST_SUITE_P(
    Table, PermissionCase,
    ::testing::Values(Case{"clipboard_write", "plugin:clipboard-manager|write_text", kMain, true},
                      Case{"dialog_open", "plugin:dialog|open", kMain, true},
                      Case{"event_listen", "plugin:event|listen", kMain, true},
                      Case{"dialog_message", "plugin:dialog|message", kMain, false},
                      Case{"dialog_save", "plugin:dialog|save", kMain, false},
                      Case{"clipboard_read", "plugin:clipboard-manager|read_text", kMain, false},
                      Case{"opener_open_url", "plugin:opener|open_url", kMain, false},
                      Case{"opener_reveal", "plugin:opener|reveal_item_in_dir", kMain, false},
                      Case{"updater_check", "plugin:updater|check", kMain, false},
                      Case{"updater_install", "plugin:updater|install", kMain, false},
                      Case{"window_close", "plugin:window|close", kMain, false},
                      Case{"window_show", "plugin:window|show", kMain, false},
                      Case{"webview_create", "plugin:webview|create_webview", kMain, false},
                      Case{"app_exit", "plugin:app|exit", kMain, false},
                      Case{"default_icon", "plugin:app|default_window_icon", kMain, false},
                      Case{"other_window", "plugin:clipboard-manager|write_text", Sender{"second", true}, false},
                      Case{"remote_page", "plugin:clipboard-manager|write_text", Sender{"main", false}, false},
                      Case{"remote_page_query", "plugin:window|is_visible", Sender{"main", false}, false},
                      Case{"own_command", "vt_command", kMain, true},
                      Case{"own_update_check", "app_update_check", kMain, true},
                      Case{"own_from_other_window", "app_info", Sender{"second", true}, true},
                      Case{"unknown_own_name", "vt_commands", kMain, false},
                      Case{"prefix_only", "plugin:", kMain, false},
                      Case{"case_differs", "plugin:Dialog|open", kMain, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vt::permissions
