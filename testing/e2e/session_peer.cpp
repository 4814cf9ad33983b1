// One engine in a process of its own, for end-to-end tests of the room session (a process holds
// one engine at most). It is created with host::engine_new on the device-less backend, its
// output tapped, and driven by JSON-free command lines on standard input, each answered by one
// JSON line on standard output:
//
//   session_peer DATA_DIR API_URL ACCOUNT [INPUT_FILE]
//   -> {"ready":"peer"} once the engine runs
//   join CODE      the room's entry ticket through the API, the switch to its relay, presence on
//   status         {"registered", "members": [names of the room view], "peak_hz", "rms",
//                   "chat_pending": lines not yet accepted, "chat": the room's lines [{name, seq,
//                   text}], "ended", "rtt_ms": the statistics' round trip or null,
//                   "beat_one_ago_ms": the metronome's bar position as the page sees it, or null,
//                   "sent": audio frames sent to the room, "received": audio frames taken from the
//                   room, "lost": frames missing from the
//                   streams (concealed), "underruns": the peers' jitter-buffer underruns, "pongs"}
//   say TEXT       queues a chat line -> {"ok": queued}
//   cmd NAME JSON  runs the page command NAME with the arguments JSON -> {"ok", "result"} or
//                  {"ok": false, "code", "error"}
//   (status also carries "you", "pgm": the own track {song_id, playing, position, length,
//   pending, loading, error}, "room_pgm": the room's shared track or null, "listening": the
//   live stream the listener follows or null, "listen_heard": the frames the output took
//   from the listening ring, "listen_drains": the output buffers that found it short once it
//   played, and "gaps", "gap_longest_ms": the stretches of 10 ms or more of
//   near-silence in the output since the first loud sample after `watch_gaps`, and the
//   longest one)
//   watch_gaps     counts the output's gaps afresh -> {"ok"}
//   open_audio     with VT_PEER_AUDIO_LATE=1 in its environment the peer's device stays away
//                  (the engine's first audio start fails); this plugs it in once the engine's
//                  clock has run two seconds and chooses it -> {"ok"} when audio is open
//   leave          presence off: the link is switched away (the relay is told twice)
//   stop           tears the engine down and ends
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "engine/commands/command_dispatch.h"
#include "engine/commands/room_commands.h"
#include "engine/api/api_room.h"
#include "engine/api/api_ticket.h"
#include "engine/audio/audio_null.h"
#include "engine/session/engine_core.h"
#include "engine/host/host.h"
#include "engine/rt/stats.h"
#include "engine/session/session.h"
#include "engine/ui/ui_figures.h"
#include "spectrum.h"

using namespace vt;

