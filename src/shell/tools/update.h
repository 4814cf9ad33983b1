#pragma once
// Self-update: looking for a newer version in the update host's manifest, downloading its
// package and checking its minisign signature against the configured key, and handing a
// checked package to the system's installer.
//
// Life of an update: check() reads the manifest at the endpoint and keeps an offered release
// in Pending's `found`; download() takes it (or checks by itself), fetches the package and
// keeps it in `downloaded` only once its signature holds; install() takes that pair, stops
// the engine, checks the signature once more and installs. Each slot has its own lock, held
// only for one take or one replace, never over the network or the install.
//
// The manifest: {"version", "notes", "pub_date", "platforms": {KEY: {"url", "signature"}}},
// KEY naming the system (update_install::platform_key), the signature the whole minisign
// signature file in base64. A version that is not newer than the running one is no update.
//
// Threads: the commands from any ordinary thread, several at once (they block on the network).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/tools/fetch.h"

namespace vt::update {

inline constexpr std::string_view kManifestPath = "/app/update/windows.json";

struct Settings {
  std::string host;        // the update host's base address; empty: no update source
  std::string public_key;  // the minisign public-key file in base64
  std::string platform;    // the manifest's key for this system's package
  std::string running_version;
  fetch::Limits manifest{std::chrono::seconds(30), 1u << 20};
  fetch::Limits package{std::chrono::minutes(15), 512u << 20};
};

// One offered release as the manifest gives it.
struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // base64 of the signature file
};

struct Downloaded {
  Release release;
  std::string package;  // the whole package, its signature checked
};

// The shell's update record, one per process; both slots empty at start.
struct Pending {
  std::mutex found_lock;
  std::optional<Release> found;
  std::mutex downloaded_lock;
  std::optional<Downloaded> downloaded;
};

// The update host and the key its packages are signed for: the built-in pair, or, where
// `from_environment` (a build configured for tests only), VANTRELO_UPDATE_HOST and
// VANTRELO_UPDATE_PUBKEY where they are set and not empty. A release build never reads them:
// whoever sets the application's environment must not choose the key it installs for.
struct Source {
  std::string host;
  std::string public_key;
};
[[nodiscard]] Source source(std::string_view built_in_host, std::string_view built_in_key, bool from_environment);

// A version MAJOR.MINOR.PATCH with an optional "-pre.release" and "+build" (a leading "v" is
// allowed). Ordered as semantic versions are: a pre-release comes before its release, and
// the build part is ignored.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
};
[[nodiscard]] std::optional<Version> parse_version(std::string_view text);
// <0, 0, >0 as `a` is older than, equal to or newer than `b`.
[[nodiscard]] int compare(const Version& a, const Version& b);

// Reads a manifest: the offered release for `platform`, or none when its version is not newer
// than `running`; the failure text otherwise.
[[nodiscard]] std::expected<std::optional<Release>, std::string> read_manifest(std::string_view text,
                                                                               std::string_view platform,
                                                                               std::string_view running);

// The page commands' bodies. The answers are the version texts (none: no update) or the
// failure texts the page shows.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> check(Pending& pending, const Settings& settings,
                                                                           fetch::Fetcher& fetcher);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> download(Pending& pending, const Settings& settings,
                                                                              fetch::Fetcher& fetcher);

struct InstallSteps {
  std::function<void()> stop_engine;
  // The system's installer; fails with its reason.
  std::function<std::expected<void, std::string>(const Downloaded&)> install;
  // Starts the engine again after an install that failed (the page keeps a working engine).
  std::function<void()> start_engine;
  // Ends the application so the installed version starts; the command is not answered.
  std::function<void()> restart;
};
// Fails with "還沒下載新版" (nothing else happens) or "新版裝不上:{}" (the engine runs again).
[[nodiscard]] std::expected<void, std::string> install(Pending& pending, const Settings& settings,
                                                       const InstallSteps& steps);

}  // namespace vt::update
