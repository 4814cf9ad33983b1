/*
 * Answers the page's room and chat commands. The two chat handlers read their JSON into a typed
 * record, pass its one field to the session and turn a false return into a "failed" body; on
 * success they return an empty object. The other handlers ignore both the core and any arguments
 * and give one shared failure, so malformed arguments to them go unreported.
 */
#include "engine/room_commands.h"

#include <utility>

#include "engine/command_args.h"
#include "engine/engine_core.h"
#include "engine/session.h"

namespace vt::commands {
namespace {

// Until the room commands land every one of them answers this failure, never a success.
CommandResult not_yet() { return error_body("failed", "這個命令還沒做好"); }

}  // namespace

CommandResult chat_say(engine_core::EngineCore& core, json::Value args) {
  auto say = read_args<Say>(std::move(args));
  // The parse error is returned as it came and before the session is called, so a malformed
  // request changes nothing there.
  if (!say) return std::unexpected(std::move(say.error()));
  if (!session::say(core, say->text)) return error_body("failed", "空的訊息");
  return nlohmann::json::object();
}

CommandResult chat_retry(engine_core::EngineCore& core, json::Value args) {
  auto again = read_args<SayAgain>(std::move(args));
  if (!again) return std::unexpected(std::move(again.error()));
  // False here means the nonce matched no unsent message; the answer is an ordinary failure body,
  // unlike the parse error above.
  if (!session::say_again(core, again->nonce)) return error_body("failed", "找不到沒送出的那一句");
  return nlohmann::json::object();
}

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
