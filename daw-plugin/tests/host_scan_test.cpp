// A host's scan of the folders where plug-ins are installed finds the module and its one
// plug-in: on Windows in the system's VST3 folder, where the plug-in installer puts
// Vantrelo.vst3; on Linux in a CLAP_PATH folder. The scan runs in a host process of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "clap_host.h"
#include "platform/folders.h"
#include "platform/path_text.h"
#include "testing/child_process.h"
#include "testing/env_var.h"
#include "testing/temp_dir.h"

namespace vt::clap_host {
namespace {

// The installed copy, removed with what was made for it.
struct Installed {
  std::filesystem::path file, made;  // `made`: the first folder that did not exist before
  ~Installed() {
    std::error_code ec;
    std::filesystem::remove_all(made.empty() ? file : made, ec);
  }
};

TEST(HostScan, FindsTheInstalledModuleAndItsPlugin) {
  const testing::TempDir dir("scan");
  Installed installed;
#if defined(_WIN32)
  // The system's own VST3 folder: a host process is given CommonProgramFiles anew by the
  // system (Wine's, at least), so no folder of the test's own can stand in for it. Writing
  // there needs an administrator on Windows proper; Wine's prefix is the user's.
  const auto common = folders::from_environment("CommonProgramFiles");
  ASSERT_TRUE(common);
  installed.file = *common / "VST3" / "Vantrelo.vst3";
  if (std::filesystem::exists(installed.file)) GTEST_SKIP() << "a Vantrelo.vst3 is installed here already";
  if (!std::filesystem::exists(*common / "VST3")) installed.made = *common / "VST3";
  std::error_code ec;
  std::filesystem::create_directories(installed.file.parent_path(), ec);
  if (ec) GTEST_SKIP() << "the VST3 folder cannot be written here: " << ec.message();
#else
  installed.file = dir.path / "clap" / "Vantrelo.clap";
  const testing::EnvVar path("CLAP_PATH", path_text::to_text(dir.path / "clap").c_str());
  const testing::EnvVar home("HOME", path_text::to_text(dir.path).c_str());
  std::filesystem::create_directories(installed.file.parent_path());
#endif
  std::filesystem::copy_file(path_text::to_path(module_path()), installed.file);
  const std::string name = path_text::to_text(installed.file);

  auto scan = child_process::Child::start({VT_CLAP_HOST, "--scan"});
  ASSERT_TRUE(scan.ok()) << scan.error();
  std::vector<std::string> found{scan.ready_line()};
  while (auto line = scan.read_line(std::chrono::seconds(10))) found.push_back(*line);
  std::vector<std::string> ours;
  for (const auto& l : found)
    if (l.starts_with(name + "\t")) ours.push_back(l);
  EXPECT_EQ(ours, std::vector<std::string>{name + "\tcom.tolvane.vantrelo.daw-plugin"})
      << found.size() << " lines";
  EXPECT_EQ(scan.stop(), 0);
}

}  // namespace
}  // namespace vt::clap_host
