#pragma once
// The boot record and the start-up watchdog: the native backstop behind the page's own
// watchdog, for a page that never reports at all.
//
// Life of a start: `main` fills the record (browser versions, start instant); the page
// reports through vt_booted / vt_boot_failed, which set the flags; the thread
// "boot-watchdog" (run_watchdog) asks the window thread every 0.5 s whether the window can be
// seen and credits only visible time (at most 1 s per interval); after 30 s of it without a
// report it logs, reports the failure into the engine once and shows the error dialog.
// report_failure is the one road of a start-up failure into the engine, whoever calls first.
//
// Threads: the record's flags are atomics, shared by the window thread and the watchdog;
// run_watchdog runs on its own thread and touches the window only through its hooks.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vt::boot {

using Clock = std::chrono::steady_clock;

inline constexpr std::uint64_t kReportId = 9007199254740991;  // 2^53 - 1, above any page id
inline constexpr auto kCheckInterval = std::chrono::milliseconds(500);
inline constexpr auto kAnswerWait = std::chrono::seconds(5);
inline constexpr auto kLargestCredit = std::chrono::seconds(1);
inline constexpr auto kVisibleLimit = std::chrono::seconds(30);
inline constexpr std::string_view kOldestSafari = "14.1";
inline constexpr std::size_t kPageErrorChars = 500;

struct Boot {
  std::optional<std::string> macos;
  std::optional<std::string> safari;
  std::optional<std::string> webview_version;  // the webview runtime's version, when readable
  std::string system = "Linux";                // the operating system the line names
  std::string webview = "WebKitGTK";           // the webview runtime the line names
  std::string webkit = "webkitgtk";            // the "webkit" word of the failure report
  Clock::time_point started_at = Clock::now();
  std::atomic<bool> page_started{false};
  std::atomic<bool> page_failed{false};
  std::atomic<bool> failure_reported{false};
};

// Whether the Safari version is present and older than 14.1 (numeric pieces; a piece that is
// not a number makes the answer no).
[[nodiscard]] bool browser_too_old(const Boot& boot);

// Start-up's word on a browser too old for the page (browser_too_old): the line
// "Safari {} 比 14.1 舊:頁面會顯示更新說明" and the failure report of the step "safari_old";
// nothing otherwise (always so where no Safari version is known, as on Windows and Linux).
void tell_old_browser(Boot& boot, const std::function<void(std::string_view)>& log,
                      const std::function<void(std::string_view step)>& report_failure);

// "系統:{system},{webview} {version}", with "讀不到" for a version that could not be read.
[[nodiscard]] std::string browser_version(const Boot& boot);

// The compact JSON text of the "boot.failed" command for a step.
[[nodiscard]] std::string failure_command(std::string_view step, std::string_view webkit);

// Sends the failure report at most once per process: the first caller sends
// failure_command(step) under kReportId through `send`; later callers do nothing.
void report_failure(Boot& boot, std::string_view step,
                    const std::function<void(std::uint64_t id, std::string json)>& send);

// The first `count` characters (Unicode scalar values, not bytes) of UTF-8 text.
[[nodiscard]] std::string first_chars(std::string_view text, std::size_t count);

// Seconds since the start instant, as the "頁面開好了" line shows them.
[[nodiscard]] float seconds_since(const Boot& boot, Clock::time_point now);

// ---- folders --------------------------------------------------------------------------------

// The log folder: $LOCALAPPDATA/Vantrelo/Logs when set, else on Windows Vantrelo/Logs
// (relative to the working folder), elsewhere $XDG_STATE_HOME (or ~/.local/state)/Vantrelo/Logs.
[[nodiscard]] std::filesystem::path logs_dir();
// The data folder: $APPDATA/Vantrelo when set, else on Windows Vantrelo (relative), elsewhere
// $XDG_DATA_HOME (or ~/.local/share)/Vantrelo.
[[nodiscard]] std::filesystem::path data_dir();
// Keeps the log folder for the rest of the process; a second call is ignored.
void cache_logs_dir(std::filesystem::path dir);
// The cached log folder, or logs_dir() afresh before setup cached one.
[[nodiscard]] std::filesystem::path current_logs_dir();
// The engine's log file once it recorded one, else the log folder's Vantrelo.log.
[[nodiscard]] std::filesystem::path log_file(const std::optional<std::filesystem::path>& engine_log);

// "window.__VANTRELO_BOOT__ = {…};" with the compact, key-sorted boot information.
[[nodiscard]] std::string boot_info_script(const Boot& boot, const std::filesystem::path& log);

// ---- watchdog -------------------------------------------------------------------------------

// What the watchdog reaches outside itself; tests script every one.
struct WatchdogHooks {
  std::function<Clock::time_point()> now;
  std::function<void(Clock::duration)> sleep;
  // Asks the window thread whether the window "main" can be seen, waiting at most the given
  // time; none when posting failed or no answer came in time.
  std::function<std::optional<bool>(Clock::duration)> visible;
  std::function<void(std::string_view)> log;
  std::function<void(std::string_view step)> report_failure;
  std::function<void(std::string text)> show_dialog;  // must not wait for the dialog
  std::function<std::filesystem::path()> log_file;
  std::function<bool()> stopping;  // the application is ending: the watchdog ends at once
};

// The body of the thread "boot-watchdog": `limit` of visible time without a report ends the
// start (kVisibleLimit; test builds may shorten it).
void run_watchdog(Boot& boot, const WatchdogHooks& hooks, std::chrono::seconds limit = kVisibleLimit);

// The dialog's text for a start that failed after `limit` of visible time.
[[nodiscard]] std::string dialog_text(const Boot& boot, const std::filesystem::path& log,
                                      std::chrono::seconds limit = kVisibleLimit);

// The dialog's text when the webview cannot be made (reason: why, for the log): without a
// runtime it says the WebView2 runtime is needed and how to get it; with one, the reason.
[[nodiscard]] std::string webview_failed_text(const Boot& boot, std::string_view reason,
                                              const std::filesystem::path& log);
inline constexpr std::string_view kNoRuntime =
    "Vantrelo 的畫面要靠 Microsoft Edge WebView2 執行階段(WebView2 Runtime)才能顯示,這台電腦上找不到它。";
inline constexpr std::string_view kInstallRuntime =
    "請到微軟的網站下載並安裝「Microsoft Edge WebView2 Runtime」,裝好後再打開 Vantrelo。";

inline constexpr std::string_view kDialogTitle = "Vantrelo 開不起來";
inline constexpr std::string_view kDialogButton = "結束 Vantrelo";

// Runs `question` on another thread through `post` and waits at most `limit` for its answer;
// none when posting failed, the answer came late (it is then thrown away) or never came.
[[nodiscard]] std::optional<bool> ask(const std::function<bool(std::function<void()>)>& post,
                                      std::function<bool()> question, Clock::duration limit);

}  // namespace vt::boot
