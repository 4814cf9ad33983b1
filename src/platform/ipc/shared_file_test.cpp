#include "platform/ipc/shared_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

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
  auto on_dir = Mapping::open(dir_, 4096);  // a folder is not a file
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

}  // namespace
}  // namespace vt::shared_file
