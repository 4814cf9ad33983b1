#pragma once
// The DAW plug-in installer: finding the plug-in that ships in the application's resources and
// putting it where DAW hosts look for it.
//
// On Linux the CLAP module goes into the user's CLAP folder (platform/plugin_install.h). On
// Windows the VST3 bundle goes into the system-wide VST3 folder through an elevated PowerShell
// copy: its folder, script and parameter text are built here as text, and the elevated launch
// is the platform's (platform/elevate.h).
//
// Threads: any ordinary thread; install blocks while it copies (on Windows until the user has
// answered the consent dialog and the copy has ended).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/elevate.h"

namespace vt::daw_plugin {

inline constexpr std::string_view kPluginFolder = "DAW Plugin";
inline constexpr std::string_view kVst3Bundle = "Vantrelo.vst3";

// The texts of an elevated copy that did not happen.
inline constexpr std::string_view kDeclined =
    "沒有通過管理員確認(在 Windows 的確認視窗按了「否」),外掛沒有安裝。要裝的話再按一次,在確認視窗按「是」";
inline constexpr std::string_view kNoProcess = "安裝用的程序沒有開起來";

// The plug-in folder (the resources' "DAW Plugin") when the shipped bundle is in it; looked up
// afresh on every call.
[[nodiscard]] std::optional<std::filesystem::path> shipped_plugin(const std::filesystem::path& resource_dir);

// Copies the bundle from the plug-in folder to where hosts look; answers that folder (on
// Windows install_elevated with the CommonProgramFiles folder and elevate::run).
[[nodiscard]] std::expected<std::filesystem::path, std::string> install(const std::filesystem::path& plugin_folder);

// The Windows road.

// The system-wide VST3 folder: the value of CommonProgramFiles (or "C:\Program Files\Common
// Files" without it) joined with "VST3".
[[nodiscard]] std::string vst3_folder(std::optional<std::string_view> common_program_files);

// `path` as the inside of a single-quoted PowerShell string: bytes that are not UTF-8 become
// U+FFFD, and every character PowerShell reads as a single quote (' and the four typographic
// ones) is doubled.
[[nodiscard]] std::string quote_ps(std::string_view path);

// The one-line script that copies `shipped` into `folder` as `installed`: to a temporary name
// beside it first, then renamed into place (the old bundle moved aside and removed only once
// the new one is in), so a failed copy leaves the old plug-in installed.
[[nodiscard]] std::string install_script(std::string_view folder, std::string_view installed, std::string_view shipped);

// The parameter text for powershell.exe that runs `script`, quoted for the Windows command line.
[[nodiscard]] std::string powershell_parameters(std::string_view script);

// A program run with administrator rights (elevate::run on Windows).
using RunElevated =
    std::function<std::expected<std::uint32_t, elevate::Refused>(std::string_view program, std::string_view parameters)>;

// The Windows road: copies kVst3Bundle from the plug-in folder into vst3_folder(
// common_program_files) through powershell.exe run by `run`; answers that VST3 folder, or the
// text the page shows: kDeclined, "開不了安裝用的程序(Windows 錯誤碼 N)", kNoProcess, or
// "複製外掛到 FOLDER 失敗(exit N)".
[[nodiscard]] std::expected<std::string, std::string> install_elevated(const std::filesystem::path& plugin_folder,
                                                                       std::optional<std::string_view> common_program_files,
                                                                       const RunElevated& run);

}  // namespace vt::daw_plugin
