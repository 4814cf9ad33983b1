#pragma once
// A folder of the test's own where the shared-memory folder (folders::shared_memory, and so
// daw_link::default_path()) lies for the object's life: the variable that names that folder
// on this system points at a fresh temporary folder meanwhile.
#include <filesystem>
#include <string_view>

#include "platform/path_text.h"
#include "testing/env_var.h"
#include "testing/temp_dir.h"

namespace vt::testing {

class SharedMemoryDir {
 public:
  explicit SharedMemoryDir(std::string_view prefix)
      : dir_(prefix), var_(kVariable, path_text::to_text(dir_.path).c_str()) {}

  const std::filesystem::path& path() const { return dir_.path; }
  // Where daw_link::default_path() points meanwhile.
  std::filesystem::path link_path() const { return dir_.path / "Vantrelo" / "daw-link"; }

 private:
#if defined(_WIN32)
  static constexpr const char* kVariable = "LOCALAPPDATA";
#else
  static constexpr const char* kVariable = "XDG_RUNTIME_DIR";
#endif
  TempDir dir_;
  EnvVar var_;
};

}  // namespace vt::testing
