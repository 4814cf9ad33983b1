/*
 * Brings one engine up inside the shell's process and takes it down again. engine_new merges the
 * shell's configuration, the environment, the build's values and the saved settings, fills an
 * engine core from them, and starts the threads, handing what it started to an EngineHandle. The
 * handle's destructor is the teardown path, both for a finished engine and for a creation that
 * failed after the core existed; `created` tells the two apart. The event subscription is the
 * first thing started on the core and the last one stopped, so the other threads can report until
 * they end. A process-wide flag keeps a second engine out until the first is completely gone.
 */
#include "engine/host/host.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/control/control.h"
#include "core/wire/packet.h"
#include "core/json/text.h"
#include "engine/account/analytics.h"
#include "engine/api/api.h"
#include "engine/api/api_tasks.h"
#include "engine/session/engine_core.h"
#include "engine/host/event_thread.h"
#include "engine/session/profile.h"
#include "engine/session/session.h"
#include "engine/account/signin.h"
#include "engine/rt/stats.h"
#include "platform/credentials.h"
#include "platform/folders.h"
#include "platform/keyring/keyring.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/std_streams.h"
#include "platform/threads.h"
#include "platform/net/udp.h"

namespace vt::host {
namespace {

// Applies to each server wait of the teardown separately: the lobby post and the room leave can
// together hold it up for about two seconds.
constexpr auto kTeardownWait = std::chrono::seconds(1);

// Process-wide cells: heap objects never destroyed, so no static destructor runs while an
// engine thread still lives.
struct Process {
  // Guards the flag below. Testing and setting it happen under one hold, so two creations at the
  // same time cannot both get through.
  std::mutex engine_lock;
  bool engine_running = false;
  std::mutex built_ins_lock;
  std::optional<BuiltIns> built_ins;  // none: the build's values
};
Process& process() {
  static Process* p = new Process;
  return *p;
}

// Engine log lines go to standard error, which creation points at the log file.
void log_line(std::string_view line) { audio::stderr_log()(line); }

// Keeps our sentence and the system's own text for `code` apart, as message and detail.
Error system_error(std::string text, int code) {
  return Error{std::move(text), {std::system_category().message(code)}};
}

// The log file as standard output and standard error; nothing when `dir` holds the file
// already receiving them.
std::expected<void, Error> install_log(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / "Vantrelo.log";
  // The callback can hand back only a string, so the full error travels through this variable.
  // Each failing return in the callback must fill it first, because it is dereferenced below.
  std::optional<Error> failure;
  auto r = app::replace_log_file([&](const std::optional<std::filesystem::path>& current)
                                     -> std::expected<std::optional<std::filesystem::path>, std::string> {
    // The comparison is by text after normalising, so "logs/./Vantrelo.log" equals
    // "logs/Vantrelo.log". Returning an empty optional keeps the current log: a second engine in
    // the same folder goes on writing to it instead of moving the open file aside.
    if (current && std::filesystem::path(*current).lexically_normal() == file.lexically_normal())
      return std::optional<std::filesystem::path>{};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      failure = Error{fmt::format("建不了紀錄檔資料夾 {}", path_text::to_text(dir)), {ec.message()}};
      return std::unexpected(std::string());
    }
    // The previous run's log is kept once, beside the new one.
    std::filesystem::path kept = file;
    // `+=` appends to the name without a separator, giving "Vantrelo.log.1" in the same folder.
    kept += ".1";
    // A failed rename is not treated as an error: `ec` is not read afterwards, and the log is
    // opened all the same.
    if (std::filesystem::exists(file, ec)) std::filesystem::rename(file, kept, ec);
    const std::string banner = fmt::format("Vantrelo 引擎紀錄檔 {}\n", path_text::to_text(file));
    if (const std::error_code e = std_streams::redirect_to_file(file, banner)) {
      failure = system_error(fmt::format("開不了紀錄檔 {}", path_text::to_text(file)), e.value());
      return std::unexpected(std::string());
    }
    return std::optional<std::filesystem::path>(file);
  });
  if (!r) return std::unexpected(std::move(*failure));
  return {};
}

// The trimmed override of the shell: trailing "/" removed; empty means none.
std::optional<std::string> override_of(const std::string& value) {
  // Blanks go first, then the slashes, so a value made of nothing else ends up as none.
  std::string t = strip_slashes(std::string(text::trim(value)));
  if (t.empty()) return std::nullopt;
  return t;
}

// Stops what creation started and waits for it: the engine's stop flag, the API worker, the
// command channel, the threads, then the events thread once everything queued is delivered.
void stop_and_join(EngineHandle& handle) {
  // Also runs for a creation that failed halfway, so each step copes with things that were not
  // started: an empty sender, empty thread lists, no subscription.
  engine_core::EngineCore& core = *handle.core;
  // Set ahead of the joins, which wait for threads that have to learn from it, or from a closed
  // channel, that they should end.
  core.host_part.stopping.store(true);
  if (core.host_part.api_handle) {
    api_thread::close(*core.host_part.api_handle->worker);
    // A string in `auth` is a development account's id. The sign-in service serves the other
    // alternative, so its requests are aborted only then.
    if (!std::holds_alternative<std::string>(core.host_part.api_handle->auth))
      if (auto service = signin::service()) signin::abort_requests(*service);
  }
  // Dropping the sender closes the request channel of the thread "commands". Joining that thread
  // first would mean waiting while its channel is still open.
  handle.command_sender.reset();
  const auto join = [](ThreadHandle& t) {
    if (t.thread.joinable()) t.thread.join();
    if (!t.result) return;
    // Its crash report was written when it ended; the engine's own log says it too.
    if (const auto failure = threads::failure_of(*t.result))
      log_line(fmt::format("執行緒 {} 因為例外停了:{}{}", t.name, failure->type, failure->text.empty() ? "" : ":" + failure->text));
  };
  // Joined in the order they were added: control, commands, commands-net, audio.
  for (ThreadHandle& t : handle.threads) join(t);
  for (ThreadHandle& t : handle.background) join(t);
  handle.threads.clear();
  handle.background.clear();
  // Comes last because the threads above may still emit while they stop, and an event emitted
  // without a subscriber is dropped.
  events::unsubscribe(core.event_hub);
}

// "lobby_leave" when a lobby visit is being timed, waiting at most a second for its post.
void post_lobby_leave() {
  // No sender means analytics was not set up for this engine, so there is nothing to post.
  if (!analytics::sender()) return;
  auto params = analytics::take_lobby_seconds();
  if (!params) return;
  auto [done, wait] = channel::make_channel<bool>();
  // The callback owns its end of the channel, so a post that finishes after the wait has given up
  // still has a valid object to report to.
  analytics::post_event("lobby_leave", *params, [done = std::move(done)]() mutable { done.send(true); });
  (void)wait.recv_until(std::chrono::steady_clock::now() + kTeardownWait);
}

// Leaves the room the page shows us in: through the API when it has an id, else locally.
void leave_room(engine_core::EngineCore& core) {
  const std::optional<std::int64_t> room = session::room_to_leave(core);
  // The exchange lets one caller through for each stay in a room; whoever finds the flag already
  // false has nothing left to leave.
  if (!core.host_part.room_presence.exchange(false)) return;
  core.mix.room_audio.store(false);
  // Without a room id there is nothing to ask the API for, so the relay link is simply ended.
  if (!room) {
    session::disconnect_room(core);
    return;
  }
  // Dereferenced without a check: this function runs only for a fully created engine, and creation
  // stores the handle as soon as the core exists.
  const api_thread::ApiHandle& handle = *core.host_part.api_handle;
  auto [reply, wait] = channel::make_channel<std::expected<void, api::ApiError>>();
  api::LeaveJob job{std::move(reply), handle, api::current_client(handle), handle.sign_in->generation.load(), *room};
  // The job runs on the API worker, which is why the destructor leaves the room before
  // stop_and_join closes that worker.
  api_thread::submit(*handle.worker, [job = std::move(job)]() mutable { return api::leave_room_variant(std::move(job)); });
  auto outcome = wait.recv_until(std::chrono::steady_clock::now() + kTeardownWait);
  // The outer value says whether an answer came in time, the inner one whether the server
  // accepted. Only when both hold is the relay left to learn of it from the server; the other two
  // cases fall through to disconnect_room.
  if (outcome && *outcome) {
    log_line("關 App:離開練團室");
    return;
  }
  if (outcome)
    log_line(fmt::format("關 App:離開練團室失敗,不再等:{}", api::text_form(outcome->error())));
  else
    log_line("關 App:1s 內 API Server 沒回離開練團室,不再等");
  // The relay still counts us in the room; tell it ourselves.
  session::disconnect_room(core);
}

}  // namespace

