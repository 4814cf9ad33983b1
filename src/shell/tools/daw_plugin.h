#pragma once
// The DAW plug-in installer: finding the plug-in that ships in the application's resources and
// putting it where DAW hosts look for it.
//
// Here the CLAP module goes into the user's CLAP folder (platform/plugin_install.h). On Windows
// the VST3 bundle goes into the system-wide VST3 folder through an elevated PowerShell copy:
// its folder, script and parameter text are built here as text (the elevated launch belongs to
// the Windows platform layer).
//
// Threads: any ordinary thread; install blocks while it copies.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vt::daw_plugin {

inline constexpr std::string_view kPluginFolder = "DAW Plugin";

// The plug-in folder (the resources' "DAW Plugin") when the shipped bundle is in it; looked up
// afresh on every call.
[[nodiscard]] std::optional<std::filesystem::path> shipped_plugin(const std::filesystem::path& resource_dir);

// Copies the bundle from the plug-in folder to where hosts look; answers that folder.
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

}  // namespace vt::daw_plugin
