/*
 * Takes the page's calls, checks and runs them, and carries the engine's messages the other way. A
 * call enters at invoke, which parses it, tests its page and name, and passes it to run; commands
 * that need time go on to a task thread, the YouTube worker or a dialog callback. A Reply with an
 * empty value means that one of these will answer later, so each branch must either return a value
 * or arrange for one answer. Engine text goes out through relay_engine_message as the event "vt".
 * The rest guards the ends of things: stop_engine, stop_tasks and page_lost.
 */
#include "shell/bridge.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/text.h"
#include "engine/ui/ui.h"
#include "platform/path_text.h"
#include "platform/threads.h"
#include "shell/permissions.h"
#include "shell/tools/daw_plugin.h"

namespace vt::bridge {

namespace {

using nlohmann::json;

// Both own_commands and the permission check in invoke read this list. A name added here also
// needs a branch in run, or the call passes the check and ends in the refusal at the bottom of
// run.
constexpr auto kOwn = std::to_array<std::string_view>({
    "airdrop_mode", "app_info", "app_install_daw_plugin", "app_pick_audio_file", "app_pick_folder",
    "app_quit", "app_reveal_path", "app_update_check", "app_update_download", "app_update_install",
    "vt_boot_failed", "vt_booted", "vt_command", "vt_snapshot", "vt_start_error", "youtube_fetch",
    "youtube_install", "youtube_status",
});

constexpr std::array<std::string_view, 8> kAudioExtensions = {"wav", "mp3", "m4a", "aac", "flac", "ogg", "aif", "aiff"};
constexpr std::string_view kAudioFilter = "音檔";

// The replace handler turns bytes that are not UTF-8 into U+FFFD; with the default handler dump
// would throw on them. Indent -1 keeps the result on one line.
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// A reply to the page: the value (ok) or the one rejection text.
struct Reply {
  bool ok = true;
  // JSON text, not plain text: a string must already carry its quotes. Empty is not valid JSON and
  // so is free to mean "no answer yet".
  std::string value = "null";
};
Reply ok(std::string value = "null") { return {true, std::move(value)}; }
// Encodes the text as a JSON string, so a rejection reading x reaches the page as "x" with its
// quotes.
Reply fail(std::string_view text) { return {false, compact(json(text))}; }

// A named page argument, read as the command's declaration asks.
enum class Need { required, optional_null };
struct ArgError {
  std::string text;
};

// An absent optional argument gives an empty optional, while one sent as null gives a json null,
// so callers of optional_null must test for both. Arguments that are not an object count as having
// no members.
std::expected<std::optional<json>, ArgError> arg(std::string_view command, const json& args, const char* name, Need need) {
  if (!args.is_object() || !args.contains(name)) {
    if (need == Need::optional_null) return std::optional<json>{};
    return std::unexpected(ArgError{fmt::format("命令 {} 少了參數 {}", command, name)});
  }
  return std::optional<json>(args.at(name));
}

ArgError wrong(std::string_view command, const char* name, std::string_view want) {
  return {fmt::format("命令 {} 的參數 {} 不對:要{}", command, name, want)};
}

// The type is tested before get, which would throw on a number or null instead of giving the page
// a rejection.
std::expected<std::string, ArgError> string_arg(std::string_view command, const json& args, const char* name) {
  auto v = arg(command, args, name, Need::required);
  if (!v) return std::unexpected(v.error());
  if (!(*v)->is_string()) return std::unexpected(wrong(command, name, "文字"));
  return (*v)->get<std::string>();
}

std::string path_json(const std::filesystem::path& p) {
  // Text the page can read: bytes that are not UTF-8 become U+FFFD.
  return compact(json(path_text::to_text(p)));
}

// The lock covers only the look at the slot and the send, so a teardown on another thread cannot
// take the engine out between the two. The emit comes after the lock is released.
void send_to_engine(App& app, std::uint64_t id, std::string text) {
  bool sent = false;
  {
    std::lock_guard hold(app.slot.lock);
    if (app.slot.engine && app.slot.engine->command_sender)
      sent = app.slot.engine->command_sender->send(commands::CommandRequest{id, std::move(text)});
  }
  // A report under kReportId comes from the shell itself, so no page request waits for a result to
  // it.
  if (sent || id == boot::kReportId || !app.window) return;
  // Without an engine no "result" would ever come: answer the request here, so it does not
  // hang in the page.
  json result = {{"type", "result"},
                 {"data", {{"id", id}, {"error", {{"code", "no_engine"}, {"message", "引擎沒有在跑,請重新打開 Vantrelo"}}}}}};
  // Encoded twice on purpose: the inner pass makes the message text, the outer one wraps it as a
  // JSON string. That is the shape relay_engine_message emits, so the page reads both the same
  // way.
  app.window->emit("vt", compact(json(compact(result))));
}

// Makes the worker on first use and hands out the same one afterwards. A failed spawn leaves the
// member empty, so the next call tries again. There is no lock: call it on the window thread only.
std::expected<std::shared_ptr<api_thread::ApiThread>, std::string> youtube_worker(App& app) {
  if (!app.youtube_worker) {
    auto worker = api_thread::spawn();
    if (!worker) return std::unexpected(std::move(worker.error()));
    app.youtube_worker = std::move(*worker);
  }
  return app.youtube_worker;
}

// The event callback holds the App by reference, so the App must outlive the work it is given to.
youtube::Context youtube_context(App& app) {
  return {app.youtube, [&app](std::string payload) { app.window->emit("youtube", std::move(payload)); }, app.log};
}

// A cancelled dialog is a success with the value null, not a rejection.
void answer_path(App& app, std::uint64_t call, const std::optional<std::filesystem::path>& choice) {
  app.window->answer(call, true, choice ? path_json(*choice) : "null");
}

Reply version_reply(const std::expected<std::optional<std::string>, std::string>& r) {
  if (!r) return fail(r.error());
  return ok(*r ? compact(json(**r)) : "null");
}

// The body of one asynchronous command, on its task thread; none: the command is not answered
// (the application is ending to start the installed version).
std::optional<Reply> run_task(App& app, std::string_view command) {
  if (command == "app_update_check") return version_reply(update::check(app.pending, app.updater, app.fetcher));
  if (command == "app_update_download") return version_reply(update::download(app.pending, app.updater, app.fetcher));
  if (command == "app_update_install") {
    // update::install decides when these steps run; here they are only bound to the App. Stopping
    // goes through stop_engine, so the teardown limit holds during an update too.
    const update::InstallSteps steps{
        .stop_engine = [&app] { stop_engine(app); },
        .install = [&app](const update::Downloaded& d) { return update_install::install(app.installation, d.package); },
        .start_engine =
            [&app] {
              if (app.start_engine) app.start_engine();
            },
        .restart =
            [&app] {
              {
                // Stored before exit is called, because stop_tasks reads it once the loop has
                // ended. The lock is needed as this runs on a task thread.
                std::lock_guard hold(app.restart_lock);
                app.restart_with = app.installation.executable;
              }
              app.window->exit(0);
            },
    };
    if (auto r = update::install(app.pending, app.updater, steps); !r) return fail(r.error());
    // The application is on its way out, and run_async sends nothing for an empty optional.
    return std::nullopt;
  }
  // app_install_daw_plugin
  const auto folder = daw_plugin::shipped_plugin(app.window->resource_dir());
  if (!folder) return fail("這個版本沒有附 DAW 外掛");
  // Declared outside the try so that it can be read after it; the empty error is only a starting
  // value, replaced by the assignment below.
  std::expected<std::filesystem::path, std::string> installed = std::unexpected(std::string());
  try {
    installed = daw_plugin::install(*folder);
  } catch (const std::exception& e) {
    // A throw becomes a rejection, so the page still gets its one answer.
    return fail(fmt::format("安裝外掛的執行緒出錯:{}", e.what()));
  }
  if (!installed) return fail(installed.error());
  app.log(fmt::format("DAW 外掛裝好了:{}", path_text::to_text(*installed)));
  return ok();
}

// Hands the command to a task thread of its own, which answers when it ends.
Reply run_async(App& app, std::uint64_t call, std::string_view command) {
  // The command is copied into the closure: the view points into a string local to invoke, which
  // is gone by the time the task runs.
  const bool started = app.tasks.spawn(command.starts_with("app_update") ? "update" : "plugin-install",
                                       [&app, call, command = std::string(command)] {
                                         if (auto reply = run_task(app, command))
                                           app.window->answer(call, reply->ok, std::move(reply->value));
                                       });
  // No task was started, so nothing else would answer: the rejection has to go out at once.
  if (!started) return fail("程式正在結束");
  // The empty value tells invoke to stay silent, since the task answers.
  return Reply{true, {}};
}

// The commands that answer at once.
std::expected<Reply, ArgError> run(App& app, std::uint64_t call, std::string_view command, const json& args) {
  if (command == "vt_command") {
    auto id = arg(command, args, "id", Need::required);
    if (!id) return std::unexpected(id.error());
    // The parser stores whole numbers from 0 up as unsigned, so 0 and 18446744073709551615 pass
    // while -1, 1.5 and "1" are refused.
    if (!(*id)->is_number_unsigned()) return std::unexpected(wrong(command, "id", "0 以上的整數"));
    auto text = string_arg(command, args, "json");
    if (!text) return std::unexpected(text.error());
    send_to_engine(app, (*id)->get<std::uint64_t>(), std::move(*text));
    // This null only says that the text was handed over. The outcome comes later as a "result"
    // event with the same id, also when no engine is there.
    return ok();
  }
  if (command == "vt_snapshot") {
    // Held for the whole snapshot: stop_engine needs the same lock to take the engine out, so the
    // core cannot go away while it is read.
    std::lock_guard hold(app.slot.lock);
    if (!app.slot.engine || !app.slot.engine->core) return ok();
    return ok(compact(json(ui::snapshot_json(app.slot.engine->core.get()))));
  }
  // A failed engine start goes before a lost page. Both members already hold compact JSON objects,
  // so they are not encoded again.
  if (command == "vt_start_error") return ok(app.start_error.value_or(app.page_error.value_or("null")));
  if (command == "vt_booted") {
    // The exchange lets only the first report through. A page loaded again by page_lost reports
    // once more and gets its null without a second log line or callback.
    if (!app.boot.page_started.exchange(true)) {
      app.log(fmt::format("頁面開好了({:.1f} 秒)", boot::seconds_since(app.boot, boot::Clock::now())));
      if (app.page_started) app.page_started();
    }
    return ok();
  }
  if (command == "vt_boot_failed") {
    auto step = string_arg(command, args, "step");
    if (!step) return std::unexpected(step.error());
    // Both arguments are checked before anything is stored or logged, so a bad call leaves the
    // boot state as it was. A missing error and a null one both log as empty text.
    auto error = arg(command, args, "error", Need::optional_null);
    if (!error) return std::unexpected(error.error());
    std::string text;
    if (*error && !(*error)->is_null()) {
      if (!(*error)->is_string()) return std::unexpected(wrong(command, "error", "文字"));
      text = (*error)->get<std::string>();
    }
    app.boot.page_failed.store(true);
    // The page's texts go into the log as one line, whatever they hold.
    app.log(fmt::format("頁面開機失敗({}):{}", text::printable(*step),
                        text::printable(boot::first_chars(text, boot::kPageErrorChars))));
    report_failure(app, *step);
    return ok();
  }
  if (command == "app_quit") {
    // The teardown comes before the exit and runs on the window thread, which it can hold for up
    // to stop_limit.
    stop_engine(app);
    app.window->exit(0);
    return ok();
  }
  if (command == "app_info") return ok(app_info(app));
  if (command == "app_reveal_path") {
    auto path = string_arg(command, args, "path");
    if (!path) return std::unexpected(path.error());
    if (auto r = app.window->reveal(*path); !r) return fail(fmt::format("打不開資料夾:{}", r.error()));
    return ok();
  }
  if (command == "app_pick_audio_file") {
    // The dialog's callback answers under this call number; the empty value returned below keeps
    // invoke from answering as well.
    app.window->pick_file(std::string(kAudioFilter), {kAudioExtensions.begin(), kAudioExtensions.end()},
                          [&app, call](std::optional<std::filesystem::path> choice) { answer_path(app, call, choice); });
    return Reply{true, {}};
  }
  if (command == "app_pick_folder") {
    app.window->pick_folder([&app, call](std::optional<std::filesystem::path> choice) { answer_path(app, call, choice); });
    return Reply{true, {}};
  }
  if (command == "airdrop_mode") return ok();
  if (command == "app_update_check" || command == "app_update_download" || command == "app_update_install" ||
      command == "app_install_daw_plugin")
    return run_async(app, call, command);
  if (command == "youtube_status" || command == "youtube_install" || command == "youtube_fetch") {
    std::string url;
    // The address is read before the worker is asked for, so a call without a proper one starts no
    // thread.
    if (command == "youtube_fetch") {
      auto given = string_arg(command, args, "url");
      if (!given) return std::unexpected(given.error());
      url = std::move(*given);
    }
    auto worker = youtube_worker(app);
    if (!worker) return fail(fmt::format("背景工作起不來:{}", worker.error()));
    auto answer = [&app, call](bool ok, std::string json) { app.window->answer(call, ok, std::move(json)); };
    if (command == "youtube_status")
      youtube::youtube_status(**worker, youtube_context(app), std::move(answer));
    else if (command == "youtube_install")
      youtube::youtube_install(**worker, youtube_context(app), std::move(answer));
    else
      youtube::youtube_fetch(**worker, youtube_context(app), std::move(url), std::move(answer));
    return Reply{true, {}};
  }
  // This name is not in kOwn, so it gets here only if the permission check admits it by a grant.
  if (command == "plugin:clipboard-manager|write_text") {
    auto text = string_arg(command, args, "text");
    if (!text) return std::unexpected(text.error());
    if (auto r = app.window->write_clipboard(*text); !r) return fail(r.error());
    return ok();
  }
  // A name that passed the check but has no branch above still gets an answer, so the page does
  // not wait for one.
  return fail(fmt::format("這個版本沒有 {} 命令", command));
}

}  // namespace

std::span<const std::string_view> own_commands() { return kOwn; }

// The order matters: first the id, without which nothing can be answered, then the name, the page,
// the permission, and only then the command.
void invoke(App& app, const window_host::Call& call) {
  // With exceptions off, broken text parses to a discarded value, which is_object refuses on the
  // next line.
  const json message = json::parse(call.message, nullptr, false);
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number_unsigned()) return;
  const std::uint64_t id = message["id"].get<std::uint64_t>();
  if (!message.contains("command") || !message["command"].is_string()) {
    app.window->answer(id, false, compact(json("命令的名字不對")));
    return;
  }
  const std::string command = message["command"].get<std::string>();
  // Without args an empty object stands in, so a command that needs an argument reports it as
  // missing by name.
  const json args = message.contains("args") ? message["args"] : json::object();
  const permissions::Sender sender{call.window_label, navigation::is_own(call.page_url, app.own())};
  if (!sender.local_content) {
    // The interface is only in the embedded page; a call from elsewhere is nobody's to serve.
    app.window->answer(id, false, compact(json(fmt::format("命令 {} 不允許這個頁面使用", command))));
    return;
  }
  if (auto verdict = permissions::check(command, sender, kOwn); !verdict.allowed) {
    app.window->answer(id, false, compact(json(verdict.refusal)));
    return;
  }
  auto reply = run(app, id, command, args);
  if (!reply) {
    app.window->answer(id, false, compact(json(reply.error().text)));
    return;
  }
  // An empty value means a task, worker or dialog will answer. Sending it here would give the call
  // two answers, the first of them not JSON.
  if (!reply->value.empty()) app.window->answer(id, reply->ok, std::move(reply->value));
}

