/*
 * Checks the folder choices on Linux by setting the environment variables for each case and
 * comparing whole paths. A null value in a table stands for an unset variable. The last parts look
 * at real state: the file system behind the shared folder, and the name and mode of folders made
 * on disk.
 */
#include "platform/folders.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <gtest/gtest.h>

#include "testing/env_var.h"
#include "testing/temp_dir.h"

namespace vt::folders {
namespace {

using testing::EnvVar;

// The rows take the choices away one at a time: XDG_DATA_HOME, then HOME, then TMPDIR, until the
// fixed /tmp is left. Relative and empty values must fall through just as unset ones do.
TEST(Folders, LocalDataFollowsXdgThenHomeThenTemp) {
  struct Case {
    const char* label;
    const char* xdg;
    const char* home;
    const char* tmp;
    const char* want;
  } cases[] = {
      {"xdg", "/x/data", "/home/u", nullptr, "/x/data"},
      {"home", nullptr, "/home/u", nullptr, "/home/u/.local/share"},
      {"relative-xdg-ignored", "rel/data", "/home/u", nullptr, "/home/u/.local/share"},
      {"empty-xdg-ignored", "", "/home/u", nullptr, "/home/u/.local/share"},
      {"no-home", nullptr, nullptr, "/var/tmp2", "/var/tmp2"},
      {"nothing", nullptr, nullptr, nullptr, "/tmp"},
  };
  for (const auto& c : cases) {
    // All three are given in each row, so the values of the machine running the test cannot decide
    // the outcome.
    EnvVar a("XDG_DATA_HOME", c.xdg), b("HOME", c.home), t("TMPDIR", c.tmp);
    EXPECT_EQ(local_data(), std::filesystem::path(c.want)) << c.label;
  }
}

// Unlike the chosen folders, this lookup keeps relative and empty values. Empty gives an empty
// path and unset gives none, and the two must stay distinct.
TEST(Folders, AnEnvironmentFolderIsTheValueAsItStands) {
  struct Case {
    const char* label;
    const char* value;
    std::optional<std::filesystem::path> want;
  } cases[] = {
      {"set", "/home/\xE9\x99\xB3/.local/share", std::filesystem::path("/home/\xE9\x99\xB3/.local/share")},
      {"relative", "rel/x", std::filesystem::path("rel/x")},
      {"empty", "", std::filesystem::path()},
      {"unset", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EnvVar v("APPDATA", c.value);
    EXPECT_EQ(from_environment("APPDATA"), c.want) << c.label;
  }
}

// The daw-link block lives here: never under the home folder, whatever HOME and XDG_DATA_HOME say.
TEST(Folders, SharedMemoryIsTheRuntimeFolderElseDevShm) {
  struct Case {
    const char* label;
    const char* runtime;
    const char* want;
  } cases[] = {
      {"runtime", "/run/user/1000", "/run/user/1000"},
      {"relative-ignored", "run/user", "/dev/shm"},
      {"empty-ignored", "", "/dev/shm"},
      {"unset", nullptr, "/dev/shm"},
  };
  for (const auto& c : cases) {
    // The other two hold usable folders, so an answer under /x/data or /home/u would show that
    // they had been consulted.
    EnvVar a("XDG_RUNTIME_DIR", c.runtime), b("XDG_DATA_HOME", "/x/data"), h("HOME", "/home/u");
    EXPECT_EQ(shared_memory(), std::filesystem::path(c.want)) << c.label;
  }
  // Unset, so that the path examined is the fallback /dev/shm; the check needs that folder to be
  // mounted.
  EnvVar unset("XDG_RUNTIME_DIR", nullptr);
  struct statfs fs{};
  ASSERT_EQ(::statfs(shared_memory().c_str(), &fs), 0);
  // The type of f_type differs between architectures, so both sides are cast to one type.
  EXPECT_EQ(static_cast<unsigned long>(fs.f_type), static_cast<unsigned long>(TMPFS_MAGIC)) << "/dev/shm is not tmpfs";
}

}  // namespace
}  // namespace vt::folders

namespace vt::folders {
namespace {

TEST(Folders, APrivateFolderIsNewEachTimeAndTheUsersAlone) {
  vt::testing::TempDir base("private");
  auto a = make_private(base.path, "vantrelo-youtube-1-");
  auto b = make_private(base.path, "vantrelo-youtube-1-");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->filename().string().starts_with("vantrelo-youtube-1-")) << *a;
  EXPECT_EQ(a->parent_path(), base.path);
  // The mask drops bits beyond the mode, such as a set-group-ID bit taken over from the parent;
  // what remains must be 0700.
  EXPECT_EQ(std::filesystem::status(*a).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  // A parent that does not exist makes the call fail, and the text must name the folder.
  auto none = make_private(base.path / "missing", "x-");
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().find("missing"), std::string::npos) << none.error();
}

}  // namespace
}  // namespace vt::folders
