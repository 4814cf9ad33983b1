/*
 * Writes one broadcast object to disk so that it turns up under its final name in a single step.
 * The key and name are checked first, then the parent folder is made, the bytes go to a temporary
 * file beside the target, and a rename puts that file in place. The first step that fails ends the
 * call with its own message.
 */
#include "engine/live/dev_folder.h"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <system_error>

#include "platform/path_text.h"

namespace vt::dev_folder {
namespace {

// One plain path component: what the broadcast names may be, nothing that climbs or roots.
bool plain_component(std::string_view part) {
  return !part.empty() && part != "." && part != ".." && part.find('/') == std::string_view::npos &&
         part.find('\\') == std::string_view::npos && part.find('\0') == std::string_view::npos;
}

// Plain components joined by "/": the segment's own subfolder ("s/7-12.m4s"), never more.
bool plain_path(std::string_view path) {
  while (true) {
    const auto slash = path.find('/');
    // Without a further slash, substr(0, npos) is the whole rest. "a//b" gives "a" and then an
    // empty part, which is refused; "s/" ends the same way.
    if (!plain_component(path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

std::expected<void, std::string> dev_folder_write(const DevFolderSink& sink, std::string_view key,
                                                  std::string_view name, std::span<const std::uint8_t> bytes) {
  if (!plain_component(key) || !plain_path(name)) return std::unexpected(fmt::format("檔名不對:{}", name));
  const std::filesystem::path target = sink.folder / "live" / path_text::to_path(key) / path_text::to_path(name);
  const std::filesystem::path parent = target.parent_path();
  const std::string file = path_text::to_text(target.filename());
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("建不了資料夾 {}:{}", path_text::to_text(parent), ec.message()));
  // In the target's own folder, so the rename stays within one file system; 7-12.m4s is written as
  // .7-12.m4s.tmp.
  const std::filesystem::path temporary = parent / path_text::to_path(fmt::format(".{}.tmp", file));
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a late write error shows here, before the rename.
    if (out) out.close();
    if (!out) {
      const std::error_code write_error(errno ? errno : EIO, std::generic_category());
      return std::unexpected(fmt::format("寫不了 {}:{}", path_text::to_text(temporary), write_error.message()));
    }
  }
  std::filesystem::rename(temporary, target, ec);
  if (ec) return std::unexpected(fmt::format("改不了名 {}:{}", name, ec.message()));
  return {};
}

}  // namespace vt::dev_folder
