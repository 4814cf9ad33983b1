/*
 * Runs user_folder and copy_in against temporary folders and a replaced HOME. The install tests
 * build a shipped bundle, copy it in and compare a listing of the target folder with names and
 * contents, so files left over or lost show up as well as wrong ones. Two tests make a different
 * step of copy_in fail and check which step the message names.
 */
#include "platform/plugin_install.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "testing/env_var.h"
#include "testing/temp_dir.h"

namespace vt::plugin_install {
namespace {

namespace fs = std::filesystem;
using testing::EnvVar;
using testing::read_file;
using testing::TempDir;
using testing::tree;
using testing::write_file;

TEST(PluginInstall, TheUserFolderIsTheClapFolderInHome) {
  {
    EnvVar home("HOME", "/home/player");
    EXPECT_EQ(user_folder(), fs::path("/home/player/.clap"));
  }
  // No HOME, an empty one and a relative one each meet their own condition in user_folder. The
  // cast gives the list a single element type; a bare nullptr would not match the strings.
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
    EnvVar home("HOME", value);
    EXPECT_FALSE(user_folder()) << (value ? value : "unset");
  }
  EXPECT_EQ(bundle_name(), "Vantrelo.clap");
}

TEST(PluginInstall, CopiesAModuleInAndReplacesAnOlderOne) {
  TempDir dir("plugin-install");
  const fs::path shipped = dir.path / "DAW Plugin" / "Vantrelo.clap";
  fs::create_directories(shipped.parent_path());
  write_file(shipped, "module v2");
  // A newly written file normally has no execute bits, so a copy that dropped the permissions
  // would fail the check below.
  fs::permissions(shipped, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const fs::path folder = dir.path / "home" / ".clap";  // not there yet

  ASSERT_TRUE(copy_in(shipped, folder));
  EXPECT_EQ(tree(folder), std::vector<std::string>{"Vantrelo.clap=module v2"});
  EXPECT_EQ(fs::status(folder / "Vantrelo.clap").permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  write_file(shipped, "module v3");
  // The installed module is a plain file this time, so copy_in moves nothing aside and its last
  // rename replaces the file directly.
  ASSERT_TRUE(copy_in(shipped, folder));
  EXPECT_EQ(tree(folder), std::vector<std::string>{"Vantrelo.clap=module v3"});
}

TEST(PluginInstall, AFolderBundleReplacesTheOldOneCompletely) {
  TempDir dir("plugin-install");
  const fs::path shipped = dir.path / "shipped" / "Vantrelo.clap";
  fs::create_directories(shipped / "Contents");
  write_file(shipped / "Contents" / "module", "new");
  const fs::path folder = dir.path / ".clap";
  fs::create_directories(folder / "Vantrelo.clap" / "Contents");
  write_file(folder / "Vantrelo.clap" / "Contents" / "module", "old");
  // Only the old bundle has this file. It would survive if the new bundle were merged into the old
  // folder instead of taking its place.
  write_file(folder / "Vantrelo.clap" / "Contents" / "dropped-since", "old");
  write_file(folder / "Other.clap", "someone else's");

  ASSERT_TRUE(copy_in(shipped, folder));
  EXPECT_EQ(tree(folder), (std::vector<std::string>{"Other.clap=someone else's", "Vantrelo.clap/",
                                                    "Vantrelo.clap/Contents/", "Vantrelo.clap/Contents/module=new"}));
}

TEST(PluginInstall, AFailedCopyLeavesTheOldBundleInPlace) {
  TempDir dir("plugin-install");
  const fs::path shipped = dir.path / "shipped" / "Vantrelo.clap";
  fs::create_directories(shipped);
  write_file(shipped / "a", "new");
  // A named pipe cannot be copied: the copy fails part of the way through.
  ASSERT_EQ(::mkfifo((shipped / "z-pipe").c_str(), 0600), 0);
  const fs::path folder = dir.path / ".clap";
  fs::create_directories(folder / "Vantrelo.clap");
  write_file(folder / "Vantrelo.clap" / "a", "old");
  const auto before = tree(folder);

  // The copy goes to the hidden name, so copy_in returns before it touches the installed bundle,
  // and its Scratch object removes the partial copy on the way out.
  const auto r = copy_in(shipped, folder);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("複製失敗:")) << r.error();
  EXPECT_EQ(tree(folder), before);  // no hidden half-copy either
}

TEST(PluginInstall, AFolderThatCannotBeMadeIsReported) {
  TempDir dir("plugin-install");
  write_file(dir.path / "file", "x");
  write_file(dir.path / "m.clap", "m");
  // A plain file stands where a parent folder is needed, so create_directories fails and nothing
  // is copied.
  const auto r = copy_in(dir.path / "m.clap", dir.path / "file" / ".clap");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("建不了資料夾:")) << r.error();
}

}  // namespace
}  // namespace vt::plugin_install
