#pragma once
// Where DAW hosts look for plug-ins, and putting the application's plug-in there: the face the
// plug-in installer needs of the system. On Linux the CLAP module goes into the user's own
// CLAP folder, which needs no administrator. On Windows (plugin_install_win.cpp) only the
// bundle's name is here: the VST3 bundle goes into the system-wide VST3 folder through an
// elevated copy, whose script the shell builds and whose launch is platform/elevate.h.
//
// Threads: any ordinary thread; copy_in blocks while it copies.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vt::plugin_install {

// The plug-in's bundle name on this system: "Vantrelo.clap", or "Vantrelo.vst3" on Windows.
[[nodiscard]] std::string_view bundle_name();

// Linux: the folder hosts scan for the user's plug-ins: $HOME/.clap; none without HOME.
[[nodiscard]] std::optional<std::filesystem::path> user_folder();

// Linux: copies the bundle (a file, or a folder with everything in it) into `folder` under its own
// name, creating the folder when needed. The copy goes to a hidden temporary name first and is
// then renamed over the installed bundle, so a copy that fails leaves the old one in place
// (and nothing of the new one behind).
[[nodiscard]] std::expected<void, std::string> copy_in(const std::filesystem::path& bundle,
                                                       const std::filesystem::path& folder);

}  // namespace vt::plugin_install
