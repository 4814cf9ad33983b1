#include "platform/std_streams.h"

#include <unistd.h>

namespace vt::std_streams {

std::FILE* keep_stdout() {
  std::fflush(stdout);
  const int fd = ::dup(STDOUT_FILENO);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "w");
  if (!f) ::close(fd);
  return f;
}

}  // namespace vt::std_streams
