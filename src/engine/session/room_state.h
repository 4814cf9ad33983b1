#pragma once
// The room commands' part of the shared record (engine_core.h owns it).
//
// Which thread may call what: the atomics from any thread; `opening` and `open_under_way`
// only under `opening_lock`; `api_wait` is set before the command threads start.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace vt::room_state {

// A room being opened while the server starts it: its code and when the wait began (engine
// clock, µs).
struct OpeningRoom {
  std::string code;
  std::uint64_t started_us = 0;
};

// "room.join" and "room.open" set `joining` while they work, so the page's presence reports
// meanwhile are dropped; the room being opened while the server starts it and whether an
// opening is working at all (opening lock), and the cancel asked for it; how long a command
// thread waits for one API call (tests shorten it).
struct RoomCommands {
  std::atomic<bool> joining{false};
  std::atomic<bool> cancel_open{false};
  mutable std::mutex opening_lock;
  std::optional<OpeningRoom> opening;
  bool open_under_way = false;  // opening lock: a "room.open" is working
  std::chrono::milliseconds api_wait{30000};
};

}  // namespace vt::room_state
