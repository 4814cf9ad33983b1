/*
 * Takes an exclusive flock on a regular file and reads or replaces its content through the same
 * descriptor. A successful try_hold passes that descriptor to a Held, its sole owner; closing it,
 * on destruction or when another Held is moved in, releases the lock. Reads and writes give their
 * own offsets, so neither depends on a file position left by the other.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vt::file_lock {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

int fd_of(std::intptr_t h) { return static_cast<int>(h); }

}  // namespace

// The source is left at -1, so the descriptor is closed once, by the new owner.
Held::Held(Held&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Held& Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(fd_of(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

Held::~Held() {
  if (handle_ >= 0) ::close(fd_of(handle_));
}

std::expected<std::string, std::error_code> Held::read() const {
  std::string out;
  char buffer[4096];
  // Reads until pread answers 0: a file of 5000 bytes comes as 4096, then 904, then 0.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd_of(handle_), buffer, sizeof buffer, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

std::error_code Held::write(std::string_view bytes) {
  const int fd = fd_of(handle_);
  // Cut to nothing first, so a shorter text leaves no tail of the longer one before it.
  if (::ftruncate(fd, 0) != 0) return last_error();
  for (off_t at = 0; !bytes.empty();) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    at += n;
  }
  return ::fsync(fd) == 0 ? std::error_code() : last_error();
}

std::expected<std::optional<Held>, std::error_code> try_hold(const std::filesystem::path& path, bool create) {
  // Close on exec: a started program must not carry the lock on past this process.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
  if (fd < 0) return std::unexpected(last_error());
  // Owns the descriptor from here on, so each return below that does not hand it over closes it.
  Held held(fd);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // A lock held elsewhere is an answer, not an error: success with an empty optional.
    if (errno == EWOULDBLOCK) return std::optional<Held>();
    return std::unexpected(last_error());
  }
  return std::optional<Held>(std::move(held));
}

}  // namespace vt::file_lock
