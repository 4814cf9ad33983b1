// The elevated launch, with this test program as the program run: started with
// VT_ELEVATE_REPORT set, it writes the arguments it was given (one a line) to that file before
// any test runs and exits with VT_ELEVATE_EXIT. Wine shows no consent dialog (it has no
// administrator to become), so what the dialog does is for Windows proper to show; so is a
// program that cannot start, for which the system first shows an error box of its own that
// waits for a click (the outcomes' texts are tested with the launch played by the test).
#include "platform/elevate.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/path_text.h"
#include "testing/env_var.h"
#include "testing/self_program.h"
#include "testing/temp_dir.h"

namespace vt::elevate {
namespace {

const bool child_ran = testing::stand_in("VT_ELEVATE_REPORT", "VT_ELEVATE_EXIT");

TEST(Elevate, RunsTheProgramWithItsParametersAndReadsItsExitCode) {
  const testing::TempDir dir("elevate");
  const auto report = dir.path / "args";
  const testing::EnvVar to("VT_ELEVATE_REPORT", path_text::to_text(report).c_str());
  struct Case {
    const char* exit;
    std::uint32_t code;
  } cases[] = {{"0", 0}, {"3", 3}, {"1223", 1223}};  // an exit code is never taken for a refusal
  for (const auto& c : cases) {
    const testing::EnvVar exit("VT_ELEVATE_EXIT", c.exit);
    std::filesystem::remove(report);
    const auto r = run(path_text::to_text(testing::self_program()), "-Command \"a 'b' c\" \u97f3\u6a02 \\\\server\\share");
    ASSERT_TRUE(r) << c.exit;
    EXPECT_EQ(*r, c.code);
    EXPECT_EQ(testing::report_lines(report), (std::vector<std::string>{"-Command", "a 'b' c", "\u97f3\u6a02", "\\\\server\\share"}))
        << c.exit;
  }
}

}  // namespace
}  // namespace vt::elevate
