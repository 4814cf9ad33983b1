#include "platform/disk_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#ifdef _WIN32
#include <windows.h>
#endif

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
  testing::TempDir dir("disk-file");
  EXPECT_TRUE(free_bytes(dir.path).has_value());
  EXPECT_FALSE(free_bytes(dir.path / "nonexistent" / "vt-nowhere").has_value());
  struct Case {
    int code;
    bool full;
  } cases[] = {
#ifdef _WIN32
      {ERROR_DISK_FULL, true}, {ERROR_HANDLE_DISK_FULL, true}, {1295, true},  // ERROR_DISK_QUOTA_EXCEEDED
     
      {ERROR_WRITE_FAULT, false}, {ERROR_ACCESS_DENIED, false},
#else
      {ENOSPC, true}, {EDQUOT, true}, {EIO, false}, {EACCES, false},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(is_disk_full({c.code, std::system_category()}), c.full) << c.code;
  EXPECT_FALSE(is_disk_full(std::make_error_code(std::errc::io_error)));
  const std::time_t now = std::time(nullptr);
  std::tm t{};
#ifdef _WIN32
  ::localtime_s(&t, &now);
#else
  ::localtime_r(&now, &t);
#endif
  const LocalTime l = local_time();
  EXPECT_EQ(l.year, t.tm_year + 1900);
  EXPECT_GE(l.month, 1);
  EXPECT_LE(l.month, 12);
  EXPECT_LE(l.second, 60);
}

}  // namespace
}  // namespace vt::disk_file
