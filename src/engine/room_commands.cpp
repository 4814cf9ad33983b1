#include "engine/room_commands.h"

namespace vt::commands {
namespace {

// Until the room commands land every one of them answers this failure, never a success.
CommandResult not_yet() { return error_body("failed", "這個命令還沒做好"); }

}  // namespace

CommandResult chat_say(engine_core::EngineCore&, json::Value) { return not_yet(); }
CommandResult chat_retry(engine_core::EngineCore&, json::Value) { return not_yet(); }
CommandResult room_join(engine_core::EngineCore&, json::Value) { return not_yet(); }
CommandResult room_seat(engine_core::EngineCore&, json::Value) { return not_yet(); }
CommandResult room_open(engine_core::EngineCore&, json::Value) { return not_yet(); }
CommandResult room_move(engine_core::EngineCore&, json::Value) { return not_yet(); }
CommandResult room_solo(engine_core::EngineCore&, json::Value) { return not_yet(); }
CommandResult room_view(engine_core::EngineCore&, json::Value) { return not_yet(); }
CommandResult block_set(engine_core::EngineCore&, json::Value) { return not_yet(); }
CommandResult room_leave(engine_core::EngineCore&) { return not_yet(); }
CommandResult room_moves(engine_core::EngineCore&) { return not_yet(); }
CommandResult room_emote(engine_core::EngineCore&, json::Value) { return not_yet(); }
CommandResult room_reveal(engine_core::EngineCore&) { return not_yet(); }
CommandResult presence_set(engine_core::EngineCore&, json::Value) { return not_yet(); }
CommandResult room_cancel_open(engine_core::EngineCore&) { return not_yet(); }

}  // namespace vt::commands
