// The desktop application: the window showing the embedded page, with the engine in-process.
//
// Start-up: the crash hook, the boot record and the page's boot information, the window with
// its webview (the asset scheme, the page interface, the navigation check); when the loop is
// ready, setup creates the engine, keeps it (or its failure) and starts the watchdog. Every road
// out (app_quit, the window closed, the watchdog dialog, the loop's exit) stops the engine.
//
// Environment: VANTRELO_AUDIO_BACKEND=null runs without audio devices; VANTRELO_SCREENSHOT=PATH
// writes the first screen as a PNG once the page has started; VANTRELO_OPEN=1 opens a room and
// VANTRELO_JOIN=CODE joins one once the page has started (the page then shows that room, or why
// it could not), printing the room's code; in a build configured for tests
// (VT_TEST_UPDATE_SOURCE) VANTRELO_UPDATE_HOST and VANTRELO_UPDATE_PUBKEY replace the built-in
// update host and the key its packages are signed for; VANTRELO_SOFTWARE_RENDERING=1 turns the
// webview's GPU compositing off (a display without hardware GL, where it would run on a
// software rasteriser: scripts/run.sh sets it there); VANTRELO_TEST_SOFTWARE_RENDERING=1 turns
// the compositing and the web process's sandbox off (tests in containers only); in test builds
// VANTRELO_TEST_LOCALAPPDATA and VANTRELO_TEST_APPDATA set those two folder variables (Wine
// sets them from its own profile), VANTRELO_TEST_START_PATH loads another page of the asset
// table first,
// VANTRELO_TEST_WATCHDOG_SECONDS and VANTRELO_TEST_STOP_LIMIT_SECONDS shorten the watchdog's
// 30 s and the teardown's 20 s, so the tests of them need not wait that long, and
// VANTRELO_TEST_PAGE_LOST_AGAIN_SECONDS lengthens the minute within which a second end of the
// page's web process shows the start-error screen, so that a slow machine's reload still
// falls within it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/util/app.h"
#include "engine/host/host.h"
#include "platform/crash_hook.h"
#include "platform/folders.h"
#include "platform/path_text.h"
#include "platform/std_streams.h"
#include "platform/threads.h"
#include "platform/update_install.h"
#include "platform/window/window_host.h"
#ifdef VT_SHELL_TEST_DRIVER
#include "platform/window/dialog_probe.h"
#endif
#include "shell/assets.h"
#include "shell/boot.h"
#include "shell/bridge.h"
#include "shell/crash_log.h"
#include "shell/default_icon.h"
#include "shell/icon.h"
#include "shell/tools/update.h"
#include "shell/tools/youtube.h"

#ifndef VT_SUPPORT_MAIL
#define VT_SUPPORT_MAIL ""
#endif
#ifndef VT_UPDATE_HOST
#define VT_UPDATE_HOST ""
#endif
#ifndef VT_UPDATE_PUBKEY
#define VT_UPDATE_PUBKEY ""
#endif

using namespace vt;

namespace {

constexpr std::uint8_t kBackground[4] = {236, 230, 214, 255};
constexpr std::size_t kContextStack = 8u << 20;
constexpr int kContextFailed = 101;
constexpr int kNoWebview = 1;  // the exit code once the webview could not be made

void log_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

#ifdef VT_SHELL_TEST_DRIVER
// A whole number of seconds from 1 to 600 in the variable, else `otherwise`.
std::chrono::seconds seconds_from(const char* name, std::chrono::seconds otherwise) {
  const auto text = env(name);
  if (!text || text->size() > 3 || text->find_first_not_of("0123456789") != std::string::npos) return otherwise;
  const int n = std::stoi(*text);
  return n >= 1 && n <= 600 ? std::chrono::seconds(n) : otherwise;
}
#endif

// Ends a thread's waits when the application ends.
struct Stop {
  std::mutex lock;
  std::condition_variable wake;
  bool stopping = false;

