#pragma once
// Entering a room for the page: the room code from what the user typed, the entry ticket by
// code or by room id and seat, opening a new room and waiting while the server starts it, the
// switch of the room link onto the entry, and the seat change. Every API call is one wait of
// at most the core's `api_wait`; every API failure becomes one page text and, except a
// sign-out, the engine's last API error (the snapshot shows it).
//
// Which thread may call what: the blocking steps (request_entry, join_with_ticket, open_room,
// wait_room_open, enter_room, change_seat) on "commands-net" (never "api" or "control":
// enter_room waits for the control thread); resolve_join_code, note_api_error, note_wait_error
// and entry_reply_value on any ordinary thread.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/wire/packet.h"
#include "engine/api/api.h"
#include "engine/api/api_ticket.h"
#include "engine/util/channel.h"
#include "engine/commands/command_args.h"
#include "engine/commands/command_result.h"
#include "engine/session/engine_core_fwd.h"

namespace vt::room_entry {

// The way into a room that a ticket gave.
struct RoomEntry {
  std::string code;    // the room code, six characters
  std::string server;  // the ticket's relay: "a.b.c.d:port" or "[v6]:port"
  api::EntryTicket ticket;
};

// The end of one API wait started now.
channel::Deadline api_deadline(const engine_core::EngineCore& core);

// The typed text, trimmed of white space at both ends, as a room code; otherwise "failed"
// with the no_room text "邀請碼不對,跟團員再確認一次。".
[[nodiscard]] std::expected<packet::RoomCode, events::CommandError> resolve_join_code(std::string_view typed);

// The page text of `error`; the error becomes the last API error unless it is "signed_out".
std::string note_api_error(engine_core::EngineCore& core, api::ApiError error);

// An entry ticket for `code` (the game-master road with `gm`). A success empties the last API
// error.
[[nodiscard]] std::expected<RoomEntry, std::string> request_entry(engine_core::EngineCore& core, const packet::RoomCode& code,
                                                    bool gm);

// A seat ticket for `seat` in room `room_id`; the room code is read from the ticket's bytes
// 27..32 (a shorter ticket or other bytes: "unreachable" "入場票上讀不到房間").
[[nodiscard]] std::expected<RoomEntry, std::string> join_with_ticket(engine_core::EngineCore& core, std::int64_t room_id,
                                                       control::SeatKind seat);

// "room.open": checks capacity 2..5 and minutes 60..240 ("人數要 2–5、時間要 1–4 小時"),
// opens the room (or takes over the one the server names as already open), waits while it is
// "starting", then asks for its entry ticket. A "room.cancel_open" at any point before the
// ticket request is honoured: a room this call opened is closed, and the text is "取消了。".
[[nodiscard]] std::expected<RoomEntry, std::string> open_room(engine_core::EngineCore& core, const commands::OpenForm& form);

// Waits for the room to leave "starting": a lookup every 2 s of the engine clock, a 100 ms
// sleep between checks of the cancel and stop flags. After 180 s, on a cancel or at the stop,
// closes the room when `close_on_give_up` and gives "room_failed" (180 s) or "cancelled"; a
// lookup's error as it is; a state other than "starting" or "open" "room_failed" without
// closing.
[[nodiscard]] std::expected<void, api::ApiError> wait_room_open(engine_core::EngineCore& core, const api_thread::ApiHandle& api,
                                                  std::int64_t room_id, bool close_on_give_up);

// The page text of a failed wait; a cancel is not remembered as the last API error.
std::string note_wait_error(engine_core::EngineCore& core, api::ApiError error);

// {"code", "server"}.
nlohmann::json entry_reply_value(const RoomEntry& entry);

// Moves the session onto the entry's room, `muted` fixing the new link's mute flag (else the
// game-master answer). The link is kept only when it is this room at this relay and still in
// the room: registered or registering, not ended, not left; a link that left or was removed
// is replaced, so the new ticket registers. Holds the sign-in lock throughout; "signed_out"
// when `generation` is no longer current.
[[nodiscard]] commands::CommandResult enter_room(engine_core::EngineCore& core, std::uint64_t generation, RoomEntry entry,
                                   bool muted);

// "room.seat": the seat change in the room the session is registered in, keeping the seat
// claim in step. Success is {"seat": the requested seat}.
[[nodiscard]] commands::CommandResult change_seat(engine_core::EngineCore& core, commands::SeatForm form);

}  // namespace vt::room_entry
