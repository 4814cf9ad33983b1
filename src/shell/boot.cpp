/*
 * Judges the Safari version, finds the log and data folders, builds the texts for page, log and
 * dialogs, and times out a page that stays silent. run_watchdog polls the flags in Boot and
 * reaches the outside through its hooks, while ask is a bounded wait for an answer computed on
 * another thread. report_failure uses a flag in Boot to let one caller through. The cached log
 * folder is process-wide state behind a mutex, and log_file falls back to it when the engine has
 * no file.
 */
#include "shell/boot.h"

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/folders.h"
#include "platform/path_text.h"

namespace vt::boot {

namespace {

// The numeric pieces of a version text; none when a piece is not an unsigned 32-bit number.
std::optional<std::vector<std::uint32_t>> version_pieces(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) text = {};
  else text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
  std::vector<std::uint32_t> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // from_chars takes no plus sign, so one is removed here: "+14" reads as 14, while "++14" still
    // fails.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint32_t n = 0;
    const auto r = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // The whole piece must be consumed: "14.x" fails on the x, "14..1" on its empty middle piece,
    // and 99999999999 because it overflows 32 bits.
    if (piece.empty() || r.ec != std::errc{} || r.ptr != piece.data() + piece.size()) return std::nullopt;
    pieces.push_back(n);
    if (dot == std::string_view::npos) return pieces;
    start = dot + 1;
  }
}

// Read as the system holds it: a narrow value would be in the code page on Windows, not UTF-8.
std::optional<std::filesystem::path> env_path(const char* name) {
  auto p = folders::from_environment(name);
  // An empty variable counts as missing, so callers go on to their fallback.
  if (!p || p->empty()) return std::nullopt;
  return p;
}

// Where LOCALAPPDATA or APPDATA is missing. Windows: the empty base, so that the folder is
// relative to the working folder. Elsewhere $name when it is an absolute path, else
// $HOME/fallback, else the temporary folder.
std::filesystem::path without_windows_folder([[maybe_unused]] const char* name, [[maybe_unused]] const char* fallback) {
#ifdef _WIN32
  return {};
#else
  if (auto p = env_path(name); p && p->is_absolute()) return *p;
  if (auto home = env_path("HOME")) return *home / fallback;
  return folders::temporary();
#endif
}

struct Cached {
  std::mutex lock;
  std::optional<std::filesystem::path> logs;
};
Cached& cached() {
  // Never deleted, so the mutex and the path stay usable while other statics are being destroyed.
  static Cached* c = new Cached;  // read by the crash hook, possibly at exit
  return *c;
}

std::string visibility_line(bool visible, Clock::duration credited) {
  const double seconds = std::chrono::duration<double>(credited).count();
  return fmt::format("視窗{}(已算 {:.1f} 秒)", visible ? "看得到了,開機看門狗接著算" : "看不到,開機看門狗暫停",
                     seconds);
}

}  // namespace

bool browser_too_old(const Boot& boot) {
  if (!boot.safari) return false;
  const auto have = version_pieces(*boot.safari);
  const auto need = version_pieces(kOldestSafari);
  if (!have || !need) return false;
  const std::size_t n = std::max(have->size(), need->size());
  for (std::size_t i = 0; i < n; ++i) {
    // The shorter version is padded with zeros, so 14.1 equals 14.1.0. The first differing piece
    // decides: 14.0.3 against 14.1 stops at 0 < 1 and is too old.
    const std::uint32_t a = i < have->size() ? (*have)[i] : 0;
    const std::uint32_t b = i < need->size() ? (*need)[i] : 0;
    if (a != b) return a < b;
  }
  return false;
}

std::string browser_version(const Boot& boot) {
  return fmt::format("系統:{},{} {}", boot.system, boot.webview, boot.webview_version.value_or("讀不到"));
}

void tell_old_browser(Boot& boot, const std::function<void(std::string_view)>& log,
                      const std::function<void(std::string_view step)>& report_failure) {
  if (!browser_too_old(boot)) return;
  log(fmt::format("Safari {} 比 {} 舊:頁面會顯示更新說明", boot.safari.value_or("?"), kOldestSafari));
  report_failure("safari_old");
}

std::string failure_command(std::string_view step, std::string_view webkit) {
  nlohmann::json j = {{"args", {{"step", step}, {"webkit", webkit}}}, {"cmd", "boot.failed"}};
  // The replace handler writes U+FFFD for invalid UTF-8, where the default would throw. The json
  // object sorts its keys, so args comes before cmd.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void report_failure(Boot& boot, std::string_view step,
                    const std::function<void(std::uint64_t id, std::string json)>& send) {
  // exchange sets the flag and returns its old value in one step, so of two racing threads only
  // one sees false and sends.
  if (boot.failure_reported.exchange(true)) return;
  send(kReportId, failure_command(step, boot.webkit));
}

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < count) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xE5, which opens 字, means 3 bytes. A stray continuation
    // byte counts as one character, so the loop moves on by at least a byte each time.
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    i = std::min(text.size(), i + len);
    ++chars;
  }
  return std::string(text.substr(0, i));
}

float seconds_since(const Boot& boot, Clock::time_point now) {
  const auto d = now - boot.started_at;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;
}

std::filesystem::path logs_dir() {
  if (auto p = env_path("LOCALAPPDATA")) return *p / "Vantrelo" / "Logs";
  return without_windows_folder("XDG_STATE_HOME", ".local/state") / "Vantrelo" / "Logs";
}

std::filesystem::path data_dir() {
  if (auto p = env_path("APPDATA")) return *p / "Vantrelo";
  return without_windows_folder("XDG_DATA_HOME", ".local/share") / "Vantrelo";
}

