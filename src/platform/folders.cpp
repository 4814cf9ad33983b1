/*
 * Chooses per-user folders from environment variables, with fixed fallbacks, and makes new private
 * folders. The variables are read afresh on each call, so a change made by set_environment shows
 * in the next answer. The chosen folders accept absolute values only, while from_environment
 * passes a value on as it stands.
 */
#include "platform/folders.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/path_text.h"

namespace vt::folders {
namespace {

// An environment value that can serve as a folder: set, non-empty and absolute (the XDG
// rules say a relative value is to be ignored).
const char* absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // Covers the empty value too: its first character is the terminating zero, not a slash.
  if (v == nullptr || v[0] != '/') return nullptr;
  return v;
}

}  // namespace

// The copy supplies the terminating zero a string_view may lack; the 1 replaces a value already
// set.
void set_environment(const char* name, std::string_view value) { ::setenv(name, std::string(value).c_str(), 1); }

std::optional<std::filesystem::path> from_environment(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::filesystem::path(v);
}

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

std::expected<std::filesystem::path, std::string> make_private(const std::filesystem::path& base,
                                                             std::string_view prefix) {
  // mkdtemp writes the chosen letters over the six X in place, so it needs a writable buffer,
  // which afterwards holds the real name.
  std::string name = path_text::to_text(base / path_text::to_path(std::string(prefix) + "XXXXXX"));
  if (::mkdtemp(name.data()) == nullptr) return std::unexpected(name + ":" + std::strerror(errno));  // mode 0700
  return path_text::to_path(name);
}

}  // namespace vt::folders
