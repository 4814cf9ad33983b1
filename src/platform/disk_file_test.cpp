/*
 * Runs File against real files in a temporary folder, through creating, appending, patching,
 * cutting and reopening, and compares the bytes left on disk. The last test checks the free
 * functions. Calls that return an error code are wrapped in EXPECT_FALSE, because a code that
 * converts to false means success.
 */
#include "platform/disk_file.h"

#include <gtest/gtest.h>

#include <array>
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
  // Had the patch moved the position, this would overwrite "45"; it lands at 10 and makes the
  // length 12.
  EXPECT_FALSE(file->write(text("XY")));  // still at the end
  EXPECT_EQ(file->length().value_or(0), 12u);
  EXPECT_FALSE(file->set_length(6));
  // The cut leaves "01ab45", so the mark must land at offset 6 with no gap before it.
  EXPECT_FALSE(file->write(text("!")));  // the end moved with the cut
  EXPECT_FALSE(file->flush());
  EXPECT_FALSE(file->close());
  EXPECT_EQ(testing::read_file(path).value_or(""), "01ab45!");
  EXPECT_FALSE(file->close());  // once only
}

// A file opened again is read at an offset, short at its end, and patched in place; a
// missing one is not made.
TEST(DiskFile, AnExistingFileIsReadAndPatchedInPlace) {
  testing::TempDir dir("disk-file");
  const auto path = dir.path / "a.wav";
  EXPECT_EQ(File::open_existing(path).error(), std::errc::no_such_file_or_directory);
  {
    auto made = File::create_new(path);
    ASSERT_TRUE(made);
    EXPECT_FALSE(made->write(text("0123456789")));
    // Closed before the reopening below: on Windows this handle shares the file for reading only,
    // and a second open for writing would fail.
    EXPECT_FALSE(made->close());
  }
  auto file = File::open_existing(path);
  ASSERT_TRUE(file) << file.error().message();
  std::array<std::byte, 4> four{};
  EXPECT_EQ(file->read_at(3, four).value_or(0), 4u);
  EXPECT_EQ(std::memcmp(four.data(), "3456", 4), 0);
  EXPECT_EQ(file->read_at(8, four).value_or(0), 2u);  // two bytes before the end
  EXPECT_FALSE(file->write_at(0, text("ab")));
  // "ab23456789" cut to five bytes is the "ab234" expected below.
  EXPECT_FALSE(file->set_length(5));
  EXPECT_FALSE(file->close());
  EXPECT_EQ(testing::read_file(path).value_or(""), "ab234");
}

TEST(DiskFile, FreeSpaceFullDiskAndLocalTime) {
  testing::TempDir dir("disk-file");
  EXPECT_TRUE(free_bytes(dir.path).has_value());
  // The query needs a path that exists; it does not fall back to the nearest existing parent.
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
  // This code belongs to the generic category, which is_disk_full() turns down before it looks at
  // the number.
  EXPECT_FALSE(is_disk_full(std::make_error_code(std::errc::io_error)));
  const std::time_t now = std::time(nullptr);
  std::tm t{};
#ifdef _WIN32
  ::localtime_s(&t, &now);
#else
  ::localtime_r(&now, &t);
#endif
  // The clock is read a second time here and may have ticked on, so month and second are checked
  // against ranges only. 60 allows for a leap second.
  const LocalTime l = local_time();
  EXPECT_EQ(l.year, t.tm_year + 1900);
  EXPECT_GE(l.month, 1);
  EXPECT_LE(l.month, 12);
  EXPECT_LE(l.second, 60);
}

}  // namespace
}  // namespace vt::disk_file