void cache_logs_dir(std::filesystem::path dir) {
  std::lock_guard hold(cached().lock);
  if (!cached().logs) cached().logs = std::move(dir);
}

std::filesystem::path current_logs_dir() {
  {
    // The copy is made under the lock, and the inner block releases it before logs_dir() reads the
    // environment.
    std::lock_guard hold(cached().lock);
    if (cached().logs) return *cached().logs;
  }
  return logs_dir();
}

std::filesystem::path log_file(const std::optional<std::filesystem::path>& engine_log) {
  if (engine_log) return *engine_log;
  return current_logs_dir() / "Vantrelo.log";
}

std::string boot_info_script(const Boot& boot, const std::filesystem::path& log) {
  nlohmann::json info = {{"log", path_text::to_text(log)},
                         {"macos", boot.macos ? nlohmann::json(*boot.macos) : nlohmann::json(nullptr)},
                         {"safari", boot.safari ? nlohmann::json(*boot.safari) : nlohmann::json(nullptr)},
                         {"safari_too_old", browser_too_old(boot)}};
  return "window.__VANTRELO_BOOT__ = " + info.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ";";
}

namespace {
std::string log_paragraph(const std::filesystem::path& log) {
  return fmt::format("紀錄檔:{}(出問題時請把這個檔傳給我們)", path_text::to_text(log));
}
}  // namespace

std::string dialog_text(const Boot& boot, const std::filesystem::path& log, std::chrono::seconds limit) {
  std::vector<std::string> parts;
  parts.push_back(fmt::format("畫面 {} 秒都沒有開起來。", limit.count()));
  if (browser_too_old(boot))
    parts.push_back(fmt::format(
        "這台 Mac 的 Safari({})太舊,Vantrelo 需要 Safari {} 以上:請到「系統偏好設定 → 軟體更新」更新後再打開。",
        boot.safari.value_or("?"), kOldestSafari));
  parts.push_back(browser_version(boot));
  parts.push_back(log_paragraph(log));
  return fmt::format("{}", fmt::join(parts, "\n\n"));
}

std::string webview_failed_text(const Boot& boot, std::string_view reason, const std::filesystem::path& log) {
  std::vector<std::string> parts;
  // A missing version is taken as a missing runtime, and the reason then does not appear in the
  // text.
  if (!boot.webview_version) {
    parts.emplace_back(kNoRuntime);
    parts.emplace_back(kInstallRuntime);
  } else {
    parts.push_back(fmt::format("Vantrelo 的畫面({} {})建不起來:{}", boot.webview, *boot.webview_version, reason));
  }
  parts.push_back(browser_version(boot));
  parts.push_back(log_paragraph(log));
  return fmt::format("{}", fmt::join(parts, "\n\n"));
}

void run_watchdog(Boot& boot, const WatchdogHooks& hooks, std::chrono::seconds limit) {
  // Evaluated afresh at each call, since the flags change on other threads; an empty stopping hook
  // counts as not stopping.
  const auto reported = [&] {
    return boot.page_started.load() || boot.page_failed.load() || (hooks.stopping && hooks.stopping());
  };
  Clock::duration credited{};
  std::optional<std::pair<Clock::time_point, bool>> previous;
  // Starts as true so that a window visible from the first check logs nothing.
  bool logged_visible = true;
  while (true) {
    if (reported()) return;
    // No answer counts as not visible, so a blocked window thread earns no credit.
    const bool visible = hooks.visible(kAnswerWait).value_or(false);
    const Clock::time_point now = hooks.now();
    // An interval counts only when the window was visible at both ends; the first check has no
    // predecessor and credits nothing.
    if (previous && previous->second && visible) {
      const auto step = now - previous->first;
      // A gap far longer than the pause, such as an hour of machine sleep, counts as 1 s, and a
      // negative step as 0.
      credited += std::clamp<Clock::duration>(step, Clock::duration{}, kLargestCredit);
    }
    if (visible != logged_visible) {
      hooks.log(visibility_line(visible, credited));
      logged_visible = visible;
    }
    if (credited >= limit) break;
    hooks.sleep(kCheckInterval);
    // Keeps the instant from before the sleep, so the next step covers the sleep and the next
    // question, about 0.5 s when the answer is quick.
    previous = {now, visible};
  }
  // The page may have reported during the last check, after the test at the top of the loop.
  // Without this second look the dialog would appear although a report had arrived.
  if (reported()) return;
  hooks.log(fmt::format("頁面在視窗看得到的 {} 秒內沒開起來({})", limit.count(), browser_version(boot)));
  hooks.report_failure("shell_watchdog");
  hooks.show_dialog(dialog_text(boot, hooks.log_file(), limit));
}

// Must not be called on the thread that works off the posted tasks: a task queued there could not
// start until the wait had run out.
std::optional<bool> ask(const std::function<bool(std::function<void()>)>& post, std::function<bool()> question,
                        Clock::duration limit) {
  struct Answer {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<bool> value;
  };
  auto answer = std::make_shared<Answer>();
  const auto deadline = Clock::now() + limit;
  // The task keeps the answer alive on its own: a late one lands there and is dropped with it.
  const bool posted = post([answer, question = std::move(question)] {
    // Runs outside the lock, so a slow question cannot keep the waiting side from returning at its
    // deadline.
    const bool v = question();
    std::lock_guard hold(answer->lock);
    answer->value = v;
    answer->ready.notify_all();
  });
  if (!posted) return std::nullopt;
  std::unique_lock hold(answer->lock);
  // The predicate covers an answer stored before the wait began as well as spurious wakes. If time
  // runs out first, value is still empty and is returned as none.
  answer->ready.wait_until(hold, deadline, [&] { return answer->value.has_value(); });
  return answer->value;
}

}  // namespace vt::boot