// Called as the last step of a teardown or a failed creation. Clearing the flag earlier would let
// a new engine start beside threads of the old one.
void clear_engine_flag() {
  std::lock_guard hold(process().engine_lock);
  process().engine_running = false;
}

// Exact match: a missing option or another spelling, such as "Null", selects the real backend in
// engine_new.
bool is_null_backend(const std::optional<std::string>& option) { return option && *option == "null"; }

std::string strip_slashes(std::string text) { return std::string(api::without_trailing_slashes(text)); }

net::Headers default_headers(const std::optional<ClientInfo>& info) {
  const auto valid = [](const std::string& v) {
    // The bytes are taken as unsigned because, where char is signed, those of UTF-8 text would be
    // negative and count as control characters.
    for (const unsigned char c : v)
      if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
  };
  net::Headers h;
  if (info) {
    // A value with a control character, for example "1.2\n", costs the whole header; it is neither
    // trimmed nor repaired.
    if (valid(info->version)) h.emplace_back("x-app-version", info->version);
    if (valid(info->platform)) h.emplace_back("x-app-platform", info->platform);
  }
  // Sent whether or not the shell gave its version and platform.
  h.emplace_back("x-app-features", "latest-ticket");
  return h;
}

EngineHandle::~EngineHandle() {
  // Without a core nothing was started that this destructor could stop, and engine_new clears the
  // flag itself in that case.
  if (!core) return;
  // A detached thread may still hold the core: the take ends here, its files finished.
  (void)record::stop(core->record);  // logged and reported by stop
  // Both steps need the API worker and analytics still running, so they come ahead of
  // stop_and_join. A creation that failed has no visit or room to report.
  if (created) {
    post_lobby_leave();
    leave_room(*core);
  }
  stop_and_join(*this);
  if (created) log_line("引擎結束");
  // The handle's reference to the core goes before the flag is cleared, so the next engine does
  // not overlap with it.
  core.reset();
  clear_engine_flag();
}

