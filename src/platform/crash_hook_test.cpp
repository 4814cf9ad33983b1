#include "platform/crash_hook.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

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
  install(print_report);
  std::thread([] { throw std::runtime_error("the body failed"); }).join();
  std::_Exit(0);
}

// An address no page is mapped at, hidden from the compiler and from the null-pointer check.
[[noreturn]] void write_to_an_unmapped_page() {
  install(print_report);
  volatile std::uintptr_t where = 16;
  *reinterpret_cast<volatile int*>(where) = 1;
  std::_Exit(0);
}

[[noreturn]] void call_abort() {
  install(print_report);
  std::abort();
}

TEST(CrashHookDeathTest, AnUncaughtExceptionIsReportedWithItsTypeAndText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(throw_uncaught(), "REPORT \\?:0:0\\|uncaught std::runtime_error: the body failed END");
}

TEST(CrashHookDeathTest, AFaultIsReportedAndStillEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(write_to_an_unmapped_page(), "REPORT \\?:0:0\\|fatal ");
}

TEST(CrashHookDeathTest, AnAbortIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(call_abort(), "REPORT \\?:0:0\\|fatal signal ");
}

TEST(CrashHook, TheStackTraceNamesThisProgramFrameByFrame) {
  const std::string trace = stack_trace();
  EXPECT_NE(trace.find("0: "), std::string::npos) << trace;
  EXPECT_NE(trace.find("\n1: "), std::string::npos) << trace;
  EXPECT_NE(trace.find("vt_platform_tests"), std::string::npos) << trace;
}

}  // namespace
}  // namespace vt::crash_hook