  void stop() {
    std::lock_guard hold(lock);
    stopping = true;
    wake.notify_all();
  }
  bool sleep(std::chrono::steady_clock::duration d) {
    std::unique_lock hold(lock);
    return !wake.wait_for(hold, d, [&] { return stopping; });
  }
  bool stopped() {
    std::lock_guard hold(lock);
    return stopping;
  }
};

std::filesystem::path current_log_file() { return boot::log_file(app::log_file_path()); }

// The failure report's word for the webview: its name in lower case ("webkitgtk", "webview2").
std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// The room a developer asked for at start: its requests' ids lie above the page's and below the
// boot report's.
constexpr std::uint64_t kStartRoomId = boot::kReportId - 2;
constexpr std::uint64_t kStartPresenceId = boot::kReportId - 1;

std::optional<nlohmann::json> start_room_command() {
  if (auto code = env("VANTRELO_JOIN")) return nlohmann::json{{"cmd", "room.join"}, {"args", {{"code", *code}}}};
  if (env("VANTRELO_OPEN") == "1")
    return nlohmann::json{{"cmd", "room.open"}, {"args", {{"capacity", 5}, {"minutes", 240}}}};
  return std::nullopt;
}

// An engine error {code, message} as a person reads it: its message, else its code.
std::string error_text(const nlohmann::json& error) {
  if (error.is_object()) {
    if (error.contains("message") && error["message"].is_string()) return error["message"].get<std::string>();
    if (error.contains("code") && error["code"].is_string()) return error["code"].get<std::string>();
  }
  return error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Set once the start room's answer came (the first screen then shows the room).
std::atomic<bool> start_room_answered{false};

// Tells the terminal how the start room went and, once in it, shows the player there; the page
// never sees these ids.
void report_start_room(bridge::App& app, std::string_view text, std::FILE* out) {
  if (!out || text.find("\"result\"") == std::string_view::npos) return;
  const auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object() || message.value("type", "") != "result" || !message.contains("data")) return;
  const auto& data = message["data"];
  if (data.value("id", std::uint64_t{0}) != kStartRoomId) return;
  start_room_answered.store(true);
  if (data.contains("ok") && data["ok"].is_object() && data["ok"].contains("code")) {
    {
      std::lock_guard hold(app.slot.lock);
      if (app.slot.engine && app.slot.engine->command_sender)
        (void)app.slot.engine->command_sender->send(
            {kStartPresenceId, nlohmann::json{{"cmd", "presence.set"}, {"args", {{"in_room", true}}}}.dump()});
    }
    const auto code = data["ok"]["code"].get<std::string>();
    if (env("VANTRELO_JOIN"))
      fmt::print(out, "room: {} (joined)\n", code);
    else
      fmt::print(out, "room: {} (a second run joins it with: bash scripts/run.sh --join {})\n", code, code);
  } else {
    const auto error = data.value("error", nlohmann::json::object());
    fmt::print(out, "room: failed: {}\n", error_text(error));
    // The window says so too, as the page shows any failed join.
    if (app.window)
      app.window->emit("start-room", nlohmann::json{{"error", error}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  std::fflush(out);
}

void send_start_room(bridge::App& app, const std::string& command) {
  std::lock_guard hold(app.slot.lock);
  // A send fails only when the engine's command thread has gone; then nothing is asked.
  if (app.slot.engine && app.slot.engine->command_sender)
    (void)app.slot.engine->command_sender->send({kStartRoomId, command});
}

// Creates the engine and keeps it in the slot; the failure text when it does not start.
std::optional<std::string> create_engine(bridge::App& app, std::FILE* out) {
  const std::filesystem::path logs = boot::logs_dir();
  boot::cache_logs_dir(logs);
  host::ConfigJson config;
  config.data_dir = boot::data_dir();
  config.log_dir = logs;
  config.client_info = host::ClientInfo{std::string(bridge::kVersion), "windows"};
  if (auto backend = env("VANTRELO_AUDIO_BACKEND")) config.audio_backend = *backend;
  auto engine = host::engine_new(config, std::string(bridge::kIdentifier),
                                 [&app, out](std::string_view text) {
                                   report_start_room(app, text, out);
                                   bridge::relay_engine_message(app, text);
                                 });
  if (!engine) return engine.error().full();
  std::lock_guard hold(app.slot.lock);
  app.slot.engine = std::move(*engine);
  return std::nullopt;
}

void setup(bridge::App& app, Stop& stop, std::optional<std::thread>& watchdog, std::FILE* out) {
  if (auto failed = create_engine(app, out)) {
    bridge::keep_start_error(app, *failed, current_log_file());
  } else if (auto command = start_room_command()) {
    // Asked once the page has started, so that the page hears how it went.
    app.page_started = [&app, text = command->dump()] { send_start_room(app, text); };
    if (app.boot.page_started.load()) app.page_started();
  }
  // After an update that could not be installed, on its task thread: the page gets an engine
  // again, or the start error the window thread keeps.
  app.start_engine = [&app, out] {
    if (auto failed = create_engine(app, out))
      (void)app.window->post([&app, text = std::move(*failed)] { bridge::keep_start_error(app, text, current_log_file()); });
  };
  app.log(boot::browser_version(app.boot));
  boot::tell_old_browser(app.boot, app.log, [&app](std::string_view step) { bridge::report_failure(app, step); });

  boot::WatchdogHooks hooks{
      .now = [] { return boot::Clock::now(); },
      .sleep = [&stop](boot::Clock::duration d) { (void)stop.sleep(d); },  // a stop ends the wait early
      .visible =
          [&app](boot::Clock::duration limit) {
            return boot::ask([&app](std::function<void()> task) { return app.window->post(std::move(task)); },
                             [&app] { return app.window->main_window_visible(); }, limit);
          },
      .log = app.log,
      .report_failure = [&app](std::string_view step) { bridge::report_failure(app, step); },
      .show_dialog =
          [&app](std::string text) {
            // Posting fails only when the loop has gone; then there is nobody to tell.
            (void)app.window->post([&app, text = std::move(text)] {
              app.window->error_dialog(std::string(boot::kDialogTitle), text, std::string(boot::kDialogButton), [&app] {
                bridge::stop_engine(app);
                app.window->exit(0);
              });
            });
          },
      .log_file = current_log_file,
      .stopping = [&stop] { return stop.stopped(); },
  };
  auto limit = boot::kVisibleLimit;
#ifdef VT_SHELL_TEST_DRIVER
  limit = seconds_from("VANTRELO_TEST_WATCHDOG_SECONDS", limit);
#endif
  auto thread = threads::spawn("boot-watchdog", [&app, hooks = std::move(hooks), limit] { boot::run_watchdog(app.boot, hooks, limit); });
  if (thread)
    watchdog = std::move(*thread);
  else
    app.log(fmt::format("開機看門狗起不來:{}", thread.error()));
}

// The webview could not be made (on Windows without a WebView2 runtime): the page will never
// start. The log and the crash log say why, the watchdog ends (its dialog would tell of a page
// that could not have started), the person is told, and closing that dialog stops the engine
// and ends the application.
void webview_failed(bridge::App& app, Stop& stop, const std::string& reason) {
  const std::string line = fmt::format("網頁畫面建不起來,Vantrelo 要結束了:{}", reason);
  app.log(line);
  const auto here = std::source_location::current();
  crash_log::append_report(boot::current_logs_dir(),
                           fmt::format("{}:{}:{}\n{}", here.file_name(), here.line(), here.column(), line),
                           crash_hook::stack_trace());
  stop.stop();
  app.window->error_dialog(std::string(boot::kDialogTitle), boot::webview_failed_text(app.boot, reason, current_log_file()),
                           std::string(boot::kDialogButton), [&app] {
                             bridge::stop_engine(app);
                             app.window->exit(kNoWebview);
                           });
}

// Writes the first screen once the page has started (or at most after the watchdog's limit).
void screenshot_when_started(bridge::App& app, Stop& stop, std::filesystem::path png, std::FILE* out) {
  const auto give_up = boot::Clock::now() + boot::kVisibleLimit + std::chrono::seconds(10);
  const bool room = start_room_command().has_value();
  while (!app.boot.page_started.load() && !app.boot.page_failed.load() && boot::Clock::now() < give_up)
    if (!stop.sleep(std::chrono::milliseconds(100))) return;
  while (room && !start_room_answered.load() && boot::Clock::now() < give_up)
    if (!stop.sleep(std::chrono::milliseconds(100))) return;
  // Let the first frames settle: the page follows the start room a few seconds later, and
  // fades each scene in.
  if (!stop.sleep(room ? std::chrono::seconds(8) : std::chrono::seconds(3))) return;
  (void)app.window->post([&app, png, out] {
    app.window->snapshot(png, [png, out](std::expected<void, std::string> r) {
      if (!out) return;
      if (r)
        fmt::print(out, "screenshot: {}\n", path_text::to_text(png));
      else
        fmt::print(out, "screenshot failed: {}\n", r.error());
      std::fflush(out);
    });
  });
}

#ifdef VT_SHELL_TEST_DRIVER
// The driver's lines on the kept standard output, one whole line at a time.
struct DriverOut {
  std::FILE* out = nullptr;
  std::mutex lock;
  std::atomic<bool> tapping{false};  // the page's answers and events are copied here too

  void line(const nlohmann::json& j) {
    std::lock_guard hold(lock);
    fmt::print(out, "{}\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    std::fflush(out);
  }
};
DriverOut driver_out;

// The window host as the bridge sees it in test builds: the real one, whose answers to the
// page and events for it are also written out once the driver asks ({"tap": true}), so that a
// test reads what the page would receive (also where no page can run).
class TappedHost final : public window_host::Host {
 public:
  explicit TappedHost(window_host::Host& real) : real_(real) {}
  void run() override { real_.run(); }
  void exit(int code) override { real_.exit(code); }
  int exit_code() const override { return real_.exit_code(); }
  bool post(std::function<void()> task) override { return real_.post(std::move(task)); }
  void answer(std::uint64_t id, bool ok, std::string json) override {
    if (driver_out.tapping.load())
      driver_out.line({{"answer", {{"id", id}, {"ok", ok}, {"value", nlohmann::json::parse(json, nullptr, false)}}}});
    real_.answer(id, ok, std::move(json));
  }
  void emit(std::string_view event, std::string payload) override {
    if (driver_out.tapping.load())
      driver_out.line({{"event", event}, {"payload", nlohmann::json::parse(payload, nullptr, false)}});
    real_.emit(event, std::move(payload));
  }
  void reload() override { real_.reload(); }
  bool main_window_visible() override { return real_.main_window_visible(); }
  void error_dialog(std::string title, std::string text, std::string button, std::function<void()> closed) override {
    real_.error_dialog(std::move(title), std::move(text), std::move(button), std::move(closed));
  }
  void pick_file(std::string name, std::vector<std::string> extensions,
                 std::function<void(std::optional<std::filesystem::path>)> done) override {
    real_.pick_file(std::move(name), std::move(extensions), std::move(done));
  }
  void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) override {
    real_.pick_folder(std::move(done));
  }
  std::expected<void, std::string> open_url(std::string_view url) override { return real_.open_url(url); }
  std::expected<void, std::string> reveal(const std::filesystem::path& path) override { return real_.reveal(path); }
  std::expected<void, std::string> write_clipboard(std::string_view text) override {
    return real_.write_clipboard(text);
  }
  std::string system_name() const override { return real_.system_name(); }
  std::string webview_name() const override { return real_.webview_name(); }
  std::optional<std::string> webview_version() const override { return real_.webview_version(); }
  std::filesystem::path resource_dir() const override { return real_.resource_dir(); }
  void evaluate(std::string body, std::function<void(std::expected<std::string, std::string>)> done) override {
    real_.evaluate(std::move(body), std::move(done));
  }
  void snapshot(std::filesystem::path png, std::function<void(std::expected<void, std::string>)> done) override {
    real_.snapshot(std::move(png), std::move(done));
  }

 private:
  window_host::Host& real_;
};

// Test builds only: lines on standard input drive the page and the window's dialogs,
// {"seq", "eval": function body}, {"seq", "snapshot": path}, {"seq", "dialogs": true} (what the
// open dialogs show), {"seq", "dialog": how to answer one}, {"seq", "invoke": a page call
// {"id", "command", "args"}} (handed to the bridge's own entry as the page's interface would)
// or {"seq", "tap": true} (copy the page's answers and events out); each answer is one line
// {"seq", "ok", "value" | "error"} on the kept standard output. The end of the input quits the
// application.
void drive(bridge::App& app) {
  auto reply = [](nlohmann::json answer) { driver_out.line(answer); };
  auto reply_done = [reply](int seq, const std::expected<void, std::string>& r) {
    if (r)
      reply({{"seq", seq}, {"ok", true}});
    else
      reply({{"seq", seq}, {"ok", false}, {"error", r.error()}});
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto request = nlohmann::json::parse(line, nullptr, false);
    if (!request.is_object()) continue;
    const auto seq = request.value("seq", 0);
    if (request.contains("eval") && request["eval"].is_string()) {
      (void)app.window->post([&app, seq, body = request["eval"].get<std::string>(), reply] {
        app.window->evaluate(body, [seq, reply](std::expected<std::string, std::string> r) {
          if (r)
            reply({{"seq", seq}, {"ok", true}, {"value", nlohmann::json::parse(*r, nullptr, false)}});
          else
            reply({{"seq", seq}, {"ok", false}, {"error", r.error()}});
        });
      });
    } else if (request.contains("dialogs")) {
      (void)app.window->post([seq, reply] {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& d : dialog_probe::open_dialogs()) {
          nlohmann::json filters = nlohmann::json::array();
          for (const auto& f : d.filters) filters.push_back({{"name", f.name}, {"patterns", f.patterns}});
          list.push_back({{"kind", d.kind}, {"title", d.title}, {"text", d.text}, {"buttons", d.buttons},
                          {"filters", filters}, {"selected", d.selected}, {"parent", d.parent_title},
                          {"modal", d.modal}});
        }
        reply({{"seq", seq}, {"ok", true}, {"value", list}});
      });
    } else if (request.contains("dialog") && request["dialog"].is_object()) {
      // {"index", and one of "button": label, "choose": path, "close": true}
      (void)app.window->post([seq, ask = request["dialog"], reply_done] {
        const auto index = ask.value("index", std::size_t{0});
        std::expected<void, std::string> r = std::unexpected("say button, choose or close");
        if (ask.contains("button"))
          r = dialog_probe::answer(index, dialog_probe::Way::button, ask.value("button", ""));
        else if (ask.contains("choose"))
          r = dialog_probe::answer(index, dialog_probe::Way::choose, ask.value("choose", ""));
        else if (ask.contains("close"))
          r = dialog_probe::answer(index, dialog_probe::Way::close, "");
        reply_done(seq, r);
      });
    } else if (request.contains("invoke") && request["invoke"].is_object()) {
      (void)app.window->post([&app, seq, message = request["invoke"].dump(), reply] {
        bridge::invoke(app, window_host::Call{message, "main", app.scheme + "://" + app.host + "/app/index.html"});
        reply({{"seq", seq}, {"ok", true}});
      });
    } else if (request.contains("tap")) {
      driver_out.tapping.store(request["tap"] == true);
      reply({{"seq", seq}, {"ok", true}});
    } else if (request.contains("snapshot") && request["snapshot"].is_string()) {
      (void)app.window->post([&app, seq, path = request["snapshot"].get<std::string>(), reply_done] {
        app.window->snapshot(path, [seq, reply_done](std::expected<void, std::string> r) { reply_done(seq, r); });
      });
    }
  }
  (void)app.window->post([&app] {
    bridge::stop_engine(app);
    app.window->exit(0);
  });
}
#endif

}  // namespace

int main(int, char** argv) {
#ifdef VT_SHELL_TEST_DRIVER
  // Test builds: the folders a test names for this run (Wine sets LOCALAPPDATA and APPDATA from
  // its own profile, whatever a test passes), before anything reads them.
  for (const auto& [from, to] : {std::pair{"VANTRELO_TEST_LOCALAPPDATA", "LOCALAPPDATA"},
                                 std::pair{"VANTRELO_TEST_APPDATA", "APPDATA"}})
    if (auto value = env(from)) folders::set_environment(to, *value);
#endif
  crash_log::install();
  std::FILE* out = std_streams::keep_stdout();

  static bridge::App app;  // the engine's threads and the crash hook may outlive main's frame
  app.log = log_line;
  const window_host::Origin origin = window_host::page_origin();
  app.scheme = std::string(origin.scheme);
  app.host = std::string(origin.host);
  app.support_mail = env("VANTRELO_SUPPORT_MAIL").value_or(VT_SUPPORT_MAIL);
  app.youtube.data_dir = boot::data_dir();
  app.youtube.tools = youtube::builtin_tools();
  auto update_source = update::source(VT_UPDATE_HOST, VT_UPDATE_PUBKEY, VT_TEST_UPDATE_SOURCE != 0);
  app.updater.host = std::move(update_source.host);
  app.updater.public_key = std::move(update_source.public_key);
  app.updater.platform = std::string(update_install::platform_key());
  app.updater.running_version = std::string(bridge::kVersion);
  app.installation = update_install::running();
  update_install::remove_leftovers();  // the packages earlier updates handed their installers
#ifdef VT_SHELL_TEST_DRIVER
  app.stop_limit = seconds_from("VANTRELO_TEST_STOP_LIMIT_SECONDS", app.stop_limit);
  app.page_lost_again = seconds_from("VANTRELO_TEST_PAGE_LOST_AGAIN_SECONDS", app.page_lost_again);
#endif

  Stop stop;
  std::optional<std::thread> watchdog;

  // The built-in configuration, built on a thread of its own with an 8 MiB stack: a failure
  // there ends only that thread, and then the process with 101.
  window_host::WindowConfig config;
  auto built = threads::run_with_stack("context", kContextStack, [&] {
    config.title = "Vantrelo";
    config.width = 1100;
    config.height = 820;
    config.min_width = 800;
    config.min_height = 600;
    std::copy(std::begin(kBackground), std::end(kBackground), config.background);
    config.scheme = app.scheme;
    config.host = app.host;
    config.start_path = "/app/index.html";
#ifdef VT_SHELL_TEST_DRIVER
    // A page that never reports its start, for the watchdog's test.
    if (auto path = env("VANTRELO_TEST_START_PATH")) config.start_path = *path;
#endif
    config.init_script = boot::boot_info_script(app.boot, current_log_file());
    config.data_dir = boot::data_dir();
    const auto icon = icon::window_icon_png();
    config.icon_png.assign(icon.begin(), icon.end());
    if (auto image = default_icon::window_icon())
      config.icon_image = window_host::IconImage{image->width, image->height, std::move(image->rgba)};
    const bool test_rendering = env("VANTRELO_TEST_SOFTWARE_RENDERING") == "1";
    config.software_rendering = test_rendering || env("VANTRELO_SOFTWARE_RENDERING") == "1";
    config.sandbox = !test_rendering;
  });
  if (!built) {
    if (built.error().kind == threads::StackRun::not_created)
      throw std::runtime_error("unable to create thread with 8MiB stack");  // fatal: the crash log records it
    log_line(fmt::format("建立應用程式設定失敗:{}", built.error().text));
    return kContextFailed;
  }

  window_host::Handlers handlers{
      .serve =
          [](std::string_view path) {
            assets::Response r = assets::serve(path);
            return window_host::AssetAnswer{r.status, std::move(r.content_type), std::move(r.body)};
          },
      .invoke = [](window_host::Call call) { bridge::invoke(app, call); },
      .navigation = [](std::string_view url) { return bridge::filter_navigation(app, url); },
      .run_event =
          [&](window_host::RunEvent e) {
            if (e == window_host::RunEvent::ready) {
              setup(app, stop, watchdog, out);
            } else {
              bridge::stop_engine(app);
              // Downloads still running end, and the last fetch's audio file goes with the
              // application.
              if (e == window_host::RunEvent::exit) {
                if (app.youtube_worker) api_thread::close(*app.youtube_worker);
                youtube::shutdown();
              }
            }
          },
      .window_destroyed =
          [] {
            bridge::stop_engine(app);
            app.window->exit(0);
          },
      .file_drop =
          [](std::vector<std::string> paths) {
            app.window->emit("file-drop", nlohmann::json{{"paths", paths}}.dump(-1, ' ', false,
                                                                                nlohmann::json::error_handler_t::replace));
          },
      .page_lost = [](window_host::PageLost lost) { bridge::page_lost(app, lost, current_log_file()); },
      .webview_failed = [&stop](std::string reason) { webview_failed(app, stop, reason); },
  };

  auto window = window_host::create(std::move(config), std::move(handlers));
  if (!window) {
    log_line(fmt::format("Vantrelo 視窗開不起來:{}", window.error()));
    return 1;
  }
  app.window = window->get();
#ifdef VT_SHELL_TEST_DRIVER
  static std::optional<TappedHost> tapped;
  if (out) {
    driver_out.out = out;
    app.window = &tapped.emplace(**window);
  }
#endif
  app.boot.system = app.window->system_name();
  app.boot.webview = app.window->webview_name();
  app.boot.webkit = ascii_lower(app.boot.webview);
  app.boot.webview_version = app.window->webview_version();

  std::optional<std::thread> screenshot;
  if (auto png = env("VANTRELO_SCREENSHOT")) {
    auto t = threads::spawn("screenshot", [&stop, png = *png, out] { screenshot_when_started(app, stop, png, out); });
    if (t) screenshot = std::move(*t);
  }
#ifdef VT_SHELL_TEST_DRIVER
  if (out) {
    // Blocks on standard input until it ends; nothing to join at exit.
    auto t = threads::spawn("test-driver", [] { drive(app); });
    if (t) threads::detach(std::move(*t));
  }
#endif

  app.window->run();
  bridge::stop_engine(app);
  if (app.youtube_worker) api_thread::close(*app.youtube_worker);
  youtube::shutdown();
  const auto restart_with = bridge::stop_tasks(app);
  stop.stop();
  if (watchdog) watchdog->join();
  if (screenshot) screenshot->join();
  if (restart_with) log_line(update_install::restart(*restart_with, argv));  // answers only when it failed
  // The host stays until the process ends: a detached thread may still post to it (and fail).
  const int code = app.window->exit_code();
  (void)window->release();
  return code;
}
