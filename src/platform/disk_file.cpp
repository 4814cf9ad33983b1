/*
 * Wraps a POSIX descriptor in a move-only owner and returns failed system calls as error codes
 * taken from errno. write() advances the descriptor's own position, while write_at() and read_at()
 * pass an offset with each call and leave it alone, so appends and patches can be mixed.
 */
#include "platform/disk_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <thread>
#include <utility>

namespace vt::disk_file {
namespace {

// Call it straight after the failing call, before another one can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

std::atomic<std::int64_t> flush_delay_ms{0};

}  // namespace

std::expected<File, std::error_code> File::create_new(const std::filesystem::path& path) {
  // O_CREAT with O_EXCL makes the check and the creation one step, so two callers cannot both
  // create the same name.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(last_error());
  return File(fd);
}

std::expected<File, std::error_code> File::open_existing(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  return File(fd);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code File::write(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // A write may take fewer bytes than asked: if 4 of 10 go out, the next pass sends the other 6.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code File::write_at(std::uint64_t offset, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

std::expected<std::size_t, std::error_code> File::read_at(std::uint64_t offset, std::span<std::byte> out) const {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // Zero means the end of the file, so the caller gets a short count and no error.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::expected<std::uint64_t, std::error_code> File::length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(st.st_size);
}

std::error_code File::set_length(std::uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return last_error();
  // ftruncate leaves the position where it was. After a cut from 12 bytes to 6, the next write()
  // would land at 12 and leave a gap of zeros.
  if (::lseek(fd_, static_cast<off_t>(length), SEEK_SET) < 0) return last_error();
  return {};
}

std::error_code File::flush() {
  if (const std::int64_t ms = flush_delay_ms.load(); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return ::fsync(fd_) == 0 ? std::error_code() : last_error();
}

std::error_code File::close() {
  // The descriptor is given up before the call, so the destructor cannot close it again even when
  // closing reports an error. A second close() finds -1 and succeeds.
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  return ::close(fd) == 0 ? std::error_code() : last_error();
}

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
  // 4096 give 4096000 bytes.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

bool is_disk_full(std::error_code error) {
  return error.category() == std::system_category() && (error.value() == ENOSPC || error.value() == EDQUOT);
}

LocalTime local_time() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  // std::tm counts years from 1900 and months from 0, so 125 and 0 become 2025 and 1.
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

void slow_flush_for_testing(std::chrono::milliseconds delay) { flush_delay_ms.store(delay.count()); }

}  // namespace vt::disk_file
