// The installer run on Windows, with this test program standing in for msiexec: started with
// VT_MSIEXEC_REPORT set, it writes its arguments (one a line) and then the bytes of the
// package it was handed to that file before any test runs, and exits.
#include "platform/update_install.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/path_text.h"
#include "testing/env_var.h"
#include "testing/eventually.h"
#include "testing/self_program.h"
#include "testing/temp_dir.h"

namespace vt::update_install {
namespace {

using namespace std::chrono_literals;

std::string contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const bool child_ran = [] {
  const char* report = std::getenv("VT_MSIEXEC_REPORT");
  if (!report) return false;
  const auto args = testing::own_arguments();
  std::string text;
  std::filesystem::path package;
  for (std::size_t i = 0; i < args.size(); ++i) {
    text += args[i] + "\n";
    if (i > 0 && args[i - 1] == "/i") package = path_text::to_path(args[i]);
  }
  text += contents(package);
  const auto done = path_text::to_path(report);
  std::ofstream(done.string() + ".new", std::ios::binary) << text;
  std::filesystem::rename(done.string() + ".new", done);
  std::_Exit(0);
}();

// The stand-in's report once it reads. Under Wine a file just renamed into place can fail to
// open for a moment, so the wait is for a report that reads, not for its name.
std::string report_of(const std::filesystem::path& report) {
  std::string seen;
  (void)testing::eventually([&] { return !(seen = contents(report)).empty(); });
  return seen;
}

const std::string kMagic("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);

// Each test gets a temporary folder of its own (TMP and TEMP, which the installer and its
// stand-in inherit): an install sweeps away every install folder it finds there, and the
// shards of this program run side by side, so a shared folder would lose one test's package
// to another's sweep before its stand-in read it.
struct OwnTemporary {
  testing::TempDir dir{"msiexec"};
  testing::EnvVar tmp{"TMP", path_text::to_text(dir.path).c_str()};
  testing::EnvVar temp{"TEMP", path_text::to_text(dir.path).c_str()};
  std::filesystem::path report = dir.path / "report";
  testing::EnvVar to{"VT_MSIEXEC_REPORT", path_text::to_text(report).c_str()};
};

TEST(UpdateInstallWindows, TheInstallerGetsThePackageInPassiveMode) {
  const OwnTemporary own;
  const auto& report = own.report;
  const std::string package = kMagic + std::string("\0the rest\xff", 10);
  ASSERT_TRUE(run_installer(testing::self_program(), package));
  // It answered once the installer started, without waiting for it.
  const std::string seen = report_of(report);
  ASSERT_FALSE(seen.empty()) << "the stand-in installer never ran";
  const auto first = seen.find('\n'), second = seen.find('\n', first + 1), third = seen.find('\n', second + 1),
             fourth = seen.find('\n', third + 1);
  ASSERT_NE(fourth, std::string::npos) << seen;
  EXPECT_EQ(seen.substr(0, first), "/i");
  const std::string file = seen.substr(first + 1, second - first - 1);
  EXPECT_TRUE(file.ends_with("\\Vantrelo.msi")) << file;
  EXPECT_EQ(seen.substr(second + 1, third - second - 1), "/passive");
  EXPECT_EQ(seen.substr(third + 1, fourth - third - 1), "/norestart");
  EXPECT_EQ(seen.substr(fourth + 1), package);  // written whole, before the installer started
}

// The folder an install left is removed once its installer is done with it: by the next
// start's sweep (or the next install); one whose package an installer still holds open stays
// until then, and folders of other names are never touched.
TEST(UpdateInstallWindows, TheFoldersOfEarlierInstallsAreRemovedOnceTheirInstallersAreDone) {
  const OwnTemporary own;
  const auto& report = own.report;
  ASSERT_TRUE(run_installer(testing::self_program(), kMagic + "first"));
  const std::string seen = report_of(report);
  ASSERT_FALSE(seen.empty()) << "the stand-in installer never ran";
  const auto from = seen.find('\n') + 1;
  const std::filesystem::path first = path_text::to_path(seen.substr(from, seen.find('\n', from) - from)).parent_path();
  ASSERT_TRUE(std::filesystem::exists(first)) << path_text::to_text(first);

  const auto temporary = first.parent_path();
  const auto busy = temporary / "vantrelo-update-busytest";
  const auto other = temporary / "vantrelo-other-keep";
  std::filesystem::create_directories(busy);
  std::filesystem::create_directories(other);
  std::ofstream(busy / "Vantrelo.msi") << "held";
  std::ofstream(other / "x") << "kept";
  // As an installer reads it: open, without letting others delete it.
  HANDLE held = ::CreateFileW((busy / "Vantrelo.msi").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  remove_leftovers();
  EXPECT_FALSE(std::filesystem::exists(first));  // its installer has ended
  EXPECT_TRUE(std::filesystem::exists(busy / "Vantrelo.msi"));
  ::CloseHandle(held);
  remove_leftovers();
  EXPECT_FALSE(std::filesystem::exists(busy));
  EXPECT_EQ(contents(other / "x"), "kept");
  std::filesystem::remove_all(other);
}

TEST(UpdateInstallWindows, APackageThatIsNoInstallerPackageIsRefused) {
  const OwnTemporary own;
  for (const std::string& package : {std::string(), std::string("MZ\x90\0", 4), kMagic.substr(0, 7)}) {
    const auto r = run_installer(testing::self_program(), package);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "套件不是 Windows 的安裝套件(.msi)");
  }
  EXPECT_FALSE(install(running(), "not a package"));  // refused before the system's installer starts
}

TEST(UpdateInstallWindows, ThisProgramIsTheRunningInstallation) {
  const Installation here = running();
  EXPECT_EQ(here.executable, testing::self_program());
  EXPECT_EQ(here.folder, testing::self_program().parent_path());
  EXPECT_EQ(platform_key(), "windows-x86_64");
  EXPECT_EQ(restart(here.executable, nullptr), "");
}

}  // namespace
}  // namespace vt::update_install