namespace {

// The engine writes an event's type last (events.cpp), so the type is read without parsing.
constexpr std::string_view kMetersEnd = R"(,"type":"meters"})";

// Whether `text` is a "meters" event the page already has and had lately; keeps it as the
// last one relayed if not. The page takes levels older than 700 ms for silence, so a level
// that holds still is told again within that.
bool repeated_meters(App& app, std::string_view text, std::chrono::steady_clock::time_point now) {
  // Only the end of the text is compared, so other events cost almost nothing. A meters event
  // written with its type first does not match and is relayed.
  if (!text.ends_with(kMetersEnd)) return false;
  std::lock_guard hold(app.meters_lock);
  // The age counts from the last one relayed, because a dropped event leaves last_meters_at alone.
  // Relayed at 0 ms, the same text is dropped at 499 ms and goes out at 500 ms.
  if (text == app.last_meters && now - app.last_meters_at < kMetersAgain) return true;
  app.last_meters.assign(text);
  app.last_meters_at = now;
  return false;
}

}  // namespace

void relay_engine_message(App& app, std::string_view text, std::chrono::steady_clock::time_point now) {
  if (repeated_meters(app, text, now)) return;
  // A cheap test first, so most messages are not parsed. It can also hit a chat whose text is just
  // open_url, which is why the parsed type is checked before anything opens.
  if (text.find("\"open_url\"") != std::string_view::npos) {
    const json message = json::parse(text, nullptr, false);
    if (message.is_object() && message.value("type", json()) == "open_url" && message.contains("data") &&
        message["data"].is_object() && message["data"].contains("url") && message["data"]["url"].is_string()) {
      std::string url = message["data"]["url"].get<std::string>();
      if (!navigation::may_open(url, app.own())) {
        app.log(fmt::format("{} 不開:只開 https 網址", url));
      } else if (app.window) {
        // The opener belongs to the window thread; the event below is queued behind it.
        (void)app.window->post([&app, url = std::move(url)] {
          if (auto r = app.window->open_url(url); !r) app.log(fmt::format("{} 開不起來:{}", url, r.error()));
        });
      }
    }
  }
  // Reached whether the address was opened, refused or unreadable: the page gets the message in
  // each case. The text is wrapped as one JSON string and not changed.
  if (app.window) app.window->emit("vt", compact(json(std::string(text))));
}

