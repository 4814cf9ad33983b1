#pragma once
// The thread `events`: it hands each emitted text, in order, to the shell's callback, and every
// 100 ms pushes "state" (when changed), "meters" (always) and "moves" (when changed) from the
// engine core. The thread holds the core only by a weak reference, upgraded for one push at a
// time, and never holds a lock while it calls the shell.
//
// Which thread may call what: subscribe once at engine creation (events::unsubscribe ends it
// at teardown); run on `events` only.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "engine/util/channel.h"
#include "engine/util/events.h"
#include "engine/session/engine_core_fwd.h"

namespace vt::event_thread {

using events::MessageCallback;

// The snapshot's top-level keys that go out as "meters" every push, apart from "state".
inline constexpr std::string_view kMeterKeys[] = {"input_levels", "stream_levels",     "monitor_level",
                                                  "live_level",   "report",            "device_latency_ms",
                                                  "metronome_beat_one_ago_ms"};

// Starts the thread `events` delivering to `sink`. Fails with "已經有人訂閱事件了" while a
// subscription is in place (the sink is then released unused), or with the system's text when
// the thread cannot start (nothing stays subscribed then).
[[nodiscard]] std::expected<void, std::string> subscribe(std::shared_ptr<engine_core::EngineCore> core, MessageCallback sink);

// The body of the thread `events`.
void run(channel::Receiver<std::string> texts, std::weak_ptr<engine_core::EngineCore> core, MessageCallback sink);

}  // namespace vt::event_thread
