#include "platform/crash_hook_system.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>

#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace vt::crash_hook_system {
namespace {

using namespace std::chrono_literals;

// glibc finds the corruption inside free() and aborts with the arena's lock held: a handler
// that allocated would wait on that lock for ever. The report still comes, and the process
// ends by SIGABRT well inside the bound.
TEST(CrashHookSignal, AnAbortInsideTheAllocatorIsReportedAndEndsTheProcess) {
  testing::TempDir dir("crash-heap");
  const auto log = dir.path / "Logs" / "Vantrelo-crash.log";
  auto child = child_process::Child::run({VT_CRASH_CHILD, log.string()});
  ASSERT_TRUE(child.ok()) << child.error();
  const auto status = child.stop(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT)
      << (WIFSIGNALED(*status) ? "signal " + std::to_string(WTERMSIG(*status)) : "exit " + std::to_string(WEXITSTATUS(*status)));
  std::ifstream in(log, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  EXPECT_TRUE(text.starts_with("?:0:0\nfatal signal 6 ")) << text;
  EXPECT_NE(text.find("\n0: "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("\n\n")) << text;
}

}  // namespace
}  // namespace vt::crash_hook_system
