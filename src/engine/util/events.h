#pragma once
// The engine's event channel to the desktop shell, and a command's failure as it is replied.
//
// Events: any engine thread emits an event, a JSON text {"data", "type"}, into one unbounded
// channel; the one thread `events` (host/event_thread.h, which also pushes the snapshot)
// hands each text, in order, to the shell's callback. The hub knows nothing of the engine, so
// every folder may emit.
//
// Which thread may call what: emit and emit_fatal from any ordinary thread (never the audio
// callbacks: they lock and allocate); unsubscribe at teardown, after every other engine thread
// has ended; deliver on `events` only.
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

namespace vt::events {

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

// Emits "fatal" for a failure that only a new start of the application mends (the engine can
// no longer serve the page): the payload of fatal_payload with "restart": true, which the
// page shows as lasting, without the device switch an audio failure offers.
void emit_restart_fatal(EventHub& hub, std::string message);

// Ends the subscription: later emits are dropped, the thread delivers what is queued and
// ends; returns once it has ended. Never call it on the thread `events`.
void unsubscribe(EventHub& hub);

// The event object {"data", "type"} written around the payload's compact JSON text.
std::string event_around(std::string_view type, std::string_view data_text);

// Hands one event straight to the sink (the thread `events` only).
void deliver(MessageCallback& sink, std::string_view type, const nlohmann::json& payload);

// ---- input choice check ("input.set") ---------------------------------------------------

// A command's failure as the dispatcher replies it.
// St// A command's failure as the dispatcher replies it.
// Status and retry delay are present only on errors made from an API error that has them.
struct CommandError {
  std::string code;
  std::string message;
  std::optional<std::uint16_t> status;
  std::optional<std::uint64_t> retry_after;  // whole seconds
  bool operator==(const CommandError&) const = default;
};

}  // namespace vt::events
