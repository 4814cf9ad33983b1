#pragma once
// The bridge between the page and the engine: the shell's page commands and the relay of
// every engine message to the page.
//
// The road of one request: the page calls vt_command {id, json}; the shell puts the pair on
// the engine's command channel as it is and answers null at once; the engine answers later
// with a "result" message, which the relay emits to every webview as the event "vt".
//
// Threads: invoke, filter_navigation and the dialogs on the window thread; the relay on the
// engine's thread "events"; stop_engine and report_failure from any thread; the updater's and
// the plug-in installer's commands on task threads of their own, answering when they end.
// EngineSlot's lock is held only to send, to snapshot or to take the engine out; the engine's
// teardown runs after it is released.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/api/api_thread.h"
#include "engine/host/host.h"
#include "platform/update_install.h"
#include "platform/window/window_host.h"
#include "shell/boot.h"
#include "shell/navigation.h"
#include "shell/tools/fetch.h"
#include "shell/tools/tasks.h"
#include "shell/tools/update.h"
#include "shell/tools/youtube.h"

namespace vt::bridge {

inline constexpr std::string_view kVersion = "3.16.0";
inline constexpr std::string_view kIdentifier = "com.tolvane.vantrelo";

struct EngineSlot {
  std::mutex lock;
  std::unique_ptr<host::EngineHandle> engine;
};

// How long stop_engine waits for the engine's teardown (test builds may shorten it).
inline constexpr auto kStopLimit = std::chrono::seconds(20);
// A page whose web process ends again within this shows the start-error screen instead of
// coming back once more (test builds may lengthen it).
inline constexpr auto kPageLostAgain = std::chrono::seconds(60);

// The shell's application state, for the life of the process.
struct App {
  window_host::Host* window = nullptr;
  EngineSlot slot;
  std::optional<std::string> start_error;  // the compact JSON object {"log", "message"}
  boot::Boot boot;
  std::string scheme;        // the page's own origin
  std::string host;
  std::string support_mail;  // mailto links go only here (empty: none)
  std::function<void(std::string_view)> log;  // one line to standard error
  std::chrono::seconds stop_limit = kStopLimit;  // what stop_engine gives the teardown

  // Self-update: the source and key, the found and downloaded releases, what an update
  // replaces, and the program to start instead once the loop has ended (set by an install).
  update::Settings updater;
  update::Pending pending;
  update_install::Installation installation;
  std::mutex restart_lock;
  std::optional<std::filesystem::path> restart_with;
  // Creates the engine as at start, once an update install has failed (from a task thread).
  std::function<void()> start_engine;
  // Runs once, on the window thread, when the page reports that it has started.
  std::function<void()> page_started;
  // Downloads and the threads of the asynchronous commands; stopped when the loop ends.
  fetch::Fetcher fetcher;
  tasks::Tasks tasks;
  youtube::Settings youtube;  // the data folder and the tool table of the YouTube commands
  // The worker the commands that answer later run on, made at the first such call (window
  // thread only).
  std::shared_ptr<api_thread::ApiThread> youtube_worker;
  // The page's web process: when it last ended, and the failure vt_start_error answers once
  // it ended twice within page_lost_again (the compact JSON object {"log", "message"}).
  std::optional<std::chrono::steady_clock::time_point> page_lost_at;
  std::optional<std::string> page_error;
  bool page_dialog_shown = false;  // ended once more on that screen: the system's dialog says so
  std::chrono::seconds page_lost_again = kPageLostAgain;
  // The last "meters" event relayed to the page (see relay_engine_message).
  std::mutex meters_lock;
  std::string last_meters;
  std::chrono::steady_clock::time_point last_meters_at;

  [[nodiscard]] navigation::Own own() const { return {scheme, host, support_mail}; }
};

// The shell's own page commands, admitted without a grant.
std::span<const std::string_view> own_commands();

// Handles one page call (see window_host::Call) and answers it through the window, at once or
// when its dialog closes. A call that cannot be read is dropped: it has no number to answer.
void invoke(App& app, const window_host::Call& call);

// The body of the engine's message callback: opens an "open_url" address the rules allow (on
// the window thread), then emits the text unchanged as the event "vt". A "meters" event the
// same as the last one relayed is dropped unless that one is kMetersAgain old: the page keeps
// what it has, and a still page is not woken ten times a second to be told nothing changed.
inline constexpr std::chrono::milliseconds kMetersAgain{500};
void relay_engine_message(App& app, std::string_view text,
                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The navigation check: true when the webview may go there; otherwise the address is handed
// to the system's opener or refused, each with its log line when it goes wrong.
[[nodiscard]] bool filter_navigation(App& app, std::string_view url);

// Takes the engine out of the slot and tears it down; an empty slot does nothing. Every road
// out of the application comes here, so a teardown that outlasts the app's stop_limit (an
// engine thread that never comes back) ends the process with code 0 and a log line rather than
// leave a window that cannot be closed.
void stop_engine(App& app);

// Ends what the asynchronous commands started (downloads at once, then their threads); after
// the loop has ended. Answers the program an installed update asked to start instead, if any.
[[nodiscard]] std::optional<std::filesystem::path> stop_tasks(App& app);

// The one-shot failure report into the engine.
void report_failure(App& app, std::string_view step);

// The answer of app_info as compact JSON.
[[nodiscard]] std::string app_info(const App& app);

// The page's web process ended (window thread): logs why and loads the page again, which comes
// back to what the engine says as at start-up. When the last end was less than
// app.page_lost_again ago, vt_start_error answers a failure from then on, so the page loaded
// again shows the start-error screen with the log's path; when that screen's page ends as
// soon again, the system's error dialog with the log's path takes its place (its button ends
// the application) and the page is not loaded again.
void page_lost(App& app, const window_host::PageLost& lost, const std::filesystem::path& log,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Keeps a failed engine start: the line "引擎起不來:{}" and the object vt_start_error answers.
void keep_start_error(App& app, std::string_view error, const std::filesystem::path& log);

}  // namespace vt::bridge
