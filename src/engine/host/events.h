#pragma once
// The engine's event channel to the desktop shell, and the input choice check of "input.set".
//
// Events: any engine thread emits an event, a JSON text {"data", "type"}, into one unbounded
// channel; the one thread `events` hands each text, in order, to the shell's callback, and
// every 100 ms pushes "state" (when changed), "meters" (always) and "moves" (when changed).
// The thread holds the engine core only by a weak reference, upgraded for one push at a time,
// and never holds a lock while it calls the shell.
//
// Which thread may call what: emit and emit_fatal from any ordinary thread (never the audio
// callbacks: they lock and allocate); subscribe once at engine creation; unsubscribe at
// teardown, after every other engine thread has ended; deliver and run on `events` only.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/util/channel.h"

namespace vt::engine_core {
struct EngineCore;
}
namespace vt::cells {
struct Input;
}
namespace vt::json {
struct Value;
}

namespace vt::events {

// The snapshot's top-level keys that go out as "meters" every push, apart from "state".
inline constexpr std::string_view kMeterKeys[] = {"input_levels", "stream_levels",     "monitor_level",
                                                  "live_level",   "report",            "device_latency_ms",
                                                  "metronome_beat_one_ago_ms"};

// The shell's callback; the text is borrowed for the call.
using MessageCallback = std::move_only_function<void(std::string_view)>;

// The engine's end of the event channel, one per engine core.
// Released with the core: the sender first (the channel closes), then the thread handle,
// detached, so the thread ends on its own at its next push or once the channel is empty.
struct EventHub {
  std::mutex subscriber_lock;
  std::optional<channel::Sender<std::string>> subscriber;  // empty when nobody subscribed
  std::mutex thread_lock;
  std::optional<std::thread> thread;  // the thread `events`

  EventHub() = default;
  EventHub(const EventHub&) = delete;
  EventHub& operator=(const EventHub&) = delete;
  ~EventHub();
};

// Starts the thread `events` delivering to `sink`. Fails with "已經有人訂閱事件了" while a
// subscription is in place (the sink is then released unused), or with the system's text when
// the thread cannot start (nothing stays subscribed then).
[[nodiscard]] std::expected<void, std::string> subscribe(std::shared_ptr<engine_core::EngineCore> core, MessageCallback sink);

// Queues the event for the subscriber; without one the event is dropped. Never blocks on the
// consumer and never fails. Texts queue in the order the emitters take the subscriber lock.
void emit(EventHub& hub, std::string_view type, nlohmann::json payload);
// The same with the payload already written as compact JSON text, put in as it stands.
void emit_text(EventHub& hub, std::string_view type, std::string_view payload_text);

// The payload of "fatal": {"log": the log path as text or null, "message"}. A path that is not
// valid UTF-8 has its invalid bytes written as U+FFFD.
nlohmann::json fatal_payload(std::string_view message, const std::optional<std::filesystem::path>& log);

// Emits "fatal" with the engine log file's path as it is recorded now.
void emit_fatal(EventHub& hub, std::string message);

// Ends the subscription: later emits are dropped, the thread delivers what is queued and
// ends; returns once it has ended. Never call it on the thread `events`.
void unsubscribe(EventHub& hub);

// Hands one event straight to the sink (the thread `events` only).
void deliver(MessageCallback& sink, std::string_view type, const nlohmann::json& payload);

// The body of the thread `events`.
void run(channel::Receiver<std::string> texts, std::weak_ptr<engine_core::EngineCore> core, MessageCallback sink);

// ---- input choice check ("input.set") ---------------------------------------------------

// A command's failure as the dispatcher replies it.
// Status and retry delay are present only on errors made from an API error that has them.
struct CommandError {
  std::string code;
  std::string message;
  std::optional<std::uint16_t> status;
  std::optional<std::uint64_t> retry_after;  // whole seconds
  bool operator==(const CommandError&) const = default;
};

struct Input {
  std::optional<std::uint64_t> channel;                // 1-based
  std::optional<std::vector<std::uint64_t>> channels;  // 1-based
  std::optional<bool> stereo;
  bool operator==(const Input&) const = default;
};

// Reads the arguments of "input.set" from their JSON text: an object with the optional keys
// "channel", "channels" and "stereo" (null counts as missing, other keys are ignored, one of
// the three given twice is refused), or an array of the three in that order. A refusal is
// "bad_command" with "參數不對:" and the reading error.
[[nodiscard]] std::expected<Input, CommandError> parse_input_text(std::string_view args_text);
// The same for the project's own read value, which keeps repeated keys as they came.
[[nodiscard]] std::expected<Input, CommandError> parse_input_value(const json::Value& args);
// The same for an already parsed value (which can hold no repeated key).
[[nodiscard]] std::expected<Input, CommandError> parse_input(const nlohmann::json& args);

// Checks the choice against the open input's `channel_count` and the loopback findings; when
// it is acceptable, stores it in the core's input selection and returns none, otherwise
// returns the refusal text and changes nothing.
[[nodiscard]] std::optional<std::string> input_warnings(cells::Input& selection, std::uint64_t channel_count,
                                                        const Input& input);

}  // namespace vt::events
