/*
 * Implements File over a Win32 handle stored as an integer, with -1 for closed. write() uses the
 * handle's file position, and because positioned transfers move that position too, write_at() and
 * read_at() save it first and restore it afterwards. That takes several calls on one handle, so a
 * File must not be used by two threads at once. Failures come back as error codes from
 * win_text::last_error().
 */
#include "platform/disk_file.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "platform/win_text.h"

namespace vt::disk_file {
namespace {

// Atomic because the delay may be set on one thread while another is in flush(); zero or less
// means no wait.
std::atomic<std::int64_t> flush_delay_ms{0};

constexpr std::intptr_t kClosed = -1;  // INVALID_HANDLE_VALUE

// ERROR_DISK_QUOTA_EXCEEDED, which the toolchain's headers lack.
constexpr DWORD kQuotaExceeded = 1295;

HANDLE handle(std::intptr_t fd) { return reinterpret_cast<HANDLE>(fd); }

// One WriteFile call takes at most a DWORD's worth.
DWORD chunk(std::span<const std::byte> bytes) {
  // Limited before the cast, since a size of exactly 4 GiB would narrow to 0. With this limit 2.5
  // GiB goes out as 1, 1 and 0.5 GiB.
  return static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
}

}  // namespace

std::expected<File, std::error_code> File::create_new(const std::filesystem::path& path) {
  // Others may read a take while it is written (a player showing its length), never write it.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW signals failure with INVALID_HANDLE_VALUE, not with null.
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win_text::last_error());
  return File(reinterpret_cast<std::intptr_t>(h));
}

std::expected<File, std::error_code> File::open_existing(const std::filesystem::path& path) {
  // The share mode admits other readers only, so this fails while another handle has the file open
  // for writing.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win_text::last_error());
  return File(reinterpret_cast<std::intptr_t>(h));
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, kClosed)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed before the new one replaces it, or it would leak. The check
    // above keeps a self-move from closing the handle it is meant to keep.
    if (fd_ != kClosed) ::CloseHandle(handle(fd_));
    fd_ = std::exchange(other.fd_, kClosed);
  }
  return *this;
}

File::~File() {
  if (fd_ != kClosed) ::CloseHandle(handle(fd_));
}

std::error_code File::write(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!::WriteFile(handle(fd_), bytes.data(), chunk(bytes), &n, nullptr)) return win_text::last_error();
    bytes = bytes.subspan(n);
  }
  return {};
}

std::error_code File::write_at(std::uint64_t offset, std::span<const std::byte> bytes) {
  // A positioned write moves the handle's position too: put it back for write().
  LARGE_INTEGER here{};
  // Moving by zero from the current place changes nothing and reports where the position is.
  if (!::SetFilePointerEx(handle(fd_), LARGE_INTEGER{}, &here, FILE_CURRENT)) return win_text::last_error();
  std::error_code error;
  // An error ends the loop but not the function, because the position still has to be put back.
  while (!bytes.empty() && !error) {
    OVERLAPPED at{};
    // OVERLAPPED takes the offset as two 32-bit halves: 0x100000005 becomes 5 here and 1 in
    // OffsetHigh. The handle was opened without FILE_FLAG_OVERLAPPED, so the call still waits
    // until the transfer is done.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!::WriteFile(handle(fd_), bytes.data(), chunk(bytes), &n, &at)) error = win_text::last_error();
    bytes = bytes.subspan(n);
    offset += n;
  }
  // The first error wins: a failure to restore the position is returned only when the write itself
  // succeeded.
  if (!::SetFilePointerEx(handle(fd_), here, nullptr, FILE_BEGIN) && !error) error = win_text::last_error();
  return error;
}

std::expected<std::size_t, std::error_code> File::read_at(std::uint64_t offset, std::span<std::byte> out) const {
  // A positioned read moves the handle's position too: put it back for write().
  LARGE_INTEGER here{};
  if (!::SetFilePointerEx(handle(fd_), LARGE_INTEGER{}, &here, FILE_CURRENT)) return std::unexpected(win_text::last_error());
  std::size_t got = 0;
  std::error_code error;
  while (got < out.size()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset + got);
    at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(out.size() - got, 1u << 30));
    if (!::ReadFile(handle(fd_), out.data() + got, want, &n, &at)) {
      // A read at an explicit offset at or past the end fails with ERROR_HANDLE_EOF instead of
      // returning zero bytes. That is the normal short read, so the bytes gathered so far are
      // still returned.
      if (::GetLastError() != ERROR_HANDLE_EOF) error = win_text::last_error();
      break;
    }
    if (n == 0) break;
    got += n;
  }
  if (!::SetFilePointerEx(handle(fd_), here, nullptr, FILE_BEGIN) && !error) error = win_text::last_error();
  // After a real error the partial count is dropped, though `out` may already hold some bytes.
  if (error) return std::unexpected(error);
  return got;
}

std::expected<std::uint64_t, std::error_code> File::length() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(handle(fd_), &size)) return std::unexpected(win_text::last_error());
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::error_code File::set_length(std::uint64_t length) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(length);
  // SetEndOfFile cuts or extends the file at the current position, so the move has to come first.
  // It also leaves write() continuing at the new end.
  if (!::SetFilePointerEx(handle(fd_), at, nullptr, FILE_BEGIN)) return win_text::last_error();
  if (!::SetEndOfFile(handle(fd_))) return win_text::last_error();
  return {};
}

std::error_code File::flush() {
  if (const std::int64_t ms = flush_delay_ms.load(); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return ::FlushFileBuffers(handle(fd_)) ? std::error_code() : win_text::last_error();
}

std::error_code File::close() {
  // Marked closed before the call, so neither the destructor nor a second close() can pass the
  // same handle to CloseHandle again, where it might by then belong to something else.
  const std::intptr_t fd = std::exchange(fd_, kClosed);
  if (fd == kClosed) return {};
  return ::CloseHandle(handle(fd)) ? std::error_code() : win_text::last_error();
}

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) {
  ULARGE_INTEGER available{};  // what this user may still use, quotas counted
  if (!::GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return static_cast<std::uint64_t>(available.QuadPart);
}

bool is_disk_full(std::error_code error) {
  // The numbers below have this meaning only in the system category; the same value in another
  // category is a different error.
  if (error.category() != std::system_category()) return false;
  const auto code = static_cast<DWORD>(error.value());
  return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL || code == kQuotaExceeded;
}

LocalTime local_time() {
  SYSTEMTIME t{};
  ::GetLocalTime(&t);
  // SYSTEMTIME holds the full year and counts months from 1, so nothing needs adjusting.
  return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

void slow_flush_for_testing(std::chrono::milliseconds delay) { flush_delay_ms.store(delay.count()); }

}  // namespace vt::disk_file
