#pragma once
// Files the recorder writes for a long time: created new (never over an existing file), written
// at their end through the caller's buffer, patched in place at a fixed offset, cut to a length
// and flushed to the disk, and opened again to be repaired; the free space of a volume and the
// local wall-clock time.
//
// Which thread may call what: any ordinary thread (system calls); never the audio callbacks.
// One File is used by one thread at a time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

namespace vt::disk_file {

class File {
 public:
  // Creates `path` for reading and writing; fails with std::errc::file_exists when something
  // of that name exists.
  [[nodiscard]] static std::expected<File, std::error_code> create_new(const std::filesystem::path& path);
  // Opens an existing file for reading and writing (a take to repair); its position is at the start.
  [[nodiscard]] static std::expected<File, std::error_code> open_existing(const std::filesystem::path& path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Appends all of `bytes` at the file's position (interrupted writes are retried).
  [[nodiscard]] std::error_code write(std::span<const std::byte> bytes);
  // Writes `bytes` at `offset` without moving the position used by write().
  [[nodiscard]] std::error_code write_at(std::uint64_t offset, std::span<const std::byte> bytes);
  // Reads into `out` from `offset`, without moving the position; the bytes read (fewer at
  // the end of the file).
  [[nodiscard]] std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<std::byte> out) const;
  [[nodiscard]] std::expected<std::uint64_t, std::error_code> length() const;
  // Sets the file's end; the position used by write() moves there.
  [[nodiscard]] std::error_code set_length(std::uint64_t length);
  // Flushes the file's data and size to the disk.
  [[nodiscard]] std::error_code flush();
  // Closes now, reporting what a delayed write may only show here.
  [[nodiscard]] std::error_code close();

 private:
  // A descriptor on Linux, a HANDLE on Windows; -1 (INVALID_HANDLE_VALUE there) when closed.
  explicit File(std::intptr_t fd) : fd_(fd) {}
  std::intptr_t fd_ = -1;
};

// The bytes of the volume holding `path` that the caller may still use; none when the system
// cannot tell.
[[nodiscard]] std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

// The volume is full, or the caller's disk quota is exhausted.
[[nodiscard]] bool is_disk_full(std::error_code error);

struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
[[nodiscard]] LocalTime local_time();

// Makes every flush() of this process wait `delay` first (a slow disk, for tests); zero: off.
void slow_flush_for_testing(std::chrono::milliseconds delay);

}  // namespace vt::disk_file
