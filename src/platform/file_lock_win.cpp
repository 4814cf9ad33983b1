/*
 * Keeps an exclusive lock on one far-off byte of a file and reads or replaces the content through
 * the same handle. try_hold opens the file and locks the byte without waiting, then gives the
 * handle to a Held; closing that handle ends the lock. Content stays clear of the locked byte, so
 * other handles can read it meanwhile.
 */
#include "platform/file_lock.h"

#include <windows.h>

#include <algorithm>
#include <utility>

#include "platform/win_text.h"

namespace vt::file_lock {
namespace {

HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
// A function, since a constant expression may not contain the cast from a pointer to an integer.
std::intptr_t none() { return reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE); }

// The locked byte, far past any content: LockFileEx locks are enforced on reads and writes of
// their range, and a lock past the end of a file is allowed.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

void close(std::intptr_t h) {
  if (h != none()) ::CloseHandle(handle_of(h));
}

}  // namespace

Held::Held(Held&& other) noexcept : handle_(std::exchange(other.handle_, none())) {}

Held& Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    close(handle_);
    handle_ = std::exchange(other.handle_, none());
  }
  return *this;
}

Held::~Held() { close(handle_); }

std::expected<std::string, std::error_code> Held::read() const {
  std::string out;
  char buffer[4096];
  // The offset goes in as two 32-bit halves. Such a read still moves the handle's file pointer, so
  // write cannot assume that it stands at the start.
  for (std::uint64_t at = 0;;) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!::ReadFile(handle_of(handle_), buffer, sizeof buffer, &got, &where)) {
      // With an explicit offset, a read at the end of the file fails with this code instead of
      // succeeding with 0 bytes; both count as the end.
      if (::GetLastError() == ERROR_HANDLE_EOF) return out;
      return std::unexpected(win_text::last_error());
    }
    if (got == 0) return out;
    out.append(buffer, got);
    at += got;
  }
}

std::error_code Held::write(std::string_view bytes) {
  const HANDLE h = handle_of(handle_);
  LARGE_INTEGER start{};
  // SetEndOfFile cuts at the file pointer, so the move to 0 comes first; the pointer then stays
  // there for the first WriteFile.
  if (!::SetFilePointerEx(h, start, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) return win_text::last_error();
  while (!bytes.empty()) {
    // WriteFile counts in 32 bits, so one call is given at most 1 GiB: 2.5 GiB goes out as 1, 1
    // and 0.5.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr)) return win_text::last_error();
    bytes.remove_prefix(written);
  }
  return ::FlushFileBuffers(h) ? std::error_code() : win_text::last_error();
}

std::expected<std::optional<Held>, std::error_code> try_hold(const std::filesystem::path& path, bool create) {
  // Not inherited by started programs: the lock must end with this process.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(win_text::last_error());
  Held held(reinterpret_cast<std::intptr_t>(h));
  OVERLAPPED where{};
  where.Offset = 0;
  where.OffsetHigh = kLockOffsetHigh;
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
    // What a taken lock gives when the call may not wait; `held` closes the new handle on the way
    // out.
    if (::GetLastError() == ERROR_LOCK_VIOLATION) return std::optional<Held>();
    return std::unexpected(win_text::last_error());
  }
  return std::optional<Held>(std::move(held));
}

}  // namespace vt::file_lock
