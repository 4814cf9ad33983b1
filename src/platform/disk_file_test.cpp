#include "platform/disk_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "testing/temp_dir.h"

namespace vt::disk_file {
namespace {

std::span<const std::byte> text(const char* s) { return std::as_bytes(std::span(s, std::strlen(s))); }

TEST(DiskFile, CreatedNewWrittenPatchedCutAndClosed) {
  testing::TempDir dir("disk-file");
  const auto path = dir.path / "a.wav";
  auto file = File::create_new(path);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(File::create_new(path).error(), std::errc::file_exists);  // never over a file
  EXPECT_FALSE(file->write(text("0123456789")));
  EXPECT_FALSE(file->write_at(2, text("ab")));
  EXPECT_FALSE(file->write(text("XY")));  // still at the end
  EXPECT_EQ(file->length().value_or(0), 12u);
  EXPECT_FALSE(file->set_length(6));
  EXPECT_FALSE(file->write(text("!")));  // the end moved with the cut
  EXPECT_FALSE(file->flush());
  EXPECT_FALSE(file->close());
  EXPECT_EQ(testing::read_file(path).value_or(""), "01ab45!");
  EXPECT_FALSE(file->close());  // once only
}

TEST(DiskFile, FreeSpaceFullDiskAndLocalTime) {
  EXPECT_TRUE(free_bytes("/tmp").has_value());
  EXPECT_FALSE(free_bytes("/nonexistent/vt-nowhere").has_value());
  EXPECT_TRUE(is_disk_full({ENOSPC, std::system_category()}));
  EXPECT_TRUE(is_disk_full({EDQUOT, std::system_category()}));
  EXPECT_FALSE(is_disk_full({EIO, std::system_category()}));
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  const LocalTime l = local_time();
  EXPECT_EQ(l.year, t.tm_year + 1900);
  EXPECT_GE(l.month, 1);
  EXPECT_LE(l.month, 12);
  EXPECT_LE(l.second, 60);
}

}  // namespace
}  // namespace vt::disk_file
