/*
 * Starts a real Python interpreter through run() and compares what the child saw and printed with
 * what the Spec asked for. Most tests go through python(), which fills in a Spec and sorts the
 * lines into a Seen; the cancel, start-failure and working-folder tests build their own Spec and
 * call run() directly. Children whose answer has structure print it as one line of JSON. The
 * helper test takes a process id from the child's output and hands it to ended(), which looks it
 * up under /proc.
 */
#include "platform/spawn.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "testing/env_var.h"

namespace vt::spawn {
namespace {

struct Seen {
  std::vector<std::string> out, err;
};

// The default environment holds LC_ALL alone, so the child handles non-ASCII text as UTF-8
// whatever the test's own locale is. The default limit keeps a hung child from hanging the test.
std::expected<Outcome, std::string> python(const std::string& code, Seen& seen, std::vector<std::string> args = {},
                                           Environment env = {{"LC_ALL", "C.UTF-8"}},
                                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  Spec spec{VT_PYTHON, {"-c", code}, std::move(env), {}, limit};
  // Python hands everything after the code to the program, so these become sys.argv[1:].
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return run(spec, [&](Stream s, std::string_view l) { (s == Stream::out ? seen.out : seen.err).emplace_back(l); });
}

TEST(Spawn, ArgumentsReachTheProgramExactlyAndNoneIsReadAsACommand) {
  const std::vector<std::string> args = {"a b", "'single'", "\"double\"", "$(touch /tmp/vt-spawn-owned)", "`id`",
                                         "*", "", "練習 曲", "--flag=x;y|z", "\\back\\slash", "line\nbreak"};
  Seen seen;
  // JSON escapes the line break inside the last argument, so the whole list still arrives as one
  // line.
  auto r = python("import json,sys; print(json.dumps(sys.argv[1:]))", seen, args);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_code, 0);
  ASSERT_EQ(seen.out.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(seen.out[0]).get<std::vector<std::string>>(), args);
  // A shell would have run the $(touch ...) argument and created this file.
  EXPECT_NE(::access("/tmp/vt-spawn-owned", F_OK), 0);
}

TEST(Spawn, TheEnvironmentIsExactlyTheOneGivenAndOurOwnVariablesCanBeLeftOut) {
  Seen seen;
  // Setting LC_ALL also keeps Python from adding an LC_CTYPE of its own at start-up, which would
  // spoil the exact comparison below.
  auto r = python("import json,os; print(json.dumps(dict(os.environ)))", seen, {},
                  {{"LC_ALL", "C.UTF-8"}, {"ONLY", "a=b c"}, {"EMPTY", ""}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(seen.out.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(seen.out[0]),
            (nlohmann::json{{"LC_ALL", "C.UTF-8"}, {"ONLY", "a=b c"}, {"EMPTY", ""}}));

  testing::EnvVar secret("VANTRELO_SPAWN_SECRET", "s3cret");
  testing::EnvVar other("VT_SPAWN_KEPT", "kept");
  constexpr std::string_view ours[] = {"VANTRELO_"};
  const Environment env = environment_without(ours);
  bool kept = false;
  for (const auto& [name, value] : env) {
    EXPECT_FALSE(name.starts_with("VANTRELO_")) << name;
    kept = kept || (name == "VT_SPAWN_KEPT" && value == "kept");
  }
  // Without this, an empty result would pass, since the loop would have no name to object to.
  EXPECT_TRUE(kept);
}

TEST(Spawn, OutputComesAsLinesPerStreamAndTheEndIsReported) {
  struct Case {
    const char* code;
    std::vector<std::string> out, err;
    int exit_code, signal;
  };
  // The 100000 characters are more than a pipe usually holds, so that line has to be joined from
  // several reads; the "\n\n" after it gives one empty line, and "last" arrives without a break. A
  // program ended by a signal leaves exit_code at its default of -1.
  const Case cases[] = {
      {"import sys\nprint('one'); print('two', file=sys.stderr); sys.stdout.write('three'); sys.exit(3)",
       {"one", "three"}, {"two"}, 3, 0},
      {"import sys\nsys.stdout.write('x' * 100000 + '\\n\\nlast')", {std::string(100000, 'x'), "", "last"}, {}, 0, 0},
      {"import os,signal\nprint('bye', flush=True); os.kill(os.getpid(), signal.SIGTERM)", {"bye"}, {}, -1, SIGTERM},
      // a program that closes its output and goes on is still waited for
      {"import os,time\nos.close(1); os.close(2); time.sleep(0.5)", {}, {}, 0, 0},
  };
  for (const Case& c : cases) {
    Seen seen;
    auto r = python(c.code, seen);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(seen.out, c.out) << c.code;
    EXPECT_EQ(seen.err, c.err) << c.code;
    EXPECT_EQ(r->exit_code, c.exit_code) << c.code;
    EXPECT_EQ(r->signal, c.signal) << c.code;
    EXPECT_FALSE(r->timed_out) << c.code;
  }
}

// Whether the process has ended (reaped, or a zombie: dead too).
bool ended(pid_t helper) {
  bool gone = false;
  // Looks up to 100 times, 20 ms apart, so about two seconds: the kill and the reaping of an
  // orphaned helper need not be finished when run() returns.
  for (int i = 0; i < 100 && !gone; ++i) {
    std::string stat;
    if (FILE* f = std::fopen(("/proc/" + std::to_string(helper) + "/stat").c_str(), "r")) {
      char buf[256] = {};
      const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      stat.assign(buf, n);
    }
    // The name stands in parentheses and may itself contain a ')', so the last one counts. In "123
    // (python3) Z 1" it is at index 12 and the state letter at 14.
    const auto close = stat.rfind(')');
    // An empty text means the entry could not be opened, which is taken as the process being gone.
    gone = stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
    if (!gone) ::usleep(20000);
  }
  return gone;
}

TEST(Spawn, WhatTheProgramStartedEndsWithItAtTheLimitOrAtItsEnd) {
  // The program starts a helper that holds the output open and would outlive it.
  const std::string start_helper =
      "import subprocess,sys,time\n"
      "helper = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(60)'])\n"
      "print(helper.pid, flush=True)\n";
  struct Case {
    std::string tail;
    bool timed_out;
    int exit_code, signal;
  };
  // The first program is killed at the limit and so has a signal but no exit code. The second
  // exits with 4 while its helper still holds the pipes, which must count neither as a timeout nor
  // as a reason to wait for the helper.
  const Case cases[] = {{"time.sleep(60)", true, -1, SIGKILL}, {"sys.exit(4)", false, 4, 0}};
  for (const Case& c : cases) {
    Seen seen;
    // The limit must leave Python time to start, launch the helper and print its id, or the first
    // case has no line to read.
    auto r = python(start_helper + c.tail, seen, {}, {{"LC_ALL", "C.UTF-8"}}, std::chrono::milliseconds(3000));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->timed_out, c.timed_out) << c.tail;
    EXPECT_EQ(r->exit_code, c.exit_code) << c.tail;
    EXPECT_EQ(r->signal, c.signal) << c.tail;
    ASSERT_EQ(seen.out.size(), 1u) << c.tail;
    const pid_t helper = static_cast<pid_t>(std::stol(seen.out[0]));
    EXPECT_TRUE(ended(helper)) << "the helper " << helper << " outlived " << c.tail;
  }
}

TEST(Spawn, TheCancelFlagEndsTheRunLongBeforeItsLimit) {
  std::atomic<bool> cancel{false};
  Spec spec{VT_PYTHON, {"-c", "import time\nprint('up', flush=True)\ntime.sleep(60)"}, {{"LC_ALL", "C.UTF-8"}}, {},
            std::chrono::seconds(60)};
  spec.cancel = &cancel;
  const auto start = std::chrono::steady_clock::now();
  auto r = run(spec, [&](Stream s, std::string_view l) {
    // Waiting for "up" proves the program was running when the flag turned. The callback runs on
    // the thread that called run(), inside its reading.
    if (s == Stream::out && l == "up") cancel.store(true);
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
  // The bound is half of both the sleep and the limit, so neither of them can have ended the run.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(Spawn, AProgramThatCannotStartIsAnErrorNamingIt) {
  Seen seen;
  auto r = run(Spec{"/nonexistent/yt-dlp", {}, {}, {}, std::chrono::seconds(5)}, [](Stream, std::string_view) {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("/nonexistent/yt-dlp"), std::string::npos) << r.error();
  // no search along PATH: a bare name is a path in the working folder
  auto bare = run(Spec{"python3", {"-c", "pass"}, {{"PATH", "/usr/bin:/bin"}}, "/", std::chrono::seconds(5)},
                  [](Stream, std::string_view) {});
  // With "/" as the folder the name means /python3, although the PATH given lists the usual places
  // of a python3.
  EXPECT_FALSE(bare);
}

TEST(Spawn, TheWorkingFolderIsTheOneGiven) {
  Seen seen;
  Spec spec{VT_PYTHON, {"-c", "import os; print(os.getcwd())"}, {{"LC_ALL", "C.UTF-8"}}, "/usr/share",
            std::chrono::seconds(20)};
  auto r = run(spec, [&](Stream s, std::string_view l) { (s == Stream::out ? seen.out : seen.err).emplace_back(l); });
  ASSERT_TRUE(r) << r.error();
  // getcwd() reports the path with links resolved, so this comparison needs a folder that is not
  // reached through one.
  EXPECT_EQ(seen.out, std::vector<std::string>{"/usr/share"});
}

}  // namespace
}  // namespace vt::spawn
