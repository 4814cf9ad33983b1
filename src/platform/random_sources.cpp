/*
 * Two loops that go on until the span is full, since one call may deliver fewer bytes than asked
 * or be interrupted by a signal. Failures come back as errno values.
 */
#include "platform/random_sources.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace vt::random_sources {

std::uint32_t primary(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return static_cast<std::uint32_t>(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::uint32_t fallback(std::span<std::uint8_t> out) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return static_cast<std::uint32_t>(errno);
  std::size_t done = 0;
  std::uint32_t status = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read of 0 bytes sets no errno, so EIO is reported; a status of 0 would pass an unfilled
      // span off as success.
      status = n < 0 ? static_cast<std::uint32_t>(errno) : static_cast<std::uint32_t>(EIO);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return status;
}

}  // namespace vt::random_sources
