#include "platform/crash_hook.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/threads.h"
#include "testing/temp_dir.h"

namespace vt::crash_hook {
namespace {

// The report as one line on standard error, where the death test reads it.
void print_report(std::string_view description) {
  std::string line(description);
  for (char& c : line)
    if (c == '\n') c = '|';
  std::fprintf(stderr, "REPORT %s END\n", line.c_str());
  std::fflush(stderr);
}

// From a thread of its own, as a failing worker does (and out of the test's own catch).
[[noreturn]] void throw_uncaught() {
  install(print_report, {});
  std::thread([] { throw std::runtime_error("the body failed"); }).join();
  std::_Exit(0);
}

// An address no page is mapped at, hidden from the compiler and from the null-pointer check.
void write_to_an_unmapped_page() {
  volatile std::uintptr_t where = 16;
  *reinterpret_cast<volatile int*>(where) = 1;
}

TEST(CrashHookDeathTest, AnUncaughtExceptionIsReportedWithItsTypeAndText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(throw_uncaught(), "REPORT \\?:0:0\\|uncaught std::runtime_error: the body failed END");
}

#ifdef _WIN32
// Windows hands every fatal error to the report function.
[[noreturn]] void fatal(int sig) {
  install(print_report, {});
  if (sig == SIGABRT) std::abort();
  write_to_an_unmapped_page();
  std::_Exit(0);
}

TEST(CrashHookDeathTest, AFaultIsReportedAndStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(fatal(SIGSEGV), "REPORT \\?:0:0\\|fatal ");
}

TEST(CrashHookDeathTest, AnAbortIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(fatal(SIGABRT), "REPORT \\?:0:0\\|fatal signal ");
}
#else
// A fatal signal is written into the signal log as it stands, with its stack, and never
// reaches the report function.
[[noreturn]] void fatal(int sig, const std::filesystem::path& log) {
  install(print_report, log);
  if (sig == SIGABRT) std::abort();
  write_to_an_unmapped_page();
  std::_Exit(0);
}

TEST(CrashHookDeathTest, FatalSignalsAreWrittenIntoTheLogAndStillEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "fast");  // forked where it stands: the child knows the folder
  for (const int sig : {SIGSEGV, SIGABRT}) {
    ::vt::testing::TempDir dir("crash-signal");
    const auto log = dir.path / "Logs" / "crash.log";
    EXPECT_DEATH(fatal(sig, log), "") << sig;
    std::ifstream in(log, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    EXPECT_TRUE(text.starts_with("?:0:0\nfatal signal " + std::to_string(sig) + " ")) << text;
    EXPECT_NE(text.find("\n0: "), std::string::npos) << text;
    EXPECT_NE(text.find("\n1: "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\n\n")) << text;
    EXPECT_EQ(text.find("\n\n"), text.size() - 2) << "one report: " << text;
    EXPECT_EQ(text.find("REPORT"), std::string::npos) << text;
  }
}
#endif

// An engine thread's exception is reported once, with the thread's name, and the process
// goes on.
[[noreturn]] void throw_in_a_caught_thread() {
  install(print_report, {});
  auto t = threads::spawn_caught("engine-worker", [] { throw std::runtime_error("the body failed"); });
  if (t) t->thread.join();
  std::fputs("went on\n", stderr);
  std::_Exit(0);
}

TEST(CrashHookDeathTest, ACaughtThreadsExceptionIsReportedWithTheThreadsName) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(throw_in_a_caught_thread(), ::testing::ExitedWithCode(0),
              "REPORT \\?:0:0\\|thread engine-worker ended by std::runtime_error: the body failed END\nwent on");
}

TEST(CrashHook, TheStackTraceNamesThisProgramFrameByFrame) {
  const std::string trace = stack_trace();
  EXPECT_NE(trace.find("0: "), std::string::npos) << trace;
  EXPECT_NE(trace.find("\n1: "), std::string::npos) << trace;
  EXPECT_NE(trace.find("vt_platform_tests"), std::string::npos) << trace;
}

}  // namespace
}  // namespace vt::crash_hook
