#include "platform/random.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace vt::random {
namespace {

std::uint32_t from_getrandom(std::span<std::uint8_t> out) {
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

std::uint32_t from_urandom(std::span<std::uint8_t> out) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return static_cast<std::uint32_t>(errno);
  std::size_t done = 0;
  std::uint32_t status = 0;
  while (done < out.size()) {
    ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      status = n < 0 ? static_cast<std::uint32_t>(errno) : static_cast<std::uint32_t>(EIO);
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return status;
}

std::atomic<Source> g_primary{nullptr};
std::atomic<Source> g_fallback{nullptr};

}  // namespace

std::expected<void, std::uint32_t> fill(std::span<std::uint8_t> out) {
  Source primary = g_primary.load(std::memory_order_acquire);
  Source fallback = g_fallback.load(std::memory_order_acquire);
  std::uint32_t first = (primary ? primary : from_getrandom)(out);
  if (first == 0) return {};
  if ((fallback ? fallback : from_urandom)(out) == 0) return {};
  return std::unexpected(first & 0x7fffffffu);
}

void set_sources_for_testing(Source primary, Source fallback) {
  g_primary.store(primary, std::memory_order_release);
  g_fallback.store(fallback, std::memory_order_release);
}

}  // namespace vt::random
