#include "platform/whole_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace vt::whole_file {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

TEST(WholeFile, ReplaceThenReadBack) {
  TempDir dir("whole-file");
  const fs::path file = dir.path / "f.json";
  // Empty, binary with a zero byte, longer than one read buffer, and shorter again.
  const std::string texts[] = {"", std::string("a\0b", 3), std::string(10000, 'x'), "short"};
  for (const std::string& t : texts) {
    ASSERT_TRUE(replace(file, t));
    EXPECT_EQ(read(file), t);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"f.json"});  // no temporary file left
  }
}

// Names outside ASCII (a user's folder, a band's name) reach the system intact.
TEST(WholeFile, ANameOutsideAsciiIsKeptAsItIs) {
  TempDir dir("whole-file");
  const fs::path file = dir.path / fs::path(u8"\u6df7\u97f3-\U0001F3B8.json");
  ASSERT_TRUE(replace(file, "one"));
  ASSERT_TRUE(replace(file, "two"));
  EXPECT_EQ(read(file), "two");
  std::vector<std::string> names;  // as UTF-8 bytes
  for (const auto& e : fs::directory_iterator(dir.path)) {
    const std::u8string name = e.path().filename().u8string();
    names.emplace_back(name.begin(), name.end());
  }
  EXPECT_EQ(names, std::vector<std::string>{"\xE6\xB7\xB7\xE9\x9F\xB3-\xF0\x9F\x8E\xB8.json"});
}

TEST(WholeFile, Failures) {
  TempDir dir("whole-file");
  EXPECT_EQ(read(dir.path / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read(dir.path).error(), std::errc::is_a_directory);
  // No folder to put the temporary file in.
  EXPECT_EQ(replace(dir.path / "none" / "f", "x").error(), std::errc::no_such_file_or_directory);
  // A folder in the target's place stays as it was, and nothing is left beside it.
  fs::create_directories(dir.path / "f" / "inside");
  EXPECT_FALSE(replace(dir.path / "f", "x"));
  EXPECT_TRUE(fs::is_directory(dir.path / "f" / "inside"));
  EXPECT_EQ(dir.names(), std::vector<std::string>{"f"});
}

}  // namespace
}  // namespace vt::whole_file
