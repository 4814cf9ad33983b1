#pragma once
// The page's room, seat, map and chat commands: one handler per command name, each reading its
// own argument record and returning the command's outcome. The dispatcher calls them; the
// room-changing ones ("room.join", "room.open", "room.seat", "room.leave") run on the thread
// `commands-net`, the others on `commands`.
#include "core/json.h"
#include "engine/command_result.h"

namespace vt::engine_core {
struct EngineCore;
}

namespace vt::commands {

CommandResult chat_say(engine_core::EngineCore& core, json::Value args);
CommandResult chat_retry(engine_core::EngineCore& core, json::Value args);
CommandResult room_join(engine_core::EngineCore& core, json::Value args);
CommandResult room_seat(engine_core::EngineCore& core, json::Value args);
CommandResult room_open(engine_core::EngineCore& core, json::Value args);
CommandResult room_move(engine_core::EngineCore& core, json::Value args);
CommandResult room_solo(engine_core::EngineCore& core, json::Value args);
CommandResult room_view(engine_core::EngineCore& core, json::Value args);
CommandResult block_set(engine_core::EngineCore& core, json::Value args);
CommandResult room_leave(engine_core::EngineCore& core);
CommandResult room_moves(engine_core::EngineCore& core);
CommandResult room_emote(engine_core::EngineCore& core, json::Value args);
CommandResult room_reveal(engine_core::EngineCore& core);
CommandResult presence_set(engine_core::EngineCore& core, json::Value args);
CommandResult room_cancel_open(engine_core::EngineCore& core);

}  // namespace vt::commands
