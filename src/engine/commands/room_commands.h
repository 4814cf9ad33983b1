#pragma once
// The page's room, seat, map and chat commands: one handler per command name, each reading its
// own argument record and returning the command's outcome. The dispatcher calls them; the
// room-changing ones ("room.join", "room.open", "room.seat", "room.leave") run on the thread
// `commands-net`, the others on `commands`. The entry steps they share are engine/commands/room_entry.h.
#include <atomic>
#include <cstdint>
#include <expected>

#include "core/json/json.h"
#include "engine/api/api.h"
#include "engine/util/channel.h"
#include "engine/commands/command_parts.h"
#include "engine/commands/command_result.h"

namespace vt::commands {

[[nodiscard]] CommandResult chat_say(const host_part::HostPart& host_part, session::SessionShared& session,
                                     const room_link::LinkCell& link_cell, std::atomic<std::uint32_t>& chat_nonce,
                                     json::Value args);
[[nodiscard]] CommandResult chat_retry(const host_part::HostPart& host_part, session::SessionShared& session,
                                       const room_link::LinkCell& link_cell, json::Value args);
[[nodiscard]] CommandResult room_join(engine_core::EngineCore& core, json::Value args);
[[nodiscard]] CommandResult room_seat(engine_core::EngineCore& core, json::Value args);
[[nodiscard]] CommandResult room_open(engine_core::EngineCore& core, json::Value args);
[[nodiscard]] CommandResult room_move(const host_part::HostPart& host_part,
                                      const room_link::LinkCell& link_cell,
                                      session::SessionShared& session, json::Value args);
[[nodiscard]] CommandResult room_solo(const host_part::HostPart& host_part, const room_link::LinkCell& link_cell,
                                      json::Value args);
[[nodiscard]] CommandResult room_view(const room_link::LinkCell& link_cell,
                                      session::SessionShared& session, json::Value args);
[[nodiscard]] CommandResult block_set(const host_part::HostPart& host_part,
                                      const room_link::LinkCell& link_cell, cells::RoomMix& mix,
                                      session::SessionShared& session, json::Value args);
[[nodiscard]] CommandResult room_leave(engine_core::EngineCore& core);
[[nodiscard]] CommandResult room_moves(session::SessionShared& session, const room_link::LinkCell& link_cell);
[[nodiscard]] CommandResult room_emote(const host_part::HostPart& host_part,
                                       const room_link::LinkCell& link_cell,
                                       const session::SessionShared& session, json::Value args);
[[nodiscard]] CommandResult room_reveal(const room_link::LinkCell& link_cell);
[[nodiscard]] CommandResult presence_set(engine_core::EngineCore& core, json::Value args);
[[nodiscard]] CommandResult room_cancel_open(room_state::RoomCommands& room_commands);

// The page's presence: in_room, and joined (on the room page one always counts as joined).
// Leaving the room page stops a running recording; joined going false gives up the room
// connection (a fresh link without a room, to the same relay); a change of joined clears the
// last entry's outcome and the refusal; any change is announced to the relay.
void set_presence(engine_core::EngineCore& core, bool in_room, bool joined);

// The leave request of "room.leave" for `room_id`, waiting until `deadline` at most.
[[nodiscard]] std::expected<void, api::ApiError> leave_room_call(const api_thread::ApiHandle& api, std::int64_t room_id,
                                                   channel::Deadline deadline);

}  // namespace vt::commands
