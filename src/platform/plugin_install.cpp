#include "platform/plugin_install.h"

#include <cstdlib>
#include <system_error>

#include "platform/path_text.h"
#include "platform/process.h"

namespace vt::plugin_install {

namespace {

namespace fs = std::filesystem;

// Removes a temporary copy when the install ends, however it ends.
struct Scratch {
  fs::path path;
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);  // a leftover hidden copy costs only space
  }
};

std::string failed(std::string_view what, const std::error_code& ec) {
  return std::string(what) + ":" + ec.message();
}

}  // namespace

std::string_view bundle_name() { return "Vantrelo.clap"; }

std::optional<fs::path> user_folder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home || !fs::path(home).is_absolute()) return std::nullopt;
  return fs::path(home) / ".clap";
}

std::expected<void, std::string> copy_in(const fs::path& bundle, const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(failed("建不了資料夾", ec));
  const std::string name = path_text::to_text(bundle.filename());
  const std::string tag = std::to_string(process::id());
  // Hidden names without the bundle's extension: no host loads a half-made copy.
  const Scratch fresh{folder / ("." + name + ".new-" + tag)};
  const Scratch old{folder / ("." + name + ".old-" + tag)};
  fs::remove_all(fresh.path, ec);
  fs::copy(bundle, fresh.path, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) return std::unexpected(failed("複製失敗", ec));

  const fs::path installed = folder / name;
  // A folder cannot be renamed over another one: the old bundle steps aside first.
  const bool aside = fs::is_directory(fs::symlink_status(installed, ec));
  if (aside) {
    fs::rename(installed, old.path, ec);
    if (ec) return std::unexpected(failed("舊的外掛搬不開", ec));
  }
  fs::rename(fresh.path, installed, ec);
  if (ec) {
    std::error_code back;
    if (aside) fs::rename(old.path, installed, back);  // the old bundle stays in place
    return std::unexpected(failed("換不上新的外掛", ec));
  }
  return {};
}

}  // namespace vt::plugin_install
