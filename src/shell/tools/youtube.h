#pragma once
// YouTube backing tracks: the two outside tools (yt-dlp and the QuickJS runtime qjs) fetched on
// request into the data folder's "youtube" folder and trusted only while their SHA-256 matches
// the table's, and the run of yt-dlp that saves a video's audio as a file the page then loads as
// a backing track ("pgm.load_file" with source "youtube").
//
// The page commands youtube_status, youtube_install and youtube_fetch run as tasks on the given
// worker; each answers exactly once through its Answer (a JSON value, or a JSON string that
// rejects the call), from the worker's thread. Digest checks and yt-dlp run on the blocking
// pool. At most one install or fetch runs at a time (BUSY), and the flag stays taken until the
// work itself has ended, not only the command's task.
//
// Every wait is bounded: a tool download fails when it stalls or passes its limit, and yt-dlp is
// ended (with whatever it started) at its limit or by shutdown().
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/api_thread.h"

namespace vt::youtube {

struct Tool {
  std::string file_name;    // under the tools folder
  std::string release_url;  // the release file
  std::string sha256;       // of exactly that file, 64 lower-case hexadecimal characters
  std::uint64_t size = 0;   // for progress totals and the size youtube_status tells
};

// The built-in table, yt-dlp first. Its digests come from the build (VT_YTDLP_SHA256,
// VT_QJS_SHA256); a table without both cannot be trusted and the downloader is then off.
[[nodiscard]] std::vector<Tool> builtin_tools();
// True when every entry carries a well-formed digest.
[[nodiscard]] bool available(std::span<const Tool> tools);

// Set while an install or a fetch runs.
inline std::atomic<bool> BUSY{false};

inline constexpr std::string_view kBusyText = "正在下載,等一下再試";
inline constexpr std::uint64_t kMaxSeconds = 900;  // longer videos cannot serve as a backing track

struct Settings {
  std::filesystem::path data_dir;
  std::vector<Tool> tools;
  std::chrono::milliseconds connect_limit{std::chrono::seconds(15)};
  std::chrono::milliseconds download_limit{std::chrono::minutes(30)};  // one tool's whole transfer
  std::chrono::seconds stall_limit{60};                                // no byte for this long
  std::chrono::milliseconds ytdlp_limit{std::chrono::minutes(10)};     // one yt-dlp run
};

// What a command needs besides its settings: the event "youtube" to every webview (payload
// JSON), and one line to the log.
struct Context {
  Settings settings;
  std::function<void(std::string payload)> emit;
  std::function<void(std::string_view line)> log;
};

using Answer = std::function<void(bool ok, std::string json)>;

void youtube_status(api_thread::ApiThread& worker, Context context, Answer answer);
void youtube_install(api_thread::ApiThread& worker, Context context, Answer answer);
void youtube_fetch(api_thread::ApiThread& worker, Context context, std::string url, Answer answer);

[[nodiscard]] std::filesystem::path tools_folder(const std::filesystem::path& data_dir);
// The entries whose file in `folder` is absent, unreadable or of another digest, in table
// order. Reads the files whole: blocking.
[[nodiscard]] std::vector<Tool> missing_tools(const std::filesystem::path& folder, std::span<const Tool> tools);
// The compact payload {"done","stage","total"} of the event "youtube".
[[nodiscard]] std::string progress_json(std::uint64_t done, std::string_view stage, std::uint64_t total);

// The 11-character video id of a video address, or none.
[[nodiscard]] std::optional<std::string> video_id(std::string_view address);
// yt-dlp's error output as one of the four texts the page shows.
[[nodiscard]] std::string explain_failure(std::string_view error_text);

// The busy flag taken: released when the last holder lets go (the command's task and the
// blocking work it started). None when an install or fetch runs already.
struct BusyHold {
  BusyHold() = default;
  BusyHold(const BusyHold&) = delete;
  BusyHold& operator=(const BusyHold&) = delete;
  ~BusyHold();
};
[[nodiscard]] std::shared_ptr<BusyHold> take_busy();

// What yt-dlp's tagged output lines told.
struct Seen {
  std::optional<std::string> title;  // VTINFO
  std::optional<std::string> path;   // VTFILE
  std::string error_text;            // its error output
  bool output_ended = false;         // a line that was not UTF-8 ends the reading
};
// Reads one line of yt-dlp's output (its line break removed): VTINFO and VTFILE into `seen`,
// VTPROG as a progress event through the context; other lines are skipped.
void read_line(const Context& context, Seen& seen, std::string_view line);

// The only address yt-dlp is ever given.
[[nodiscard]] std::string watch_address(std::string_view id);
// One run of yt-dlp from the tools folder on the watch address: the compact answer
// {"path","title"} or the failure text. Blocking, up to the settings' limit.
[[nodiscard]] std::expected<std::string, std::string> run_ytdlp(const Context& context,
                                                              const std::filesystem::path& tools,
                                                              const std::string& watch);

// The private temporary folder of this process's last fetch (made by the system with a name
// of its own, readable by the user alone), or none before the first fetch.
[[nodiscard]] std::optional<std::filesystem::path> temp_dir();

// The exit step: ends a running yt-dlp, waits (at most `wait`) for the fetch to let go, and
// removes the temporary folder with everything in it.
void shutdown(std::chrono::milliseconds wait = std::chrono::seconds(3));

}  // namespace vt::youtube
