#include "platform/whole_file.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vt::whole_file {
namespace {

// Another program holding the file open without letting it be deleted (an editor, a virus
// scanner) makes the move fail: the replacement reports it, the old bytes stay and nothing
// is left beside them.
TEST(WholeFile, AFileHeldOpenAgainstDeletionKeepsItsBytes) {
  testing::TempDir dir("whole-file");
  const auto file = dir.path / "settings.json";
  ASSERT_TRUE(replace(file, "old"));
  const HANDLE held = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const auto r = replace(file, "new");
  ::CloseHandle(held);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == std::errc::permission_denied || r.error() == std::errc::device_or_resource_busy)
      << r.error().value() << " " << r.error().message();
  EXPECT_EQ(read(file), "old");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"settings.json"});
}

}  // namespace
}  // namespace vt::whole_file
