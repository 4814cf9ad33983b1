// The Windows side of running outside programs, with this test program itself as the child:
// started with VT_SPAWN_CHILD set, it does what the variable says before any test runs and
// exits.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_text.h"
#include "platform/spawn.h"
#include "platform/win_text.h"
#include "testing/self_program.h"

namespace vt::spawn {
namespace {

using namespace std::chrono_literals;

std::filesystem::path self() { return testing::self_program(); }

// Text that cannot be converted becomes "?", so it shows up as a mismatch in the test that
// compares it.
std::string utf8(const wchar_t* text) { return win_text::utf8(text).value_or("?"); }

std::string env_json() {
  nlohmann::json env = nlohmann::json::object();
  wchar_t* block = ::GetEnvironmentStringsW();
  // The entries lie one after another, each ended by a NUL, and an empty entry ends the block.
  for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) {
    const std::string entry = utf8(e);
    const auto eq = entry.find('=', 1);
    // The search starts at 1 because a per-drive entry such as "=C:=C:\dir" begins with '='; such
    // entries are then left out, being no variables a caller gave.
    if (eq != std::string::npos && !entry.starts_with("=")) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  ::FreeEnvironmentStringsW(block);
  return env.dump();
}

// The child's part, chosen by VT_SPAWN_CHILD.
void child(const std::string& mode) {
  if (mode == "args") {
    int argc = 0;
    // Splits the raw command line by the system's own rules, so the result does not depend on how
    // the C runtime builds argv. Index 0 is the program.
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    nlohmann::json args = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) args.push_back(utf8(argv[i]));
    std::printf("%s\n", args.dump().c_str());
  } else if (mode == "env") {
    std::printf("%s\n", env_json().c_str());
  } else if (mode == "streams") {
    std::printf("one\n");
    std::fflush(stdout);
    std::fprintf(stderr, "two\n");
    std::fflush(stderr);
    // Far longer than the 4096 bytes run() reads at a time, so the line has to be put together
    // from many pieces. The empty line and the unended "last" test the cutting at its edges.
    std::printf("%s\n\nlast", std::string(100000, 'x').c_str());
    std::fflush(stdout);
    // _Exit writes out no buffered output, hence the flush before it here and in the other modes.
    std::_Exit(3);
  } else if (mode == "cwd") {
    std::printf("%s\n", path_text::to_text(std::filesystem::current_path()).c_str());
  } else if (mode == "sleep") {
    std::printf("up\n");
    // Output to a pipe is buffered, so without the flush "up" would stay in the child for the
    // whole sleep and the cancel test would never see it.
    std::fflush(stdout);
    std::this_thread::sleep_for(60s);
  } else if (mode == "hold") {
    // Prints nothing, so the helper's id stays the only line of output.
    std::this_thread::sleep_for(60s);
  } else if (mode == "helper" || mode == "helper-then-exit") {
    // Starts a sleeping copy of itself that holds the output open and would outlive it.
    std::wstring command = L"\"" + self().wstring() + L"\"";
    // The copy gets this block instead of its parent's environment; if it inherited the mode
    // "helper" it would start a copy in its turn, and so on. The first NUL ends the entry, the
    // second the block.
    std::wstring env = L"VT_SPAWN_CHILD=hold";
    env.push_back(L'\0');
    env.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // TRUE lets the copy inherit the pipe handles, which is what keeps the output open after this
    // process ends. Exit code 90 tells a failed start from the codes the test expects.
    if (!::CreateProcessW(self().wstring().c_str(), command.data(), nullptr, nullptr, TRUE,
                          CREATE_UNICODE_ENVIRONMENT, env.data(), nullptr, &startup, &info))
      std::_Exit(90);
    std::printf("%lu\n", info.dwProcessId);
    std::fflush(stdout);
    // "helper" stays until the limit kills it; "helper-then-exit" goes straight on to exit code 4.
    if (mode == "helper") std::this_thread::sleep_for(60s);
    std::_Exit(4);
  }
  // Reached by the modes that do not exit by themselves, so child() does not return to its caller
  // in any mode.
  std::fflush(stdout);
  std::_Exit(0);
}

// The initializer runs before main(), so in a child no test starts. The value itself carries
// nothing; in the parent, where the variable must not be set, it just becomes false.
const bool child_ran = [] {
  if (const char* mode = std::getenv("VT_SPAWN_CHILD")) child(mode);
  return false;
}();

struct Seen {
  std::vector<std::string> out, err;
};

std::expected<Outcome, std::string> self_run(const std::string& mode, Seen& seen, std::vector<std::string> args = {},
                                             Environment env = {}, std::chrono::milliseconds limit = 30s,
                                             std::filesystem::path cwd = {}) {
  // The mode travels in the environment, so the child's whole environment is `env` plus this one
  // variable and the arguments stay free for the test.
  env.emplace_back("VT_SPAWN_CHILD", mode);
  Spec spec{self(), std::move(args), std::move(env), std::move(cwd), limit};
  return run(spec, [&](Stream s, std::string_view l) { (s == Stream::out ? seen.out : seen.err).emplace_back(l); });
}

// Whether the process has ended (or is no more).
bool ended(DWORD pid) {
  // Waiting on a process needs no right but SYNCHRONIZE. A failure to open is taken to mean that
  // the id names no process any more.
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  // A process handle is signalled once the process has ended; the two seconds allow for a kill
  // still under way.
  const bool gone = ::WaitForSingleObject(h, 2000) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return gone;
}

TEST(SpawnWindows, ArgumentsReachTheProgramExactly) {
  // Backslashes are special only in front of a quote, so they appear at the end, in the middle and
  // before one. The empty argument would vanish without quotes, and %PATH%, & and ^ would change
  // only if a command interpreter read the line.
  const std::vector<std::string> args = {"a b", "'single'", "\"double\"", "trailing\\", "back\\\\\"quote",
                                         "\\\\server\\share\\", "", "練習 曲", "--flag=x;y|z&w", "%PATH%",
                                         "tab\there", "line\nbreak", "^caret"};
  Seen seen;
  auto r = self_run("args", seen, args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  ASSERT_EQ(seen.out.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(seen.out[0]).get<std::vector<std::string>>(), args);
}

TEST(SpawnWindows, TheEnvironmentIsExactlyTheOneGivenAndOurOwnVariablesCanBeLeftOut) {
  // Wine adds its own variables (WINE…, SystemRoot) to every process; nothing of ours goes
  // beyond what was given.
  ::SetEnvironmentVariableW(L"VT_SPAWN_PARENT_ONLY", L"x");
  Seen seen;
  // The variable set just above exists in this process while the child starts, so it would show up
  // there if the environment were inherited.
  auto r = self_run("env", seen, {}, {{"ONLY", "a=b c"}, {"EMPTY", ""}, {"UNICODE", "練習"}});
  ::SetEnvironmentVariableW(L"VT_SPAWN_PARENT_ONLY", nullptr);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(seen.out.size(), 1u);
  const auto got = nlohmann::json::parse(seen.out[0]);
  for (const auto& [name, value] : {std::pair{"ONLY", "a=b c"}, {"EMPTY", ""}, {"UNICODE", "練習"}})
    EXPECT_EQ(got.value(name, "(none)"), value) << name;
  EXPECT_FALSE(got.contains("VT_SPAWN_PARENT_ONLY")) << got;
  EXPECT_FALSE(got.contains("PATH")) << got;

  ::SetEnvironmentVariableW(L"VANTRELO_SPAWN_SECRET", L"s3cret");
  ::SetEnvironmentVariableW(L"VT_SPAWN_KEPT", L"kept");
  constexpr std::string_view ours[] = {"VANTRELO_"};
  // Has to run while both variables are set; they are removed again right after.
  const Environment env = environment_without(ours);
  ::SetEnvironmentVariableW(L"VANTRELO_SPAWN_SECRET", nullptr);
  ::SetEnvironmentVariableW(L"VT_SPAWN_KEPT", nullptr);
  bool kept = false;
  for (const auto& [name, value] : env) {
    EXPECT_FALSE(name.starts_with("VANTRELO_")) << name;
    kept = kept || (name == "VT_SPAWN_KEPT" && value == "kept");
  }
  // Guards against an empty list, which would pass the loop above unchecked.
  EXPECT_TRUE(kept);
}

TEST(SpawnWindows, OutputComesAsLinesPerStreamAndTheExitCodeIsReported) {
  Seen seen;
  auto r = self_run("streams", seen);
  ASSERT_TRUE(r) << r.error();
  // The C runtime writes each "\n" as CRLF: the lines come without either.
  EXPECT_EQ(seen.out, (std::vector<std::string>{"one", std::string(100000, 'x'), "", "last"}));
  EXPECT_EQ(seen.err, std::vector<std::string>{"two"});
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);
}

TEST(SpawnWindows, WhatTheProgramStartedEndsWithItAtTheLimitOrAtItsEnd) {
  struct Case {
    const char* mode;
    bool timed_out;
    int exit_code;
  };
  // At the limit run() stops before it has seen the program end, so exit_code keeps its default of
  // -1. In the second case the exit is seen, code 4 is kept, and reading goes on for no more than
  // kAfterExit although the helper holds the pipes.
  for (const Case& c : {Case{"helper", true, -1}, Case{"helper-then-exit", false, 4}}) {
    Seen seen;
    // Must be long enough for the child to start its copy and print the id, and well under the 60
    // seconds both would sleep.
    auto r = self_run(c.mode, seen, {}, {}, 5000ms);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->timed_out, c.timed_out) << c.mode;
    EXPECT_EQ(r->exit_code, c.exit_code) << c.mode;
    ASSERT_EQ(seen.out.size(), 1u) << c.mode;
    const auto helper = DWORD(std::stoul(seen.out[0]));
    EXPECT_TRUE(ended(helper)) << "the helper " << helper << " outlived " << c.mode;
  }
}

