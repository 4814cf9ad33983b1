#include "platform/std_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vt::std_streams {

std::FILE* keep_stdout() {
  std::fflush(stdout);
  const int fd = ::dup(STDOUT_FILENO);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "w");
  if (!f) ::close(fd);
  return f;
}

std::error_code redirect_to_file(const std::filesystem::path& file, std::string_view banner) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return {errno, std::system_category()};
  while (!banner.empty()) {
    const ssize_t n = ::write(fd, banner.data(), banner.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // other write failures are not worth failing start-up for
    banner.remove_prefix(static_cast<std::size_t>(n));
  }
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);  // the two standard descriptors keep the file open
  return {};
}

}  // namespace vt::std_streams
