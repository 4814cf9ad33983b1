// The elevated copy's road on Windows, with this test program standing in for PowerShell:
// started with VT_POWERSHELL_REPORT set, it writes the arguments it was given (one a line) to
// that file before any test runs and exits with VT_POWERSHELL_EXIT. Wine has neither the
// consent dialog nor a PowerShell that runs scripts (its powershell.exe does nothing): both
// are for Windows proper to show.
#include "shell/tools/daw_plugin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/path_text.h"
#include "testing/env_var.h"
#include "testing/self_program.h"
#include "testing/temp_dir.h"

namespace vt::daw_plugin {
namespace {

const bool child_ran = testing::stand_in("VT_POWERSHELL_REPORT", "VT_POWERSHELL_EXIT");

TEST(DawPluginElevatedWindows, PowerShellGetsTheScriptWholeAndItsExitCodeDecides) {
  const testing::TempDir dir("powershell");
  const auto report = dir.path / "args";
  const testing::EnvVar to("VT_POWERSHELL_REPORT", path_text::to_text(report).c_str());
  const std::string common = "C:\\Users\\O'Brien\\Common Files";
  const RunElevated as_self = [](std::string_view program, std::string_view parameters) {
    EXPECT_EQ(program, "powershell.exe");
    return elevate::run(path_text::to_text(testing::self_program()), parameters);
  };
  const struct {
    const char* exit;
    std::expected<std::string, std::string> answer;
  } cases[] = {{"0", common + "\\VST3"}, {"5", std::unexpected("複製外掛到 " + common + "\\VST3 失敗(exit 5)")}};
  for (const auto& c : cases) {
    const testing::EnvVar exit("VT_POWERSHELL_EXIT", c.exit);
    EXPECT_EQ(install_elevated("C:\\Program Files\\Vantrelo\\DAW Plugin", common, as_self), c.answer) << c.exit;
    const auto args = testing::report_lines(report);
    const std::string folder = common + "\\VST3";
    const std::string script =
        install_script(folder, folder + "\\Vantrelo.vst3", "C:\\Program Files\\Vantrelo\\DAW Plugin\\Vantrelo.vst3");
    EXPECT_EQ(args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                              "-WindowStyle", "Hidden", "-Command", script}))
        << c.exit;
  }
}

}  // namespace
}  // namespace vt::daw_plugin
