#pragma once
// A fresh folder for one test, removed with everything in it afterwards, and the small file
// helpers the tests around it use.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/folders.h"
#include "platform/path_text.h"

namespace vt::testing {

struct TempDir {
  std::filesystem::path path;
  // A new folder "{base}/vt-{prefix}-XXXXXX", the user's alone; base defaults to the system's
  // temporary folder. Empty when it cannot be made (the test's first use of it then fails).
  explicit TempDir(std::string_view prefix, const std::filesystem::path& base = folders::temporary()) {
    path = folders::make_private(base, "vt-" + std::string(prefix) + "-").value_or(std::filesystem::path());
  }
  ~TempDir() {
    if (path.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The names in the folder, sorted: what a write left behind.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path))
      out.push_back(path_text::to_text(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
  }
};

inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The file's bytes; none when it cannot be opened.
[[nodiscard]] inline std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Everything under `root` as sorted lines, "path=content" for a file and "path/" for a folder:
// what a change to a folder left.
[[nodiscard]] inline std::vector<std::string> tree(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const auto rel = path_text::to_text(std::filesystem::relative(e.path(), root));
    out.push_back(e.is_regular_file() ? rel + "=" + read_file(e.path()).value_or("?") : rel + "/");
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vt::testing