// Only the verdict navigate lets the webview move. An address for the system's opener also returns
// false, so the page stays where it is. The opener is called directly because this already runs on
// the window thread.
bool filter_navigation(App& app, std::string_view url) {
  switch (navigation::decide(url, app.own())) {
    case navigation::Decision::navigate:
      return true;
    case navigation::Decision::open_external:
      if (auto r = app.window->open_url(url); !r) app.log(fmt::format("{} 開不起來:{}", url, r.error()));
      return false;
    case navigation::Decision::refuse:
      app.log(fmt::format("{} 不開:這種網址不給開", url));
      return false;
  }
  return false;
}

// Moving the engine out under the lock makes the teardown happen once: a second caller finds the
// slot empty and returns. From then on send_to_engine answers no_engine.
void stop_engine(App& app) {
  std::unique_ptr<host::EngineHandle> engine;
  {
    std::lock_guard hold(app.slot.lock);
    engine = std::move(app.slot.engine);
  }
  if (!engine) return;
  struct Done {
    std::mutex lock;
    std::condition_variable wake;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  // Without the thread the teardown runs unbounded, as it would anyway.
  auto limit = threads::spawn("stop-limit", [&app, done] {
    std::unique_lock hold(done->lock);
    // The predicate covers a teardown that finishes before the wait begins, and wake-ups without
    // cause.
    if (done->wake.wait_for(hold, app.stop_limit, [&] { return done->done; })) return;
    app.log(fmt::format("引擎 {} 秒都沒有停下來,直接結束 Vantrelo", app.stop_limit.count()));
    // _Exit runs no destructors and no atexit handlers, which could themselves wait for the engine
    // that is stuck.
    std::_Exit(0);
  });
  host::shutdown_engine(std::move(engine));
  {
    // The flag is set under the lock so that the change cannot fall between the limit thread's
    // test and its sleep, where the wake-up would be lost.
    std::lock_guard hold(done->lock);
    done->done = true;
  }
  done->wake.notify_all();
  // The limit thread refers to the App, so it is joined before this returns.
  if (limit) limit->join();
}

// Downloads are stopped first, so the join does not have to sit through them. After the join no
// task is left that could still set restart_with.
std::optional<std::filesystem::path> stop_tasks(App& app) {
  app.fetcher.stop();
  app.tasks.stop_and_join();
  std::lock_guard hold(app.restart_lock);
  return app.restart_with;
}

// boot::report_failure settles what is sent; this only lends it the page's own road to the engine.
void report_failure(App& app, std::string_view step) {
  boot::report_failure(app.boot, step, [&](std::uint64_t id, std::string text) { send_to_engine(app, id, std::move(text)); });
}

std::string app_info(const App& app) {
  const bool plugin = app.window && daw_plugin::shipped_plugin(app.window->resource_dir()).has_value();
  // The YouTube downloader needs its tools' digests.
  json info = {{"daw_plugin", plugin},   {"platform", "windows"}, {"updater", true}, {"version", kVersion},
               {"youtube", youtube::available(app.youtube.tools)}};
  // The json object keeps its keys sorted, so the text comes out in alphabetical order whatever
  // the order above.
  return compact(info);
}

namespace {

// Gives a phrase that fits into the middle of the sentences page_lost builds, so it has no full
// stop.
std::string_view page_end_text(window_host::PageEnd why) {
  switch (why) {
    case window_host::PageEnd::crashed:
      return "當掉了";
    case window_host::PageEnd::out_of_memory:
      return "記憶體用完了";
    case window_host::PageEnd::ended:
      return "被結束了";
    case window_host::PageEnd::unresponsive:
      return "沒有回應";
  }
  return "結束了";
}

}  // namespace

// Each end moves one step further if it follows closely on the last. With the 60 s limit, ends at
// 0, 10 and 20 s give a reload, then a reload with page_error set, then the dialog.
void page_lost(App& app, const window_host::PageLost& lost, const std::filesystem::path& log,
               std::chrono::steady_clock::time_point now) {
  const bool again = app.page_lost_at && now - *app.page_lost_at < app.page_lost_again;
  // Renewed at each end, so the limit runs from the latest one: ends at 0, 61 and 100 s count the
  // third as a repeat, being 39 s after the second.
  app.page_lost_at = now;
  const std::string_view why = page_end_text(lost.why);
  const std::string detail = text::printable(lost.detail);
  if (!again) {
    app.log(fmt::format("畫面的網頁程序{}({}):重新載入畫面", why, detail));
  } else if (!app.page_error) {
    app.log(fmt::format("畫面的網頁程序{}({}),一分鐘內第二次:改顯示啟動失敗的畫面", why, detail));
    const std::string message = fmt::format("畫面一分鐘內停了兩次(網頁程序{})。請結束 Vantrelo 再重新打開。", why);
    // Set before the reload below, so the page finds it when it asks vt_start_error.
    app.page_error = compact(json{{"log", path_text::to_text(log)}, {"message", message}});
  } else {
    // Not even the start-failure screen stays up: the system's dialog says it instead of
    // loading the page in a loop.
    app.log(fmt::format("畫面的網頁程序{}({}),連啟動失敗的畫面也停了:不再載入", why, detail));
    // The dialog is shown once; further ends only add their log line.
    if (!app.window || app.page_dialog_shown) return;
    app.page_dialog_shown = true;
    app.window->error_dialog(std::string(boot::kDialogTitle),
                             fmt::format("畫面一直停掉(網頁程序{}),沒辦法顯示。\n\n紀錄檔:{}(出問題時請把這個檔傳給我們)",
                                         why, path_text::to_text(log)),
                             std::string(boot::kDialogButton), [&app] {
                               stop_engine(app);
                               app.window->exit(0);
                             });
    return;
  }
  if (app.window) app.window->reload();
}

// Logs the failure and keeps it in the same object shape as page_error, so the page can show
// either with one screen.
void keep_start_error(App& app, std::string_view error, const std::filesystem::path& log) {
  const std::string message = fmt::format("引擎起不來:{}", error);
  app.log(message);
  app.start_error = compact(json{{"log", path_text::to_text(log)}, {"message", message}});
}

}  // namespace vt::bridge
