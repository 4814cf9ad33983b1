#pragma once
// The engine host: creation of the one engine of the process, its handle, the host loop of
// the thread "audio", and teardown.
//
// Which thread may call what: engine_new and shutdown_engine on the shell's thread (they
// block: creation until the threads run, teardown for its two bounded waits and the joins);
// host_loop is the body of the thread "audio"; the small helpers anywhere.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/util/app.h"
#include "engine/audio/audio.h"
#include "engine/host/cli.h"
#include "engine/commands/commands.h"
#include "engine/util/events.h"
#include "engine/api/net.h"
#include "platform/threads.h"
#include "engine/session/engine_core_fwd.h"

namespace vt::host {

// An error of creation: the zh-TW text and, beneath it, the causes (a system error).
using Error = audio::AudioError;

struct ClientInfo {
  std::string version;
  std::string platform;
};

// The shell's start-up options.
struct ConfigJson {
  std::optional<std::string> audio_backend;  // exactly "null": the device-less backend
  std::optional<std::filesystem::path> data_dir;  // required
  std::optional<std::filesystem::path> log_dir;   // none: no log file
  std::optional<std::string> api_url;             // replaces VANTRELO_API_URL
  std::optional<std::string> dev_account_id;      // replaces VANTRELO_DEV_ACCOUNT
  std::optional<ClientInfo> client_info;          // x-app-version, x-app-platform
  std::optional<std::filesystem::path> input_file;  // played as the input (device-less runs)
};

// An engine thread kept for joining, with its result slot when an exception ends it alone
// (teardown's join reports what the slot holds).
struct ThreadHandle {
  std::string name;
  std::thread thread;
  std::shared_ptr<threads::ResultSlot> result;
};

// What creation hands the shell. Releasing it runs the teardown: "lobby_leave" and the room
// leave (each waiting at most 1 s), the stop flag, the API worker closed, the command channel
// released, every thread joined, the events thread drained, "引擎結束", the core released
// and the one-engine guard cleared.
struct EngineHandle {
  std::optional<commands::CommandSender> command_sender;
  std::vector<ThreadHandle> threads;  // control, commands, commands-net, audio
  // net-probe and account: joined after the others, before the events thread.
  std::vector<ThreadHandle> background;
  std::shared_ptr<engine_core::EngineCore> core;
  bool created = false;  // creation finished; a failed one is stopped without leaving rooms

  EngineHandle() = default;
  EngineHandle(EngineHandle&&) = default;
  EngineHandle& operator=(EngineHandle&&) = delete;
  ~EngineHandle();
};

// Creates the engine. The credential service names the credential-store entry of the
// sign-in token; the callback receives every engine message on the thread "events".
[[nodiscard]] std::expected<std::unique_ptr<EngineHandle>, Error> engine_new(ConfigJson config, std::string credential_service,
                                                               events::MessageCallback callback);

// Stops and releases the engine; an empty handle does nothing.
void shutdown_engine(std::unique_ptr<EngineHandle> handle);

// Lets a new engine be created in this process.
void clear_engine_flag();

// An environment value with its default: unset (or not valid UTF-8) takes the default, the
// result is trimmed of white space, and blank counts as unset.
[[nodiscard]] std::optional<std::string> trimmed_setting(std::optional<std::string> value, std::optional<std::string> fallback);

// The environment variable as trimmed_setting reads it.
[[nodiscard]] std::optional<std::string> env_setting(const char* name, std::optional<std::string> fallback);

// Removes every trailing "/".
std::string strip_slashes(std::string text);

// The deployment's built-in values: the production API server (analytics runs only against
// it), the analytics collection base and its keys. They start as the build's values; a test
// points them at its loopback stand-ins before it creates an engine.
struct BuiltIns {
  std::string api_url;
  std::string analytics_url;
  std::string ga_measurement_id;
  std::string ga_api_secret;
};
[[nodiscard]] BuiltIns built_ins();
void set_built_ins(BuiltIns values);

// True exactly for the text "null".
bool is_null_backend(const std::optional<std::string>& option);

// The default request headers: x-app-version and x-app-platform when given (a value with a
// control character is left out), then x-app-features "latest-ticket".
net::Headers default_headers(const std::optional<ClientInfo>& info);

// The command channel and the threads "commands" and "commands-net", in that order.
struct CommandThreads {
  commands::CommandSender sender;
  std::vector<ThreadHandle> threads;
};
[[nodiscard]] std::expected<CommandThreads, std::string> start_command_threads(std::shared_ptr<engine_core::EngineCore> core);

// The body of the thread "audio".
void host_loop(cli::Client client, std::shared_ptr<engine_core::EngineCore> core);

// What the host loop reaches outside the engine; tests script them.
struct LoopHooks {
  std::function<std::unique_ptr<audio::AudioBackend>(bool null_backend)> make_backend;
  audio::Log log;  // one line per call, without its line break
  bool library_mode = false;  // settings are read and written only in library mode
};
LoopHooks default_hooks();
void host_loop(cli::Client client, std::shared_ptr<engine_core::EngineCore> core, LoopHooks hooks);

// The hooks engine creation gives its host loop: default_hooks() unless a test replaced this
// before creating the engine.
std::function<LoopHooks()>& engine_loop_hooks();

}  // namespace vt::host
