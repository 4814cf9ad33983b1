#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/path_text.h"
#include "platform/spawn.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vt::file_lock {
namespace {

using namespace std::chrono_literals;

std::filesystem::path this_program() {
#ifdef _WIN32
  std::wstring path(MAX_PATH, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), DWORD(path.size())));
  return path;
#else
  return std::filesystem::read_symlink("/proc/self/exe");
#endif
}

// Started with VT_FILE_LOCK_CHILD naming a file, this program is a holder in another process:
// it takes the lock, says so and then waits to be killed.
const bool child_ran = [] {
  const char* file = std::getenv("VT_FILE_LOCK_CHILD");
  if (!file) return false;
  auto held = try_hold(path_text::to_path(file), true);
  if (!held || !*held) std::_Exit(2);
  if ((*held)->write("the child's work")) std::_Exit(3);
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(1s);
}();

std::string contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FileLock, OneHolderAtATimeAndTheContentStaysReadable) {
  const testing::TempDir dir("file-lock");
  const auto note = dir.path / "note";
  auto missing = try_hold(note, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(std::filesystem::exists(note));

  auto first = try_hold(note, true);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->read().value_or("?"), "");
  ASSERT_FALSE((*first)->write("D:\\takes\\2026-03-07 19.05.09"));
  ASSERT_FALSE((*first)->write("/takes/b"));  // the whole content, not an append
  // Another holder (a second handle, as another process would have) finds it taken, and the
  // content can still be read by anyone.
  auto second = try_hold(note, false);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(*second);
  EXPECT_EQ(contents(note), "/takes/b");
  EXPECT_EQ((*first)->read().value_or("?"), "/takes/b");

  first->reset();  // released
  auto third = try_hold(note, false);
  ASSERT_TRUE(third);
  ASSERT_TRUE(*third);
  EXPECT_EQ((*third)->read().value_or("?"), "/takes/b");
  ASSERT_FALSE((*third)->write(""));
  EXPECT_EQ(contents(note), "");
  EXPECT_TRUE(std::filesystem::exists(note));  // emptied, never removed
}

// A holder in another process keeps others off while it lives; once it is killed, the lock is
// free and what it wrote is still there.
TEST(FileLock, TheSystemDropsTheLockOfAKilledProcess) {
  const testing::TempDir dir("file-lock");
  const auto note = dir.path / "note";
  spawn::Environment env = spawn::environment_without({});
  env.emplace_back("VT_FILE_LOCK_CHILD", path_text::to_text(note));
  std::atomic<bool> kill{false};
  std::atomic<bool> held_elsewhere{false};
  std::atomic<bool> said{false};
  spawn::Spec spec{this_program(), {"--gtest_filter=-*"}, env, {}, testing::kBound, &kill};
  std::expected<spawn::Outcome, std::string> outcome = std::unexpected(std::string("not run"));
  std::thread runner([&] {
    outcome = spawn::run(spec, [&](spawn::Stream s, std::string_view line) {
      if (s != spawn::Stream::out || line != "held") return;
      said = true;
      const auto seen = try_hold(note, false);
      held_elsewhere = seen && !*seen;
      kill = true;
    });
  });
  runner.join();
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(said) << "the child never held the lock (exit " << outcome->exit_code << ")";
  EXPECT_TRUE(held_elsewhere);
  EXPECT_TRUE(outcome->cancelled);
  auto after = try_hold(note, false);
  ASSERT_TRUE(after) << after.error().message();
  ASSERT_TRUE(*after) << "the dead child's lock was kept";
  EXPECT_EQ((*after)->read().value_or("?"), "the child's work");
}

}  // namespace
}  // namespace vt::file_lock
