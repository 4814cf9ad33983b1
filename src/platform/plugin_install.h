#pragma once
// Where DAW hosts look for plug-ins, and putting the application's plug-in there: the face the
// plug-in installer needs of the system. Here (Linux) the CLAP module goes into the user's own
// CLAP folder, which needs no administrator; on Windows the VST3 bundle goes into the
// system-wide VST3 folder through an elevated copy (the shell builds that copy's script).
//
// Threads: any ordinary thread; copy_in blocks while it copies.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vt::plugin_install {

// The plug-in's bundle name on this system: "Vantrelo.clap".
[[nodiscard]] std::string_view bundle_name();

// The folder hosts scan for the user's plug-ins: $HOME/.clap; none without HOME.
[[nodiscard]] std::optional<std::filesystem::path> user_folder();

// Copies the bundle (a file, or a folder with everything in it) into `folder` under its own
// name, creating the folder when needed. The copy goes to a hidden temporary name first and is
// then renamed over the installed bundle, so a copy that fails leaves the old one in place
// (and nothing of the new one behind).
[[nodiscard]] std::expected<void, std::string> copy_in(const std::filesystem::path& bundle,
                                                       const std::filesystem::path& folder);

}  // namespace vt::plugin_install
