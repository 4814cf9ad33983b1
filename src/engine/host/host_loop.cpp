// The host loop: the body of the thread "audio". Until audio is open it opens it (once the
// user is signed in, writing the first settings file on the way); then it steps the audio
// supervisor every 100 ms. Every tenth wake-up it runs the statistics step.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "engine/util/app.h"
#include "engine/audio/audio_drivers.h"
#include "engine/audio/audio_host_open.h"
#include "engine/audio/audio_host_tick.h"
#include "engine/session/engine_core.h"
#include "engine/host/host.h"
#include "engine/account/signin.h"
#include "engine/rt/stats.h"
#include "engine/ui/ui.h"

namespace vt::host {
namespace {

constexpr auto kPeriod = std::chrono::milliseconds(100);

audio::AudioSystem audio_system_of(const std::optional<cli::AudioSystem>& s) {
  if (!s) return audio::AudioSystem::Automatic;
  return *s == cli::AudioSystem::asio ? audio::AudioSystem::Asio : audio::AudioSystem::Wasapi;
}

audio::AudioRequest request_of(const cli::AudioArgs& a) {
  audio::AudioRequest r;
  r.input = a.input ? std::optional<std::uint64_t>(*a.input) : std::nullopt;
  r.device = a.device;
  r.output_device = a.output_device;
  r.rate = a.rate;
  r.buffer = a.buffer;
  // Only an exact override carries a frame count: exact with 256 becomes {Carried, 256}, while the
  // other two kinds carry 0 because their kind says it all.
  switch (a.buffer_override.kind) {
    case cli::BufferOverride::Kind::none: r.buffer_choice = {audio::BufferChoiceKind::UseBuffer, 0}; break;
    case cli::BufferOverride::Kind::exact:
      r.buffer_choice = {audio::BufferChoiceKind::Carried, a.buffer_override.frames};
      break;
    case cli::BufferOverride::Kind::system_default: r.buffer_choice = {audio::BufferChoiceKind::DeviceDefault, 0}; break;
  }
  r.null_backend = a.audio_backend == cli::BackendChoice::null;
  r.require_named_device = a.require_device;
  r.mic_never_opened = a.output_only;
  r.audio_system = audio_system_of(a.audio_system);
  return r;
}

audio_host::ClientAudio client_audio_of(const cli::Client& c, const engine_core::EngineCore& core) {
  audio_host::ClientAudio p;
  p.opus = c.jitter.codec == cli::Codec::opus;
  p.others_db = c.jitter.others_db;
  p.test_input = c.jitter.input_file;
  p.jitter_args = c.jitter;
  p.glitch_seconds = c.jitter.test_glitch;
  p.stats = core.host_part.engine_stats;
  p.buffer = c.audio.buffer;
  return p;
}

// Asks a backend made just for this listing, so a device plugged in since the last call can show
// up. Inputs are told apart by name alone.
std::vector<std::string> input_names(const LoopHooks& hooks, bool null_backend, audio::AudioSystem audio_system) {
  std::vector<std::string> names;
  for (const audio::DeviceName& row : hooks.make_backend(null_backend)->device_names(audio_system))
    if (row.has_input) names.push_back(row.name);
  return names;
}

// The loop's own state across wake-ups.
struct Loop {
  std::shared_ptr<engine_core::EngineCore> core;
  cli::Client client;
  // What each attempt begins from. open_step alters only its own copy, so neither a device choice
  // nor the output-only fallback lasts into a later attempt.
  audio::AudioRequest startup;
  std::unique_ptr<audio_host::AudioHost> audio;
  std::uint64_t wakeups = 0;
  // Set by a failed open: from then on open_step tries again only for a device choice or an input
  // name missing from known_inputs.
  bool awaiting_change = false;
  std::vector<std::string> known_inputs;
  // Keeps first_run_settings to a single run: open_step sets it at the end of the first pass after
  // sign-in.
  bool profile_done = false;
  std::function<audio::HostDecision()> remembered_host;
  LoopHooks hooks;
  void log_line(std::string_view line) const { hooks.log(line); }
};

// First sign-in: a first settings file when none exists, and the microphone mark.
void first_run_settings(Loop& loop) {
  const auto log_line = [&](std::string_view l) { loop.log_line(l); };
  if (!loop.hooks.library_mode) {
    loop.startup.mic_never_opened = false;
    return;
  }
  auto path = app::settings_path();
  if (!path) {
    log_line(fmt::format("設定檔建不了:{}", path.error()));
  } else {
    // The look and character are read under the writers' lock: a change made meanwhile found no
    // file to write into and would be lost otherwise.
    const auto first = [&] {
      app::Settings s = app::default_settings();
      s.look = loop.core->host_part.account_look.get();
      s.character = loop.core->host_part.account_character.get();
      return s;
    };
    if (auto r = app::create_settings(first, *path); !r)
      log_line(fmt::format("設定檔建不了:{}", r.error().full()));
    else if (*r)
      log_line("第一次登入:建好設定檔");
  }
  // Read back from disk, so a file just made and one that was already there go the same way.
  // mic_opened false gives an output-only open; with nothing readable the input is tried.
  const std::optional<app::Settings> saved = app::load_settings();
  loop.startup.mic_never_opened = saved ? !saved->mic_opened : false;
}

void open_step(Loop& loop) {
  const auto log_line = [&](std::string_view l) { loop.log_line(l); };
  engine_core::EngineCore& core = *loop.core;
  // Returning before take() leaves an early device choice in its cell for the pass that can use
  // it.
  if (!ui::account_ready(*core.host_part.api_handle)) return;
  if (!loop.profile_done) first_run_settings(loop);

  const std::optional<audio_host::DeviceChoice> choice = core.host.device_choice.take();
  bool picked = false;
  // Listing devices needs a new backend, so it is done at one wake-up in ten. A choice just taken
  // skips it.
  if (!choice && loop.awaiting_change && loop.wakeups % 10 == 0) {
    const std::vector<std::string> names = input_names(loop.hooks, loop.startup.null_backend, loop.startup.audio_system);
    // With known inputs {Mic} and names {Mic, Box}, this finds Box. An unplugged device only drops
    // out of known_inputs below, so it counts as new when it returns.
    const auto fresh = std::find_if(names.begin(), names.end(), [&](const std::string& n) {
      return std::find(loop.known_inputs.begin(), loop.known_inputs.end(), n) == loop.known_inputs.end();
    });
    if (fresh != names.end()) {
      picked = true;
      log_line(fmt::format("接上了「{}」,再開一次音訊", *fresh));
      core.host.switching.set(*fresh);
    }
    loop.known_inputs = names;
  }
  if (loop.awaiting_change && !choice && !picked) {
    loop.profile_done = true;
    return;
  }

  audio::AudioRequest request = loop.startup;
  if (choice) {
    // The startup's input number must go, or it would stand beside the chosen name. A choice also
    // lifts the output-only mark.
    request.input.reset();
    request.device = choice->input;
    request.output_device = choice->output;
    request.audio_system = choice->backend;
    request.mic_never_opened = false;
  }
  // May run twice in one pass; start_audio consumes the arguments and the backend, so each call
  // builds new ones.
  const auto start = [&](const audio::AudioRequest& r) {
    audio_host::StartArgs args;
    args.cells = engine_core::callback_cells(loop.core);
    args.clock = core.host_part.clock;
    // Points at core.host but shares ownership of the whole EngineCore, so the core outlives
    // whatever keeps this pointer.
    args.host_core = std::shared_ptr<audio_host::HostCore>(loop.core, &core.host);
    args.stats = core.host_part.engine_stats;
    args.params = client_audio_of(loop.client, core);
    args.library_mode = loop.hooks.library_mode;
    args.remembered_host = loop.remembered_host;
    args.log = loop.hooks.log;
    return audio_host::start_audio(std::move(args), loop.hooks.make_backend(r.null_backend), r);
  };
  auto opened = start(request);
  // Second try with the output alone. When the request was output-only from the start, there is
  // nothing less to ask for and the failure stands.
  if (!opened && !request.mic_never_opened) {
    log_line(fmt::format("輸入開不起來:{};改只開輸出", opened.error().full()));
    request.mic_never_opened = true;
    opened = start(request);
  }
  if (opened) {
    log_line(fmt::format("裝置 {}", core.host.device_name.get()));
    loop.audio = std::move(*opened);
    loop.awaiting_change = false;
  } else {
    std::string tried;
    if (const auto info = core.host.audio_device.get(); info && !info->host.empty()) {
      // Host H with input Mic and output Box reads "H · Mic → Box"; one device for both, or no
      // input, reads "H · Box".
      const std::string inner = info->input_device.empty() || info->input_device == info->output_device
                                    ? fmt::format("{} · {}", info->host, info->output_device)
                                    : fmt::format("{} · {} → {}", info->host, info->input_device, info->output_device);
      tried = fmt::format("(試的是 {})", inner);
    }
    const std::string message = fmt::format("音訊開不起來:{}{}", opened.error().full(), tried);
    log_line(message);
    core.host.device_error.set(message);
    events::emit_fatal(core.event_hub, message);
    loop.known_inputs = input_names(loop.hooks, request.null_backend, request.audio_system);
    loop.awaiting_change = true;
  }
  core.host.switching.set(std::nullopt);
  loop.profile_done = true;
}

}  // namespace

LoopHooks default_hooks() {
  LoopHooks h;
  h.make_backend = audio::make_backend;
  h.log = audio::stderr_log();
  h.library_mode = app::library_mode();
  return h;
}

// One factory per process, returned by reference so that a test can replace it; whoever does must
// put default_hooks back.
std::function<LoopHooks()>& engine_loop_hooks() {
  static std::function<LoopHooks()> hooks = default_hooks;
  return hooks;
}

void host_loop(cli::Client client, std::shared_ptr<engine_core::EngineCore> core) {
  host_loop(std::move(client), std::move(core), default_hooks());
}

void host_loop(cli::Client client, std::shared_ptr<engine_core::EngineCore> core, LoopHooks hooks) {
  Loop loop;
  loop.hooks = std::move(hooks);
  loop.core = std::move(core);
  // Read before the move on the next line empties client.
  loop.startup = request_of(client.audio);
  loop.client = std::move(client);
  if (!loop.startup.null_backend)
    loop.remembered_host = [env = audio::process_device_env()] { return audio::remembered_host(env); };
  // The first pass runs without a sleep. The stop flag is read after each sleep, so stopping takes
  // at most about one period plus the pass under way.
  for (bool first = true;; first = false) {
    if (!first) std::this_thread::sleep_for(kPeriod);
    if (loop.core->host_part.stopping.load()) break;
    if (loop.audio)
      audio_host::tick(*loop.audio);
    else
      open_step(loop);
    ++loop.wakeups;
    // Wake-up 10 gives second 1, wake-up 20 second 2. The step runs without audio too, since it
    // resets the second's peak; only the table waits for open audio.
    if (loop.wakeups % 10 == 0) {
      const std::string table = stats::step(*loop.core->host_part.engine_stats, loop.wakeups / 10);
      if (loop.audio) loop.log_line(table);
    }
  }
  loop.known_inputs.clear();
  loop.audio.reset();  // stops the device streams
}

}  // namespace vt::host
