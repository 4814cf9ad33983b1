#include "platform/std_streams.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/folders.h"
#include "platform/path_text.h"
#include "testing/env_var.h"
#include "testing/temp_dir.h"

namespace vt::std_streams {
namespace {

namespace fs = std::filesystem;

// The death tests' child is this program started again, running the test from its start:
// the parent's log path reaches it through the environment.
constexpr const char* kChildLog = "VT_STD_STREAMS_TEST_LOG";

struct ChildLog {
  std::optional<testing::TempDir> dir;
  fs::path file;
  std::optional<testing::EnvVar> pass;
  explicit ChildLog(std::string_view old_content) {
    if (auto inherited = folders::from_environment(kChildLog)) {
      file = std::move(*inherited);
      return;
    }
    dir.emplace("std-streams");
    file = dir->path / "Vantrelo.log";
    testing::write_file(file, old_content);
    pass.emplace(kChildLog, path_text::to_text(file).c_str());
  }
};

// Runs in the child: the redirection lasts for the rest of the process; the stdout kept
// before it still writes where stdout went first, not into the file.
[[noreturn]] void redirect_and_write(const fs::path& file) {
  std::FILE* kept = keep_stdout();
  if (!kept) std::_Exit(3);
  if (redirect_to_file(file, "banner \xE7\xB4\x80\xE9\x8C\x84\n")) std::_Exit(2);
  std::fputs("kept\n", kept);
  std::fflush(kept);
  std::printf("out 1\n");
  std::fflush(stdout);
  std::fputs("err 1\n", stderr);
  std::printf("out 2\n");
  std::fflush(stdout);
  std::_Exit(0);
}

// Runs `child` in a child process on a log file that held `old_content`; what the file holds
// afterwards.
std::optional<std::string> log_after(void (*child)(const fs::path&), std::string_view old_content) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ChildLog log(old_content);
  EXPECT_EXIT(child(log.file), ::testing::ExitedWithCode(0), "");
  return testing::read_file(log.file);
}

TEST(StdStreamsDeathTest, BothStreamsGoToTheFileAfterItsBannerAndAKeptStdoutDoesNot) {
  EXPECT_EQ(log_after(redirect_and_write, "the previous run's lines, longer than the new file\n"),
            "banner \xE7\xB4\x80\xE9\x8C\x84\nout 1\nerr 1\nout 2\n");
}

#ifdef _WIN32
// Other libraries write through the system's handles, not the C library's streams.
[[noreturn]] void redirect_and_write_through_the_system(const fs::path& file) {
  if (redirect_to_file(file, "banner\n")) std::_Exit(2);
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), "system out\n", 11, &n, nullptr);
  ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), "system err\n", 11, &n, nullptr);
  std::_Exit(0);
}

TEST(StdStreamsDeathTest, TheSystemsHandlesGoToTheFileToo) {
  EXPECT_EQ(log_after(redirect_and_write_through_the_system, ""), "banner\nsystem out\nsystem err\n");
}
#endif

TEST(StdStreams, AFileThatCannotBeOpenedIsAnErrorAndChangesNothing) {
  testing::TempDir dir("std-streams");
  const std::error_code error = redirect_to_file(dir.path / "missing" / "Vantrelo.log", "banner\n");
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(dir.names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vt::std_streams
