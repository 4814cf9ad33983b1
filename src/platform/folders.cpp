#include "platform/folders.h"

#include <cstdlib>
#include <string_view>

namespace vt::folders {
namespace {

// An environment value that can serve as a folder: set, non-empty and absolute (the XDG
// rules say a relative value is to be ignored).
const char* absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return nullptr;
  return v;
}

}  // namespace

std::filesystem::path temporary() {
  if (const char* t = absolute_env("TMPDIR")) return t;
  return "/tmp";
}

std::filesystem::path shared_memory() {
  if (const char* r = absolute_env("XDG_RUNTIME_DIR")) return r;
  return "/dev/shm";
}

std::filesystem::path local_data() {
  if (const char* d = absolute_env("XDG_DATA_HOME")) return d;
  if (const char* h = absolute_env("HOME")) return std::filesystem::path(h) / ".local" / "share";
  return temporary();
}

}  // namespace vt::folders
