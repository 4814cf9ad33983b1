/*
 * Puts a downloaded package in place of the program's folder on Linux. install checks the
 * installation, unpacks the package with tar into a scratch folder beside it, checks the result,
 * and then swaps the folders with two renames; the installation's content is not touched before
 * the first of them. The old folder moves into the scratch folder, so Scratch deletes it on the
 * way out. Starting the new program is a separate step, which the caller takes with restart.
 */
#include "platform/update_install.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>

#include "platform/path_text.h"
#include "platform/spawn.h"

namespace vt::update_install {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTar = "/usr/bin/tar";
constexpr auto kUnpackLimit = std::chrono::minutes(2);

// Removes the folder with everything in it when the install ends, however it ends.
struct Scratch {
  fs::path path;
  ~Scratch() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);  // a leftover costs only space
  }
};

bool writable(const fs::path& p) { return ::access(p.c_str(), W_OK) == 0; }

// symlink_status does not follow links, so a link to a file is refused, as is a missing path.
bool regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

}  // namespace

std::string_view platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux";
#endif
}

Installation running() {
  std::error_code ec;
  // The link follows the file itself, so once install has moved the old executable it no longer
  // names the installation: take the Installation before installing.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return {exe.parent_path(), exe};
}

std::expected<void, std::string> install(const Installation& at, std::string_view package) {
  const fs::path folder = at.folder;
  if (folder.empty() || at.executable.parent_path() != folder)
    return std::unexpected(std::string("找不到這個程式的安裝資料夾"));
  if (!regular(folder / kMarker))
    return std::unexpected(path_text::to_text(folder) +
                           " 不是 Vantrelo 自己的安裝資料夾(套件管理員裝的版本請用套件管理員更新)");
  const fs::path parent = folder.parent_path();
  // The swap changes entries in the parent, and moving a folder to another parent needs write
  // permission on the folder itself.
  if (!writable(folder) || !writable(parent)) return std::unexpected("沒有權限改 " + path_text::to_text(folder));

  // Beside the installation, so that the folders change places by renaming.
  std::string pattern = path_text::to_text(parent / ".vantrelo-update-XXXXXX");
  // mkdtemp writes the chosen name over the X's in pattern, which Scratch then takes.
  if (!::mkdtemp(pattern.data())) return std::unexpected(std::string("建不了暫存資料夾:") + std::strerror(errno));
  const Scratch scratch{pattern};
  const fs::path archive = scratch.path / "package.tar.gz";
  const fs::path fresh = scratch.path / "new";
  const fs::path old = scratch.path / "old";
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(package.data(), static_cast<std::streamsize>(package.size()));
    // Closed before the test, so that an error while flushing the last bytes counts too.
    out.close();
    if (!out) return std::unexpected("寫不了暫存檔 " + path_text::to_text(archive));
  }
  std::error_code ec;
  if (!fs::create_directory(fresh, ec)) return std::unexpected("建不了暫存資料夾:" + ec.message());

  std::string last_error;
  const spawn::Spec tar{kTar,
                        {"--extract", "--gzip", "--file", path_text::to_text(archive), "--directory",
                         path_text::to_text(fresh), "--no-same-owner"},
                        {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}},
                        {},
                        kUnpackLimit};
  auto unpacked = spawn::run(tar, [&](spawn::Stream s, std::string_view line) {
    if (s == spawn::Stream::err && !line.empty()) last_error = std::string(line);
  });
  if (!unpacked) return std::unexpected("解不開套件:" + unpacked.error());
  if (unpacked->timed_out) return std::unexpected(std::string("解不開套件:超過時間"));
  if (unpacked->exit_code != 0) return std::unexpected("解不開套件:" + (last_error.empty() ? "tar 失敗" : last_error));

  const fs::path program = fresh / at.executable.filename();
  if (!regular(program) || (fs::status(program, ec).permissions() & fs::perms::owner_exec) == fs::perms::none)
    return std::unexpected("套件裡沒有程式 " + path_text::to_text(at.executable.filename()));
  // Without the marker the new folder would be refused by the next update.
  if (!regular(fresh / kMarker)) return std::unexpected("套件裡沒有 " + std::string(kMarker) + ",不是 Vantrelo 的安裝資料夾");

  // rename cannot replace a folder that has content, so the old one goes first; for a moment no
  // folder has the installation's name.
  fs::rename(folder, old, ec);
  if (ec) return std::unexpected(path_text::to_text(folder) + " 搬不開:" + ec.message());
  fs::rename(fresh, folder, ec);
  if (ec) {
    // A separate error code keeps the reason of the failed rename for the message.
    std::error_code back;
    fs::rename(old, folder, back);  // the old version stays in place
    return std::unexpected("換不上新版:" + ec.message());
  }
  return {};
}

void remove_leftovers() {}

std::string restart(const fs::path& program, char* const* argv) {
  ::execv(program.c_str(), argv);
  return std::string("開不了新版 ") + path_text::to_text(program) + ":" + std::strerror(errno);
}

}  // namespace vt::update_install
