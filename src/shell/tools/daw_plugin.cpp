/*
 * Finds the shipped plug-in bundle and copies it to the folder where DAW hosts look. Off Windows,
 * install copies directly into the user's folder. On Windows the work is done by text:
 * install_script writes a PowerShell script with its paths quoted by quote_ps,
 * powershell_parameters quotes that script again for the command line, and install_elevated runs
 * it and turns the outcome into a folder or a message. The two quoting layers are independent and
 * must be applied in that order.
 */
#include "shell/tools/daw_plugin.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/folders.h"
#include "platform/path_text.h"
#include "platform/plugin_install.h"
#include "platform/unicode.h"

namespace vt::daw_plugin {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultCommonFiles = "C:\\Program Files\\Common Files";

// What PowerShell takes for a single quote: the apostrophe, the left and right single
// quotation marks, the single low-9 and the single high-reversed-9 quotation marks.
bool single_quote(char32_t c) { return c == U'\'' || c == U'\u2018' || c == U'\u2019' || c == U'\u201A' || c == U'\u201B'; }

// Adds a backslash only where one is lacking, so "D:\Common" and "D:\Common\" both give
// "D:\Common\VST3". An empty folder gives the bare name.
std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '\\') out += '\\';
  out += name;
  return out;
}

}  // namespace

std::optional<fs::path> shipped_plugin(const fs::path& resource_dir) {
  if (resource_dir.empty()) return std::nullopt;
  const fs::path folder = resource_dir / kPluginFolder;
  std::error_code ec;
  // Tests for the bundle itself, since an empty plug-in folder has nothing to install. The
  // error_code overload keeps a failed lookup from throwing.
  if (!fs::exists(fs::status(folder / plugin_install::bundle_name(), ec))) return std::nullopt;
  return folder;
}

std::expected<fs::path, std::string> install(const fs::path& plugin_folder) {
#if defined(_WIN32)
  const auto common = folders::from_environment("CommonProgramFiles");
  // Holds the text that install_elevated receives as a view, so it must outlive that call.
  const std::optional<std::string> common_text = common ? std::optional(path_text::to_text(*common)) : std::nullopt;
  auto folder = install_elevated(plugin_folder, common_text, elevate::run);
  if (!folder) return std::unexpected(folder.error());
  return path_text::to_path(*folder);
#else
  const auto folder = plugin_install::user_folder();
  if (!folder) return std::unexpected(std::string("找不到放外掛的資料夾(沒有設定 HOME)"));
  if (auto copied = plugin_install::copy_in(plugin_folder / plugin_install::bundle_name(), *folder); !copied)
    return std::unexpected(fmt::format("複製外掛到 {} 失敗({})", path_text::to_text(*folder), copied.error()));
  return *folder;
#endif
}

std::string vst3_folder(std::optional<std::string_view> common_program_files) {
  return join(common_program_files.value_or(kDefaultCommonFiles), "VST3");
}

std::string quote_ps(std::string_view path) {
  std::string out;
  // Works on code points because the typographic quotes take three bytes each in UTF-8. Each quote
  // is doubled with itself: O'Brien becomes O''Brien. The surrounding quotes are left to the
  // caller.
  for (const char32_t c : unicode::decode(path)) {
    unicode::append_utf8(out, c);
    if (single_quote(c)) unicode::append_utf8(out, c);
  }
  return out;
}

std::string install_script(std::string_view folder, std::string_view installed, std::string_view shipped) {
  // Both side names lie in the same folder as the installed bundle, so the swap is two renames
  // rather than a second copy.
  const std::string fresh = std::string(installed) + ".new";
  const std::string old = std::string(installed) + ".old";
  // 'Stop' turns cmdlet errors into exceptions, which the catch needs to move the old bundle back.
  // Leftovers go first because Copy-Item would copy into an existing '.new' folder instead of
  // creating it. The last removal ignores errors, as the new bundle is already in place by then.
  // Doubled braces are fmt's escape for single ones.
  return fmt::format(
      "$ErrorActionPreference = 'Stop'; New-Item -ItemType Directory -Force -Path '{0}' | Out-Null; "
      "foreach ($p in '{3}', '{4}') {{ if (Test-Path -LiteralPath $p) {{ Remove-Item -LiteralPath $p -Recurse -Force }} }}; "
      "Copy-Item -LiteralPath '{2}' -Destination '{3}' -Recurse -Force; "
      "if (Test-Path -LiteralPath '{1}') {{ Move-Item -LiteralPath '{1}' -Destination '{4}' }}; "
      "try {{ Move-Item -LiteralPath '{3}' -Destination '{1}' }} "
      "catch {{ if (Test-Path -LiteralPath '{4}') {{ Move-Item -LiteralPath '{4}' -Destination '{1}' }}; throw }}; "
      "if (Test-Path -LiteralPath '{4}') {{ Remove-Item -LiteralPath '{4}' -Recurse -Force -ErrorAction SilentlyContinue }}",
      quote_ps(folder), quote_ps(installed), quote_ps(shipped), quote_ps(fresh), quote_ps(old));
}

std::string powershell_parameters(std::string_view script) {
  // The command line's own quoting: a quote is escaped by a backslash, and backslashes count
  // only before a quote (there they are doubled), the closing one included.
  std::string quoted = "\"";
  // Backslashes are held back until the next character shows whether they need doubling.
  std::size_t backslashes = 0;
  for (const char c : script) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // One backslash before a quote becomes 1 * 2 + 1 = 3: two stand for the backslash, the third
      // escapes the quote.
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  // -Command must stay last, because PowerShell takes everything after it as the command.
  return "-NoProfile -NonInteractive -ExecutionPolicy Bypass -WindowStyle Hidden -Command " + quoted;
}

std::expected<std::string, std::string> install_elevated(const fs::path& plugin_folder,
                                                         std::optional<std::string_view> common_program_files,
                                                         const RunElevated& run) {
  const std::string folder = vst3_folder(common_program_files);
  const std::string installed = join(folder, kVst3Bundle);
  const std::string shipped = path_text::to_text(plugin_folder / kVst3Bundle);
  const auto ran = run("powershell.exe", powershell_parameters(install_script(folder, installed, shipped)));
  if (!ran) {
    switch (ran.error().why) {
      case elevate::Refusal::declined:
        return std::unexpected(std::string(kDeclined));
      case elevate::Refusal::not_started:
        return std::unexpected(fmt::format("開不了安裝用的程序(Windows 錯誤碼 {})", ran.error().code));
      case elevate::Refusal::no_process:
        break;
    }
    // Reached for no_process, and for any reason the switch does not list.
    return std::unexpected(std::string(kNoProcess));
  }
  if (*ran != 0) return std::unexpected(fmt::format("複製外掛到 {} 失敗(exit {})", folder, *ran));
  return folder;
}

}  // namespace vt::daw_plugin