TEST(SpawnWindows, TheCancelFlagEndsTheRunLongBeforeItsLimit) {
  std::atomic<bool> cancel{false};
  Spec spec{self(), {}, {{"VT_SPAWN_CHILD", "sleep"}}, {}, 60s};
  spec.cancel = &cancel;
  const auto start = std::chrono::steady_clock::now();
  auto r = run(spec, [&](Stream s, std::string_view l) {
    // Called from inside run()'s loop, which looks at the flag again at the start of its next
    // round.
    if (s == Stream::out && l.starts_with("up")) cancel.store(true);
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timed_out);
  // The job is terminated with code 1, but that code is not reported, since the program did not
  // end by itself.
  EXPECT_EQ(r->exit_code, -1);
  // Below the child's sleep and the limit, both 60 seconds, so only the flag can explain an end
  // this early.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(SpawnWindows, AProgramThatCannotStartIsAnErrorNamingIt) {
  auto r = run(Spec{"C:\\nonexistent\\yt-dlp.exe", {}, {}, {}, 5s}, [](Stream, std::string_view) {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("C:\\nonexistent\\yt-dlp.exe"), std::string::npos) << r.error();
  // No search along PATH: a bare name is a path in the working folder.
  auto bare = run(Spec{"cmd.exe", {"/c", "exit 0"}, {}, self().parent_path(), 5s}, [](Stream, std::string_view) {});
  // cmd.exe lies in the system folder. run() passes the name to CreateProcessW as the application,
  // for which no search is made, so it is looked for only in the working folder.
  EXPECT_FALSE(bare);
}

TEST(SpawnWindows, TheWorkingFolderIsTheOneGiven) {
  wchar_t system[MAX_PATH];
  // The call returns the length without the ending NUL, which is just the count the string needs.
  const std::filesystem::path folder(std::wstring(system, ::GetSystemDirectoryW(system, MAX_PATH)));
  Seen seen;
  auto r = self_run("cwd", seen, {}, {}, 30s, folder);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(seen.out.size(), 1u);
  // Compared as paths, after the child's UTF-8 text has been turned back into one.
  EXPECT_EQ(path_text::to_path(seen.out[0]), folder);
}

}  // namespace
}  // namespace vt::spawn