// The whole teardown runs on the calling thread, which blocks until the joins are done.
void shutdown_engine(std::unique_ptr<EngineHandle> handle) { handle.reset(); }

namespace {

// Build values of the deployment (the build configuration gives them; none is in the source).
#ifndef VT_DEFAULT_API_URL
#define VT_DEFAULT_API_URL ""
#endif
#ifndef VT_DEFAULT_LISTEN_URL
#define VT_DEFAULT_LISTEN_URL ""
#endif
#ifndef VT_ANALYTICS_URL
#define VT_ANALYTICS_URL ""
#endif
#ifndef VT_FIREBASE_API_KEY
#define VT_FIREBASE_API_KEY ""
#endif
#ifndef VT_GOOGLE_CLIENT_ID
#define VT_GOOGLE_CLIENT_ID ""
#endif
#ifndef VT_GOOGLE_CLIENT_SECRET
#define VT_GOOGLE_CLIENT_SECRET ""
#endif
#ifndef VT_GA_MEASUREMENT_ID
#define VT_GA_MEASUREMENT_ID ""
#endif
#ifndef VT_GA_API_SECRET
#define VT_GA_API_SECRET ""
#endif

// An empty build value counts as not configured, so callers can treat it like a missing
// environment variable.
std::optional<std::string> build_value(const char* value) {
  if (*value == 0) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Returns a copy, so the caller can use the values after the lock is gone.
BuiltIns built_ins() {
  std::lock_guard hold(process().built_ins_lock);
  if (process().built_ins) return *process().built_ins;
  return BuiltIns{VT_DEFAULT_API_URL, VT_ANALYTICS_URL, VT_GA_MEASUREMENT_ID, VT_GA_API_SECRET};
}

// engine_new takes its copy once, so a change reaches the next engine, not a running one. The
// listen address and the sign-in keys come straight from the macros and are not replaced here.
void set_built_ins(BuiltIns values) {
  std::lock_guard hold(process().built_ins_lock);
  process().built_ins = std::move(values);
}

namespace {

// The settings gathered before anything is started: the environment first, then the shell's
// overrides on top. A set `dev_account` takes the place of the sign-in service.
struct EngineEnv {
  std::optional<std::string> api_url;
  std::optional<std::string> dev_account;
  signin::Keys keys;
  std::optional<ClientInfo> client_info;
};

// Analytics for the production server without a development account, when both keys are
// set; problems are logged and creation goes on without it.
void set_up_analytics(const std::filesystem::path& data_dir, const std::optional<ClientInfo>& info,
                      const BuiltIns& built) {
  const auto id = env_setting("VANTRELO_GA_MEASUREMENT_ID", build_value(built.ga_measurement_id.c_str()));
  const auto secret = env_setting("VANTRELO_GA_API_SECRET", build_value(built.ga_api_secret.c_str()));
  // One key alone is of no use, so analytics stays off without a message.
  if (!id || !secret) return;
  const char* debug_env = std::getenv("VANTRELO_GA_DEBUG");
  const bool debug = debug_env && std::string_view(debug_env) == "1";
  // Filled step by step and installed only once complete. An early return below drops it, and the
  // engine carries on without analytics.
  auto a = std::make_shared<analytics::Analytics>();
  a->debug = debug;
  if (info) a->app = analytics::AppInfo{info->version, info->platform};
  a->endpoint = analytics::endpoint_url(built.analytics_url, debug, *id, *secret);
  auto client_id = analytics::client_id(data_dir, log_line);
  if (!client_id) {
    log_line(fmt::format("使用量回報開不了:{}", client_id.error()));
    return;
  }
  a->client_id = std::move(*client_id);
  // Whole seconds since the epoch: 1700000000123 ms gives "1700000000".
  a->session_id = std::to_string(process::unix_time_ms() / 1000);
  auto client = net::build_client(std::chrono::seconds(10), {}, std::nullopt);
  if (!client) {
    log_line(fmt::format("使用量回報開不了:{}", client.error()));
    return;
  }
  a->client = std::move(*client);
  // Analytics gets a worker of its own, so closing the API worker at teardown does not cut off its
  // posts.
  auto worker = api_thread::spawn();
  if (!worker) {
    log_line(fmt::format("使用量回報開不了:{}", worker.error()));
    return;
  }
  a->worker = std::move(*worker);
  analytics::install(std::move(a));
  if (analytics::sender()) analytics::post_event("app_open", nlohmann::json::object());
}

// The core's content from the parsed arguments, the settings file and the environment.
void client_params_from_settings(engine_core::EngineCore& core, const packet::RoomCode& code, const std::string& name,
                                 const udp::Address& local, udp::Socket socket,
                                 std::shared_ptr<stats::EngineStats> stats, const std::optional<std::string>& look,
                                 api_thread::ApiHandle api) {
  // Completed before it is stored in the cell, since other threads may read the link from then on.
  auto link = std::make_shared<session::RelayLink>();
  link->name = name;
  link->code = code;
  link->socket = std::move(socket);
  core.link_cell.store(std::move(link));
  (void)local;

  if (look) core.host_part.account_look.set(control::valid_name(*look));
  const std::optional<app::Settings> saved = app::load_settings();
  if (saved && saved->character) core.host_part.account_character.set(*saved->character);

  // Copied out here because the next line moves `api` away.
  std::string api_base = strip_slashes(api.base_url);
  core.host_part.api_handle = std::make_shared<api_thread::ApiHandle>(std::move(api));
  core.host_part.engine_stats = std::move(stats);
  // The cast keeps the low 32 bits of the microsecond clock, so the starting value repeats after
  // 2^32 microseconds, about 71.6 minutes.
  core.chat_nonce.store(static_cast<std::uint32_t>(process::unix_time_us()));
  // The environment wins over the build's value. With neither, the base is stored as an empty
  // string instead of failing the creation.
  core.host_part.listen_base.set(strip_slashes(env_setting("VANTRELO_LISTEN_URL", build_value(VT_DEFAULT_LISTEN_URL)).value_or("")));
  {
    std::lock_guard hold(core.listener.base_lock);
    core.listener.playlist_base = api_base;
    // Reads back the cell set just above, so that line has to stay first.
    core.listener.segment_base = core.host_part.listen_base.get();
  }
  core.host_part.api_base.set(std::move(api_base));
  // Read as the system holds it, so that a folder outside the code page survives on Windows.
  if (auto dir = folders::from_environment("VANTRELO_LIVE_DIR"); dir && !text::trim(path_text::to_text(*dir)).empty()) {
    // The blank test looked at a text copy; what is stored is the path itself, untrimmed.
    std::lock_guard hold(core.live_push.sink_lock);
    core.live_push.live_dir = std::move(*dir);
  }
  const app::SpaceSettings space = saved ? saved->space : app::SpaceSettings{};
  core.mix.space.store(engine_core::space_word(space));
}

}  // namespace

// The fallback stands in for a value that is missing or not valid UTF-8, but not for a blank one.
// With the fallback "x", a missing value gives "x" while "  " gives none, so setting a variable to
// blanks switches the built-in value off.
std::optional<std::string> trimmed_setting(std::optional<std::string> value, std::optional<std::string> fallback) {
  if (!value || !text::valid_utf8(*value)) value = std::move(fallback);
  if (!value) return std::nullopt;
  std::string t(text::trim(*value));
  if (t.empty()) return std::nullopt;
  return t;
}

// The text is copied at once, because getenv returns a pointer into the environment, which a later
// change may invalidate.
std::optional<std::string> env_setting(const char* name, std::optional<std::string> fallback) {
  const char* raw = std::getenv(name);
  return trimmed_setting(raw ? std::optional<std::string>(raw) : std::nullopt, std::move(fallback));
}

std::expected<std::unique_ptr<EngineHandle>, Error> engine_new(ConfigJson config, std::string credential_service,
                                                               events::MessageCallback callback) {
  // 1, 2: the data folder and the one-engine guard.
  if (!config.data_dir) return std::unexpected(Error{"外殼沒給設定檔資料夾(config_json.data_dir)", {}});
  const std::filesystem::path data_dir = *config.data_dir;
  {
    // The hold ends with this block. `fail` may lock the same mutex again through
    // clear_engine_flag, so keeping it longer would deadlock.
    std::lock_guard hold(process().engine_lock);
    if (process().engine_running)
      return std::unexpected(Error{"這個程序已經有一個引擎在跑了(先 vt_engine_free 舊的)", {}});
    process().engine_running = true;
  }
  // From here on every failure clears the guard, after stopping what was started.
  auto handle = std::make_unique<EngineHandle>();
  const auto fail = [&](Error e) -> std::expected<std::unique_ptr<EngineHandle>, Error> {
    if (handle->core)
      handle.reset();  // stops and joins the threads started so far, then clears the guard
    else
      clear_engine_flag();
    return std::unexpected(std::move(e));
  };

  // 3-5: library mode, the data folder, the log file.
  app::set_library_mode();
  // Has to precede the loading of the settings, which is given no folder of its own.
  app::set_data_dir(data_dir);
  if (config.log_dir)
    if (auto r = install_log(*config.log_dir); !r) return fail(std::move(r.error()));

  // 6-8: environment settings and the shell's overrides.
  EngineEnv env;
  const BuiltIns built = built_ins();
  env.api_url = env_setting("VANTRELO_API_URL", build_value(built.api_url.c_str()));
  if (env.api_url) {
    *env.api_url = strip_slashes(std::move(*env.api_url));
    // A value of slashes alone is empty once stripped and counts as not set.
    if (env.api_url->empty()) env.api_url.reset();
  }
  // There is no build value to fall back on: a development account comes from the environment or
  // the shell.
  env.dev_account = env_setting("VANTRELO_DEV_ACCOUNT", std::nullopt);
  env.keys.firebase_api_key = env_setting("VANTRELO_FIREBASE_API_KEY", build_value(VT_FIREBASE_API_KEY)).value_or("");
  env.keys.google_client_id = env_setting("VANTRELO_GOOGLE_CLIENT_ID", build_value(VT_GOOGLE_CLIENT_ID)).value_or("");
  env.keys.google_client_secret =
      env_setting("VANTRELO_GOOGLE_CLIENT_SECRET", build_value(VT_GOOGLE_CLIENT_SECRET)).value_or("");
  // An override replaces the environment's value even when it is blank. A blank address therefore
  // ends in the error below, and a blank account in the next line switches back to the sign-in
  // service.
  if (config.api_url) env.api_url = override_of(*config.api_url);
  if (config.dev_account_id) env.dev_account = override_of(*config.dev_account_id);
  env.client_info = config.client_info;
  if (!env.api_url) return fail(Error{"沒有設定 API Server(VANTRELO_API_URL),無法開房或進房。", {}});

  // 9, 10: the sign-in service and analytics.
  if (!env.dev_account)
    if (auto made = signin::install(env.keys, keyring::store(credential_service)); !made) return fail(Error{made.error(), {}});
  // Both addresses are compared without trailing slashes, so "host/" and "host" count as the same
  // server.
  if (!env.dev_account && !built.api_url.empty() && *env.api_url == strip_slashes(built.api_url))
    set_up_analytics(data_dir, env.client_info, built);

  // 11: the API handle with its worker and client.
  if (auto usable = net::usable_base(*env.api_url); !usable) return fail(Error{std::move(usable.error()), {}});
  auto client = net::build_api_client(default_headers(env.client_info), std::nullopt);
  if (!client) return fail(Error{"建不了 HTTPS 用戶端", {client.error()}});
  api_thread::AuthSource auth;
  if (env.dev_account)
    auth = *env.dev_account;
  else
    auth = std::shared_ptr<api::TokenSource>(signin::service());
  auto made = api::new_handle(*env.api_url, std::move(auth), std::move(*client));
  if (!made) return fail(Error{"開不了 API 執行緒", {made.error()}});
  // Until client_params_from_settings moves this into the core, the failure paths have to close
  // its worker themselves: the handle's destructor reaches the worker only through the core.
  api_thread::ApiHandle api = std::move(*made);

  // 12, 13: the saved settings become the client's command line.
  std::optional<app::Settings> settings = app::load_settings_or_log(log_line);
  if (!settings) settings = app::default_settings();
  auto parsed = cli::client_from_settings(*settings, log_line);
  if (!parsed) {
    api_thread::close(*api.worker);
    return fail(Error{std::move(parsed.error()), {}});
  }
  cli::Client args = std::move(*parsed);
  args.audio.audio_backend = is_null_backend(config.audio_backend) ? cli::BackendChoice::null : cli::BackendChoice::real;
  // Without a file from the shell, the one from the saved settings stays in place.
  if (config.input_file) args.jitter.input_file = config.input_file;

  // 14-16: room code, local socket, statistics.
  auto code = packet::random_room_code();
  if (!code) {
    api_thread::close(*api.worker);
    return fail(system_error("讀不到系統亂數", static_cast<int>(code.error())));
  }
  // Port 0 lets the system pick a free port, and the loopback address keeps the socket local to
  // this machine.
  auto socket = udp::Socket::bind(*udp::Address::parse("127.0.0.1", 0));
  std::expected<udp::Address, std::string> local = socket ? socket->local_address()
                                                          : std::expected<udp::Address, std::string>(std::unexpected(socket.error()));
  // Covers both a failed bind and a failed address query, since the bind error was carried over
  // into `local`.
  if (!local) {
    api_thread::close(*api.worker);
    return fail(Error{local.error(), {}});
  }
  auto stats = std::make_shared<stats::EngineStats>();

  // 17, 18: the core.
  handle->core = std::make_shared<engine_core::EngineCore>();
  engine_core::EngineCore& core = *handle->core;
  // The socket and the API handle are moved into the core here. From this point a failure no
  // longer closes the worker by hand, because `fail` goes through the destructor.
  client_params_from_settings(core, *code, args.name.value_or(""), *local, std::move(*socket), stats, args.look,
                              std::move(api));
  core.host_part.null_audio.set(args.audio.audio_backend == cli::BackendChoice::null);
  // A take that a crash or a kill cut short is finished now, before anything records.
  core.record.take_note = data_dir / record::kTakeNote;
  // Needs the note's path from the line above, and runs before the threads start, so no new take
  // can be under way.
  record::repair_unfinished(core.record);
  // A development account is signed in from the start; until the account worker fetches it,
  // creation records it as the server would name it.
  if (env.dev_account) {
    auto& shared = *core.host_part.api_handle->shared;
    std::lock_guard hold(shared.account_lock);
    // Leaves an account that is already recorded untouched; otherwise the id doubles as the
    // display name.
    if (!shared.account) shared.account = api::AccountInfo{.account_id = *env.dev_account, .display_name = *env.dev_account};
  }
  // The hooks are stored inside the core, so a strong reference here would keep the core alive
  // through itself. They are set before the threads that may call them start.
  core.host.emit_fatal = [weak = std::weak_ptr(handle->core)](const std::string& text) {
    if (auto c = weak.lock()) events::emit_fatal(c->event_hub, text);
  };
  core.host.announce_state = [weak = std::weak_ptr(handle->core)] {
    if (auto c = weak.lock()) session::announce_state(engine_core::state_parts(*c));
  };
  core.host.post_event = [](const std::string& name, const audio_host::Properties& properties) {
    nlohmann::json params = nlohmann::json::object();
    for (const auto& [key, value] : properties) params[key] = value;
    analytics::post_event(name, params);
  };

  // 19-23: the threads.
  if (auto r = event_thread::subscribe(handle->core, std::move(callback)); !r) return fail(Error{r.error(), {}});
  // Started after the subscription, so that what these threads emit from their first moment finds
  // a subscriber.
  auto control = session::start_control_threads(handle->core);
  if (!control) {
    // The probe may already be running although the start as a whole failed. Handing it to the
    // handle gets it joined; destroying a std::thread that is still joinable would end the
    // process.
    threads::CaughtThread& probe = control.error().started;
    if (probe.thread.joinable()) handle->background.push_back({"net-probe", std::move(probe.thread), std::move(probe.result)});
    return fail(Error{control.error().text, {}});
  }
  handle->threads.push_back({"control", std::move(control->control.thread), std::move(control->control.result)});
  handle->background.push_back({"net-probe", std::move(control->net_probe.thread), std::move(control->net_probe.result)});
  // The one thread the engine can do without: if it does not start, creation goes on.
  if (auto account = profile::spawn_account_thread(handle->core))
    handle->background.push_back({"account", std::move(account->thread), std::move(account->result)});
  auto commands = start_command_threads(handle->core);
  if (!commands) return fail(Error{commands.error(), {}});
  // Kept in the handle because teardown ends the command threads by dropping it.
  handle->command_sender.emplace(std::move(commands->sender));
  for (ThreadHandle& t : commands->threads) handle->threads.push_back(std::move(t));
  // The closure owns a strong reference, so the core lives at least as long as the loop that uses
  // it.
  auto audio = threads::spawn_caught("audio", [args = std::move(args), core = handle->core, hooks = engine_loop_hooks()()]() mutable {
    host_loop(std::move(args), std::move(core), std::move(hooks));
  });
  if (!audio) return fail(Error{audio.error(), {}});
  handle->threads.push_back({"audio", std::move(audio->thread), std::move(audio->result)});

  // 24, 25.
  log_line(fmt::format("Vantrelo 引擎(函式庫模式),設定檔資料夾 {}", path_text::to_text(data_dir)));
  // Set once nothing more can fail. Before this, the destructor skips the lobby post, the room
  // leave and the closing log line.
  handle->created = true;
  return handle;
}

// Builds a chain of two channels: requests reach "commands" through the returned sender, and
// "commands" passes network work on to "commands-net". Dropping the outer sender thus closes the
// first channel, and the end of "commands" closes the second.
std::expected<CommandThreads, std::string> start_command_threads(std::shared_ptr<engine_core::EngineCore> core) {
  auto [sender, requests] = channel::make_channel<commands::CommandRequest>();
  auto [net_sender, net_receiver] = channel::make_channel<commands::NetCommand>();
  // One flag shared by both threads, which is why each closure holds a copy of the pointer.
  auto leaving = std::make_shared<std::atomic<bool>>(false);
  CommandThreads out{std::move(sender), {}};
  // Started first, so that the network side is already running when "commands" takes over its
  // sender.
  auto net_thread = threads::spawn_caught(
      "commands-net",
      [r = std::move(net_receiver), core, leaving]() mutable { commands::net_worker_loop(std::move(r), core, leaving); },
      session::serving_failure_sink(core, "commands-net"));
  if (!net_thread) return std::unexpected(net_thread.error());
  auto thread = threads::spawn_caught(
      "commands",
      [r = std::move(requests), n = std::move(net_sender), core, leaving]() mutable {
        commands::thread_body(std::move(r), std::move(n), core, leaving);
      },
      session::serving_failure_sink(core, "commands"));
  if (!thread) {
    // Without "commands" nobody holds the net sender: "commands-net" sees its channel close.
    net_thread->thread.join();
    return std::unexpected(thread.error());
  }
  // Listed in the order in which they can end, which is also the order teardown joins them in.
  out.threads.push_back({"commands", std::move(thread->thread), std::move(thread->result)});
  out.threads.push_back({"commands-net", std::move(net_thread->thread), std::move(net_thread->result)});
  return out;
}

}  // namespace vt::host
