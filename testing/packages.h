#pragma once
// Update packages for the tests: a gzip-compressed tar archive made by Debian's tar from a list
// of files, as a release's package holds them. Test code.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/spawn.h"
#include "testing/temp_dir.h"

namespace vt::testing {

// Writes a file that may be run.
inline void write_program(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  write_file(p, text);
  std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                      std::filesystem::perms::others_read);
}

// Runs a tool to its end; true when it succeeded.
inline bool run_tool(const std::filesystem::path& program, std::vector<std::string> args) {
  spawn::Spec spec{program, std::move(args), {{"PATH", "/usr/bin:/bin"}}, {}, std::chrono::seconds(30)};
  auto r = spawn::run(spec, [](spawn::Stream, std::string_view) {});
  return r && !r->timed_out && r->exit_code == 0;
}

// The archive's bytes for `files` (name and content; a name ending in "*" is a program, the
// "*" not part of it), put together in `scratch`; empty when tar fails.
inline std::string tar_package(const std::filesystem::path& scratch,
                               const std::vector<std::pair<std::string, std::string>>& files) {
  const std::filesystem::path content = scratch / "package-content";
  std::filesystem::remove_all(content);
  std::filesystem::create_directories(content);
  for (auto [name, text] : files) {
    const bool program = name.ends_with('*');
    if (program) name.pop_back();
    std::filesystem::create_directories((content / name).parent_path());
    if (program)
      write_program(content / name, text);
    else
      write_file(content / name, text);
  }
  const std::filesystem::path out = scratch / "package.tar.gz";
  if (!run_tool("/usr/bin/tar", {"--create", "--gzip", "--file", out.string(), "--directory", content.string(), "."}))
    return {};
  return read_file(out).value_or("");
}

}  // namespace vt::testing
