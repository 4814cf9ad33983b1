#pragma once
// Installing a downloaded update and starting the new version: the one face the self-update
// needs of the system. On Linux an update replaces the application's own folder (the folder
// it runs from, when that folder is Vantrelo's own installation and the user may write it)
// with the package's content and starts the new program in place of this process. On Windows
// (update_install_win.cpp) the package is a Windows Installer package, which the system's
// installer runs in its passive mode (a progress bar, no questions) once this process has
// ended; the installer replaces the program, so nothing is started here.
//
// Threads: any ordinary thread. install blocks while the package is unpacked.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vt::update_install {

// The file that marks a folder as Vantrelo's own installation (an update may replace all of
// it); a folder without it (a package manager's, a build tree) is never replaced.
inline constexpr std::string_view kMarker = ".vantrelo-installation";

// The update manifest's name for this system's packages.
[[nodiscard]] std::string_view platform_key();

struct Installation {
  std::filesystem::path folder;      // replaced as a whole
  std::filesystem::path executable;  // inside `folder`: the program to start afterwards
};

// The running application's installation: the folder of its executable.
[[nodiscard]] Installation running();

// Linux: replaces the installation's folder with the package, a gzip-compressed tar archive
// whose top level holds the folder's content (the marker and the executable among it). On
// failure the installation stays as it was and the text says why.
// Windows: writes the package to a folder of the user's own and starts the system's installer
// on it (run_installer with msiexec.exe of the system folder); fails, with the reason, when the
// package is no Windows Installer package or the installer cannot be started.
[[nodiscard]] std::expected<void, std::string> install(const Installation& at, std::string_view package);

// Windows: writes the package into a fresh folder of the user's own and starts `msiexec` on it,
// "/i PACKAGE /passive /norestart", as a process of its own that outlives this one. The
// installer reads the package while it runs, after this process has ended, so the folder is
// left to remove_leftovers; the folders of earlier installs go first.
[[nodiscard]] std::expected<void, std::string> run_installer(const std::filesystem::path& msiexec,
                                                             std::string_view package);

// Windows: removes the folders that earlier installs left in the temporary folder, once their
// installers are done with them (a package an installer still has open stays, for the next
// time); the shell calls it at every start. Linux: an install leaves nothing behind: nothing.
void remove_leftovers();

// Linux: replaces this process with `program` and the arguments `argv` (NULL-terminated).
// Answers, with the reason, only when that fails. Windows: answers an empty text at once (the
// installer replaces the program while this process ends).
[[nodiscard]] std::string restart(const std::filesystem::path& program, char* const* argv);

}  // namespace vt::update_install