namespace {

void answer(const nlohmann::json& j) {
  std::cout << j.dump() << "\n" << std::flush;
}

// Watches every frame the output plays for gaps (the tap keeps the last second of them).
struct GapWatch {
  explicit GapWatch(std::shared_ptr<audio::OutputTap> tap)
      : thread([this, tap = std::move(tap)] {
          std::uint64_t seen = 0;
          std::vector<float> fresh;
          while (!done.load()) {
            {
              std::lock_guard hold(tap->lock);
              const auto n = std::size_t(std::min<std::uint64_t>(tap->total - seen, tap->left.size()));
              fresh.assign(tap->left.end() - std::ptrdiff_t(n), tap->left.end());
              seen = tap->total;
            }
            {
              std::lock_guard hold(lock);
              if (watching) gaps.feed(fresh);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~GapWatch() {
    done.store(true);
    thread.join();
  }
  std::mutex lock;
  spectrum::Gaps gaps;
  bool watching = false;  // from `watch_gaps` on
  std::atomic<bool> done{false};
  std::thread thread;
};

nlohmann::json status(engine_core::EngineCore& core, audio::OutputTap& tap, GapWatch& watch) {
  nlohmann::json out{{"ok", true}};
  const auto link = core.link_cell.get();
  out["registered"] = link && link::send_key_id(link->crypto).has_value();
  out["ended"] = link && session::room_ended(*link);
  nlohmann::json names = nlohmann::json::array();
  if (link) {
    std::lock_guard hold(link->view_lock);
    if (link->room_view)
      for (const auto& m : link->room_view->members) names.push_back(m.name);
  }
  out["members"] = names;
  out["room_pgm"] = nullptr;
  if (link) {
    std::lock_guard hold(link->view_lock);
    if (link->room_view) {
      out["you"] = link->room_view->you;
      if (const auto& p = link->room_view->pgm)
        out["room_pgm"] = {{"owner", p->owner}, {"song_id", p->song_id}, {"music", p->music},
                           {"playing", p->playing}, {"position_s", p->position_s}, {"length_s", p->length_s}};
    }
  }
  nlohmann::json own{{"song_id", core.pgm.song_id.load()}, {"playing", core.pgm.playing.load() != 0},
                     {"position", core.pgm.position.load()}, {"length", core.pgm.length.load()}};
  {
    std::lock_guard hold(core.pgm.loads->lock);
    own["pending"] = core.pgm.loads->pending.has_value();
    own["loading"] = core.pgm.loads->loading.has_value();
    own["error"] = core.pgm.loads->load_error.value_or("");
  }
  out["pgm"] = own;
  std::size_t pending = 0;
  nlohmann::json chat = nlohmann::json::array();
  if (link) {
    std::lock_guard hold(link->chat.lock);
    pending = link->chat.chat.pending.size();
    for (const auto& [seq, line] : link->chat.chat.lines) chat.push_back({{"name", line.name}, {"seq", seq}, {"text", line.text}});
  }
  out["rtt_ms"] = nullptr;
  if (core.host_part.engine_stats)
    if (const auto rtt = stats::published_copy(*core.host_part.engine_stats).last_rtt_ms) out["rtt_ms"] = *rtt;
  const auto ago = ui::beat_one_ago_ms(core.metronome.metronome_word.load(), core.metronome.metronome_stamp.load(),
                                       core.metronome.metronome_published, core.host_part.clock.now_us());
  out["beat_one_ago_ms"] = ago ? nlohmann::json(*ago) : nlohmann::json(nullptr);
  {
    std::lock_guard hold(core.listener.task_lock);
    out["listening"] = core.listener.task ? nlohmann::json(core.listener.task->stream) : nlohmann::json(nullptr);
  }
  if (const auto rings = core.taps.listen.load())
    if (rings->lock.try_lock() == own_track::TryLock::Try::taken) {  // the output callback's lock
      out["listen_heard"] = rings->played;
      out["listen_drains"] = rings->drains.load();
      rings->lock.unlock();
    }
  {
    std::lock_guard hold(watch.lock);
    out["gaps"] = watch.gaps.count;
    out["gap_longest_ms"] = double(watch.gaps.longest) / 48.0;
  }
  out["chat_pending"] = pending;
  out["chat"] = chat;
  std::vector<float> heard;
  {
    std::lock_guard hold(tap.lock);
    heard = tap.left;
  }
  out["peak_hz"] = heard.size() >= 4096 ? spectrum::peak_hz(heard) : 0.0;
  out["rms"] = spectrum::rms(std::span<const float>(heard).last(std::min<std::size_t>(heard.size(), 8192)));
  if (core.host_part.engine_stats) {
    const stats::EngineStats& st = *core.host_part.engine_stats;
    const auto read = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
    out["sent"] = read(st.sent);
    out["received"] = read(st.received);
    out["lost"] = read(st.lost);
    std::uint64_t underruns = 0, pongs = 0;
    for (const auto& p : st.peers)
      if (read(p.in_use) != 0 && read(p.own) == 0) underruns += read(p.underruns);
    for (const auto& bin : st.rtt_histogram) pongs += read(bin);
    out["underruns"] = underruns;
    out["pongs"] = pongs;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: session_peer DATA_DIR API_URL ACCOUNT [INPUT_FILE]\n");
    return 2;
  }
  // A player who has opened the microphone before: audio opens with the input.
  std::ofstream(std::filesystem::path(argv[1]) / "settings.json") << R"({"mic_opened": true})";
  auto tap = std::make_shared<audio::OutputTap>();
  tap->keep = 48000;
  audio::tap_null_output_for_testing(tap);
  GapWatch watch(tap);
  const char* late = std::getenv("VT_PEER_AUDIO_LATE");
  auto held_audio = std::make_shared<std::atomic<bool>>(late && std::string(late) == "1");
  audio::hold_null_opens_for_testing(held_audio);
  host::ConfigJson config;
  config.audio_backend = "null";
  config.data_dir = argv[1];
  config.api_url = argv[2];
  config.dev_account_id = argv[3];
  if (argc > 4) config.input_file = argv[4];
  auto handle = host::engine_new(config, "com.tolvane.vantrelo.e2e", [](std::string_view) {});
  if (!handle) {
    answer({{"ready", false}, {"error", handle.error().full()}});
    return 1;
  }
  engine_core::EngineCore& core = *(*handle)->core;
  // A person signs in a while after the engine starts: the account is recorded, as the account
  // worker records it once its fetch returns, only after a pause, so that the host loop opens
  // audio at least that long after the engine's clock started (a test that needs the gap
  // holds the worker's fetch back longer).
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  {
    std::lock_guard hold(core.host_part.api_handle->shared->account_lock);
    core.host_part.api_handle->shared->account = api::AccountInfo{.account_id = argv[3], .display_name = argv[3]};
  }
  answer({{"ready", "peer"}});
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::string word = line.substr(0, line.find(' '));
    const std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
    if (word == "join") {
      auto code = packet::parse_room_code(rest);
      if (!code) {
        answer({{"ok", false}, {"error", code.error()}});
        continue;
      }
      auto ticket = api::request_ticket(*core.host_part.api_handle, *code, false);
      if (!ticket) {
        answer({{"ok", false}, {"error", api::text_form(ticket.error())}});
        continue;
      }
      const udp::Address relay = ticket->relay;
      commands::set_presence(core, true, true);
      core.host.capture_wanted.store(true);  // the page asks for the capture in a room
      auto switched = session::switch_room(core, *code, relay, config.dev_account_id.value_or(""), std::move(*ticket), false);
      answer(switched ? nlohmann::json{{"ok", true}} : nlohmann::json{{"ok", false}, {"error", switched.error()}});
    } else if (word == "status") {
      answer(status(core, *tap, watch));
    } else if (word == "cmd") {
      const std::string name = rest.substr(0, rest.find(' '));
      auto args = json::parse(rest.size() > name.size() ? std::string_view(rest).substr(name.size() + 1) : "{}");
      if (!args) {
        answer({{"ok", false}, {"error", "bad json"}});
        continue;
      }
      auto result = commands::dispatch(core, name, std::move(*args));
      answer(result ? nlohmann::json{{"ok", true}, {"result", *result}}
                    : nlohmann::json{{"ok", false}, {"code", result.error().code}, {"error", result.error().message}});
    } else if (word == "say") {
      answer({{"ok", session::say(core.host_part, core.session, core.link_cell, core.chat_nonce, rest)}});
    } else if (word == "open_audio") {
      // The engine clock reads two seconds or more (a wait of at most that long), so that a
      // clock of the audio's own, started at this open, would be that far behind it.
      const auto ready = [&](auto done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return done();
      };
      (void)ready([&] { return core.host_part.clock.now_us() >= 2'000'000; });
      held_audio->store(false);
      core.host.device_choice.set(audio_host::DeviceChoice{.input = "Null"});
      answer({{"ok", ready([&] { return core.host.control_ring.get() != nullptr; })}});
    } else if (word == "watch_gaps") {
      {
        std::lock_guard hold(watch.lock);
        watch.gaps = spectrum::Gaps{};
        watch.watching = true;
      }
      answer({{"ok", true}});
    } else if (word == "leave") {
      commands::set_presence(core, false, false);
      answer({{"ok", true}});
    } else if (word == "stop") {
      break;
    } else {
      answer({{"ok", false}, {"error", "unknown command"}});
    }
  }
  host::shutdown_engine(std::move(*handle));
  answer({{"ok", true}, {"stopped", true}});
  return 0;
}
