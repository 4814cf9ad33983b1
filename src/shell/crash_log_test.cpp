#include "shell/crash_log.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include "platform/threads.h"
#include "shell/boot.h"
#include "testing/env_var.h"
#include "testing/temp_dir.h"

namespace vt::crash_log {
namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> reports(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\n\n", start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));  // a report without its ending
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

TEST(CrashLog, AReportIsTheDescriptionThenTheStackThenAnEmptyLine) {
  EXPECT_EQ(format_report("a.cpp:1:2\nboom", "0: f\n1: g"), "a.cpp:1:2\nboom\n0: f\n1: g\n\n");
}

TEST(CrashLog, ReportsFromThreadsAtOnceStayWhole) {
  testing::TempDir dir("crash");
  const std::string stack(20000, 's');  // larger than any stream buffer
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { append_report(dir.path / "Logs", "t.cpp:" + std::to_string(i) + ":0\nfatal", stack); });
  for (auto& t : threads) t.join();
  const auto all = reports(read(dir.path / "Logs" / kFileName));
  ASSERT_EQ(all.size(), 8u);
  for (const std::string& r : all) {
    EXPECT_TRUE(r.starts_with("t.cpp:")) << r.substr(0, 40);
    EXPECT_TRUE(r.ends_with("fatal\n" + stack)) << "a report was interleaved";
  }
}

// The previous handler ends the process: by the signal itself, or (a sanitizer's handler) with
// a failing status.
bool killed(int status) { return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0); }

// Runs in the death test's child: the hook writes into LOCALAPPDATA's log folder.
enum class Fatal { thrown, thrown_in_spawned, segfault };
[[noreturn]] void fatal_on_a_worker(Fatal fatal) {
  install();
  if (fatal == Fatal::thrown_in_spawned) {
    // An engine thread: the platform's spawn lets the failure reach std::terminate.
    auto worker = threads::spawn("engine-worker", [] { throw std::runtime_error("boom in an engine thread"); });
    if (worker) worker->join();
    std::_Exit(0);
  }
  std::thread worker([fatal] {
    if (fatal == Fatal::segfault) {
      ::raise(SIGSEGV);
    } else {
      throw std::runtime_error("boom on a worker");
    }
  });
  worker.join();
  std::_Exit(0);
}

TEST(CrashLogDeathTest, FatalErrorsOnWorkerThreadsGiveOneReportEach) {
  // Forked where it stands, so the child writes into this test's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir dir("crash");
  testing::EnvVar local("LOCALAPPDATA", dir.path.c_str());
  // The previous handler (the runtime's) still writes its own report to standard error.
  EXPECT_EXIT(fatal_on_a_worker(Fatal::thrown), killed, "terminate called after throwing an instance of 'std::runtime_error'");
  EXPECT_EXIT(fatal_on_a_worker(Fatal::thrown_in_spawned), killed,
              "terminate called after throwing an instance of 'std::runtime_error'");
  EXPECT_EXIT(fatal_on_a_worker(Fatal::segfault), killed, "");
  const std::filesystem::path log = boot::logs_dir() / kFileName;
  ASSERT_EQ(log, dir.path / "Vantrelo" / "Logs" / kFileName);
  const auto all = reports(read(log));
  ASSERT_EQ(all.size(), 3u) << read(log);
  EXPECT_TRUE(all[0].starts_with("?:0:0\nuncaught std::runtime_error: boom on a worker\n")) << all[0];
  EXPECT_TRUE(all[1].starts_with("?:0:0\nuncaught std::runtime_error: boom in an engine thread\n")) << all[1];
  EXPECT_TRUE(all[2].starts_with("?:0:0\nfatal signal 11")) << all[2];
  for (const std::string& r : all) EXPECT_GE(std::count(r.begin(), r.end(), '\n'), 3) << "no stack trace in " << r;
  EXPECT_TRUE(read(log).ends_with("\n\n"));
}

// An engine thread's exception ends that thread alone: the crash log gets one report with the
// exception's type and text and the thread's name, and the process goes on.
[[noreturn]] void throw_in_an_engine_thread() {
  install();
  auto worker = threads::spawn_caught("commands", [] { throw std::runtime_error("boom in an engine thread"); });
  if (worker) worker->thread.join();
  std::_Exit(worker && threads::failure_of(*worker->result) ? 0 : 1);
}

TEST(CrashLogDeathTest, AnEngineThreadsExceptionIsLoggedAndTheProcessGoesOn) {
  GTEST_FLAG_SET(death_test_style, "fast");
  testing::TempDir dir("crash");
  testing::EnvVar local("LOCALAPPDATA", dir.path.c_str());
  EXPECT_EXIT(throw_in_an_engine_thread(), ::testing::ExitedWithCode(0), "");
  const auto all = reports(read(boot::logs_dir() / kFileName));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].starts_with("?:0:0\nthread commands ended by std::runtime_error: boom in an engine thread\n")) << all[0];
}

}  // namespace
}  // namespace vt::crash_log
