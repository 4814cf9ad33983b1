#include "platform/ipc/shared_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/path_text.h"
#include "testing/temp_dir.h"

namespace vt::shared_file {
namespace {

namespace fs = std::filesystem;

class SharedFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  testing::TempDir temp_{"shared-file"};
  const fs::path& dir_ = temp_.path;
};

TEST_F(SharedFile, NewFileIsCreatedWithFoldersAndReadsAsZeros) {
  const fs::path p = dir_ / "a" / "b" / "block";
  auto m = Mapping::open(p, 4096);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(fs::file_size(p), 4096u);
  const auto* bytes = static_cast<const unsigned char*>(m->data());
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST_F(SharedFile, TwoMappingsShareTheBytes) {
  const fs::path p = dir_ / "block";
  auto a = Mapping::open(p, 8192);
  auto b = Mapping::open(p, 8192);
  ASSERT_TRUE(a && b);
  std::memcpy(static_cast<char*>(a->data()) + 5000, "LDTV", 4);
  EXPECT_EQ(std::memcmp(static_cast<char*>(b->data()) + 5000, "LDTV", 4), 0);
}

TEST_F(SharedFile, ExistingContentIsKeptAndLongerFilesKeepTheirSize) {
  const fs::path p = dir_ / "block";
  { std::ofstream(p) << std::string(10000, 'x'); }
  auto m = Mapping::open(p, 4096);
  ASSERT_TRUE(m);
  EXPECT_EQ(static_cast<const char*>(m->data())[4095], 'x');
  EXPECT_EQ(fs::file_size(p), 10000u);

  const fs::path q = dir_ / "short";
  { std::ofstream(q) << "abc"; }
  auto n = Mapping::open(q, 4096);
  ASSERT_TRUE(n);
  EXPECT_EQ(fs::file_size(q), 4096u);
  EXPECT_EQ(std::memcmp(n->data(), "abc\0", 4), 0);
}

TEST_F(SharedFile, FailuresAreTheSystemsErrors) {
  fs::create_directory(dir_ / "folder");
  auto on_dir = Mapping::open(dir_ / "folder", 4096);  // a folder is not a file
  ASSERT_FALSE(on_dir);
#if defined(_WIN32)
  EXPECT_EQ(on_dir.error(), std::error_code(5, std::system_category())) << "ERROR_ACCESS_DENIED";
#else
  EXPECT_EQ(on_dir.error(), std::errc::is_a_directory);
#endif

  { std::ofstream(dir_ / "file") << "x"; }
  auto under_file = Mapping::open(dir_ / "file" / "block", 4096);  // a file is not a folder
  ASSERT_FALSE(under_file);
}

TEST_F(SharedFile, FinalPathResolvesLinksAndDots) {
  const fs::path p = dir_ / "real";
  { std::ofstream(p) << "x"; }
  fs::create_directory(dir_ / "sub");
  auto via_dots = final_path(dir_ / "sub" / ".." / "real");
  auto direct = final_path(p);
  ASSERT_TRUE(via_dots && direct);
  EXPECT_EQ(*via_dots, *direct);
  EXPECT_FALSE(final_path(dir_ / "missing"));
#if defined(_WIN32)
  // Normalised, with its drive letter and the long-path prefix.
  EXPECT_EQ(direct->native().rfind(L"\\\\?\\", 0), 0u) << path_text::to_text(*direct);
  EXPECT_EQ(path_text::to_text(direct->filename()), "real");
#else
  // Links are a privilege on Windows; here anyone may make one.
  fs::create_symlink(p, dir_ / "link");
  auto via_link = final_path(dir_ / "link");
  ASSERT_TRUE(via_link);
  EXPECT_EQ(*via_link, *direct);
#endif
}

#if !defined(_WIN32)
// The block may sit in a folder others can write to (/dev/shm): what another user planted
// there is refused, and nothing is written through it.
TEST_F(SharedFile, NewFolderIsTheUsersAlone) {
  auto m = Mapping::open(dir_ / "Vantrelo" / "block", 4096);
  ASSERT_TRUE(m) << m.error().message();
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "Vantrelo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir_ / "Vantrelo" / "block").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// An existing folder of the user's own that others could write to is made the user's alone.
TEST_F(SharedFile, AnOpenFolderOfTheUsersOwnIsTightened) {
  for (const auto mode : {fs::perms::all, fs::perms::owner_all | fs::perms::group_all, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec}) {
    const fs::path folder = dir_ / "Vantrelo";
    fs::create_directory(folder);
    fs::permissions(folder, mode);
    auto m = Mapping::open(folder / "block", 4096);
    ASSERT_TRUE(m) << m.error().message();
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << std::oct << int(mode);
    fs::remove_all(folder);
  }
}

TEST_F(SharedFile, PlantedLinksAndOthersFilesAreRefused) {
  const fs::path folder = dir_ / "Vantrelo";
  fs::create_directory(folder);
  const fs::path victim = dir_ / "victim";
  testing::write_file(victim, std::string(19, 'v'));

  fs::create_symlink(victim, folder / "block");
  auto via_link = Mapping::open(folder / "block", 4096);
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(testing::read_file(victim), std::string(19, 'v'));
  fs::remove(folder / "block");

  ASSERT_EQ(::mkfifo((folder / "block").c_str(), 0600), 0);
  auto on_fifo = Mapping::open(folder / "block", 4096);
  ASSERT_FALSE(on_fifo);
  EXPECT_EQ(on_fifo.error(), std::errc::invalid_argument);
  fs::remove(folder / "block");

  if (::geteuid() == 0) {  // only root can make a file another user owns
    testing::write_file(folder / "block", std::string(19, 'o'));
    ASSERT_EQ(::chown((folder / "block").c_str(), 65534, 65534), 0);
    auto others = Mapping::open(folder / "block", 4096);
    ASSERT_FALSE(others);
    EXPECT_EQ(others.error(), std::errc::permission_denied);
    EXPECT_EQ(fs::file_size(folder / "block"), 19u);
  }
}

TEST_F(SharedFile, FolderOfAnotherUserIsRefused) {
  // A folder planted by another user (made here by root), or, without root, the world's
  // writable temporary folder, which is not the user's either.
  fs::path folder = dir_ / "Vantrelo";
  if (::geteuid() == 0) {
    fs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  } else {
    folder = "/tmp";
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || st.st_uid == ::geteuid()) GTEST_SKIP() << "no folder of another user";
  }
  const fs::path block = folder / ("vt-shared-file-" + std::to_string(::getpid()));
  auto in_foreign = Mapping::open(block, 4096);
  EXPECT_FALSE(in_foreign);
  if (!in_foreign) {
    EXPECT_EQ(in_foreign.error(), std::errc::permission_denied);
  }
  EXPECT_FALSE(fs::exists(block));
  fs::remove(block);

  // A link in the folder's place is not followed either, even to a folder of the user's own.
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "linked");
  auto via_link = Mapping::open(dir_ / "linked" / "block", 4096);
  EXPECT_FALSE(via_link);
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "block"));
}
#endif

}  // namespace
}  // namespace vt::shared_file
