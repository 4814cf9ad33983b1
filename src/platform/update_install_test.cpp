/*
 * Tests the Linux install, the restart and the platform queries on real folders, archives and
 * processes. The fixture builds a small old installation in a temporary folder; the tests on it
 * hand packages to install, then look at what became of the folder and whether a scratch folder
 * was left beside it. restart is tried in a forked child, because success replaces the process
 * that calls it.
 */
#include "platform/update_install.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "testing/packages.h"
#include "testing/temp_dir.h"

namespace vt::update_install {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::tree;
using testing::write_file;

// Members are initialised in this order, each from the one before. The installation lies directly
// in dir, so install makes its scratch folder in dir too.
struct UpdateInstallTest : ::testing::Test {
  TempDir dir{"update-install"};
  fs::path folder = dir.path / "Vantrelo";
  Installation at{folder, folder / "vantrelo"};

  void SetUp() override {
    testing::write_program(folder / "vantrelo", "old program");
    write_file(folder / kMarker, "");
    // No package here holds this file, so it shows whether the folder was replaced or merely
    // unpacked over.
    write_file(folder / "only-in-the-old-version", "stale");
  }

  std::string package(const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string bytes = testing::tar_package(dir.path, files);
    EXPECT_FALSE(bytes.empty());
    return bytes;
  }

  // The prefix must match the pattern in install, or leftovers would go unseen.
  std::vector<std::string> scratch_left() const {
    std::vector<std::string> out;
    for (const auto& n : dir.names())
      if (n.starts_with(".vantrelo-update-")) out.push_back(n);
    return out;
  }
};

TEST_F(UpdateInstallTest, ReplacesTheWholeFolderWithThePackage) {
  // The star after a name asks for an executable file; it is not part of the name in the archive.
  const auto pkg = package({{"vantrelo*", "new program"}, {std::string(kMarker), ""}, {"DAW Plugin/Vantrelo.clap", "module"}});
  const auto r = install(at, pkg);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(tree(folder), (std::vector<std::string>{std::string(kMarker) + "=", "DAW Plugin/", "DAW Plugin/Vantrelo.clap=module",
                                                     "vantrelo=new program"}));
  EXPECT_NE(fs::status(folder / "vantrelo").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_TRUE(scratch_left().empty());
}

TEST_F(UpdateInstallTest, EveryRefusalLeavesTheOldVersionInPlace) {
  const std::string good_marker(kMarker);
  struct Case {
    const char* name;
    std::function<std::string()> package;
    std::function<void()> prepare;  // changes the installation first
    std::string error_start;
  };
  // SetUp runs once for the whole table, and the last case deletes the marker for good, so a case
  // that needs the marker must come before it.
  const Case cases[] = {
      {"not an archive", [] { return std::string("this is no tar archive"); }, nullptr, "解不開套件:"},
      {"no program", [&] { return package({{good_marker, ""}, {"readme", "x"}}); }, nullptr, "套件裡沒有程式 vantrelo"},
      {"the program cannot run", [&] { return package({{"vantrelo", "x"}, {good_marker, ""}}); }, nullptr,
       "套件裡沒有程式 vantrelo"},
      {"no marker", [&] { return package({{"vantrelo*", "x"}}); }, nullptr,
       "套件裡沒有 " + good_marker + ",不是 Vantrelo 的安裝資料夾"},
      {"an installation without the marker", [&] { return package({{"vantrelo*", "x"}, {good_marker, ""}}); },
       [&] { fs::remove(folder / kMarker); },
       folder.string() + " 不是 Vantrelo 自己的安裝資料夾(套件管理員裝的版本請用套件管理員更新)"},
  };
  for (const Case& c : cases) {
    const std::string pkg = c.package();
    if (c.prepare) c.prepare();
    // Taken after prepare, so that only changes made by install count.
    const std::vector<std::string> expected = tree(folder);
    const auto r = install(at, pkg);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.name << ": " << r.error();
    EXPECT_EQ(tree(folder), expected) << c.name;
    EXPECT_TRUE(scratch_left().empty()) << c.name;
  }
  // An executable outside the folder and an empty Installation are both refused before the package
  // is looked at.
  EXPECT_FALSE(install({folder, dir.path / "elsewhere" / "vantrelo"}, "x"));
  EXPECT_FALSE(install({}, "x"));
}

TEST_F(UpdateInstallTest, NamesInTheArchiveNeverReachOutsideTheFolder) {
  // Members crafted as no honest tar writes them: a parent step, an absolute path, a parent
  // step inside the name.
  const fs::path out = dir.path / "crafted.tar.gz";
  // Python's tarfile writes the names as given; with -c, sys.argv[1] is the archive and
  // sys.argv[2] the absolute path to try.
  const std::string script =
      "import io, sys, tarfile\n"
      "def add(t, name, data, mode=0o644):\n"
      "    info = tarfile.TarInfo(name); info.size = len(data); info.mode = mode\n"
      "    t.addfile(info, io.BytesIO(data))\n"
      "with tarfile.open(sys.argv[1], 'w:gz', format=tarfile.GNU_FORMAT) as t:\n"
      "    add(t, 'vantrelo', b'new', 0o755)\n"
      "    add(t, '" + std::string(kMarker) + "', b'')\n"
      "    add(t, '../escaped-parent', b'bad')\n"
      "    add(t, sys.argv[2], b'bad')\n"
      "    add(t, 'sub/../../escaped-inner', b'bad')\n";
  ASSERT_TRUE(testing::run_tool("/usr/bin/python3", {"-c", script, out.string(), (dir.path / "escaped-absolute").string()}));
  (void)install(at, read_file(out).value_or(""));  // tar may refuse the archive or strip the names
  for (const char* name : {"escaped-parent", "escaped-absolute", "escaped-inner"}) {
    EXPECT_FALSE(fs::exists(dir.path / name)) << name;
    EXPECT_FALSE(fs::exists(dir.path.parent_path() / name)) << name;
  }
  EXPECT_TRUE(scratch_left().empty());
}

TEST(UpdateRestart, StartsTheProgramInPlaceOfThisProcess) {
  TempDir dir("update-restart");
  const fs::path seen = dir.path / "seen";
  const fs::path program = dir.path / "new-version";
  // printf repeats its format for each argument, so the bars show where arguments end; exit code 7
  // tells the script from the child's 99 after a failed restart.
  testing::write_program(program, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + seen.string() + "'\nexit 7\n");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string a0 = program.string(), a1 = "--flag", a2 = "two words";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    (void)restart(program, argv);  // answers only when it failed
    ::_exit(99);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(read_file(seen).value_or(""), "--flag|two words|");

  // A missing program makes execv fail, so this call returns and can run in the test process
  // itself.
  char* none[] = {nullptr};
  EXPECT_TRUE(restart(dir.path / "missing", none).starts_with("開不了新版 " + (dir.path / "missing").string() + ":"));
}

TEST(UpdatePlatform, NamesThisSystemAndTheRunningFolder) {
  EXPECT_TRUE(platform_key().starts_with("linux-")) << platform_key();
  const Installation here = running();
  EXPECT_EQ(here.executable.parent_path(), here.folder);
  // This is the name of the test binary, so renaming that build target breaks this line.
  EXPECT_EQ(here.executable.filename(), "vt_platform_tests");
}

}  // namespace
}  // namespace vt::update_install
