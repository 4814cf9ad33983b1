#pragma once
// The engine's command channel from the shell and the two command threads: "commands" reads
// every request, answers parse errors and runs ordinary commands through the dispatcher;
// "commands-net" runs the five room-changing commands one at a time; "api.call" is handed to
// the API side, which answers it when its outcome arrives.
//
// Which thread may call what: the sender from any ordinary thread (the shell); command_loop
// and thread_body on "commands", net_worker_loop on "commands-net"; read_command anywhere.
// How it stops: "commands" ends when every sender of the command channel is gone, after the
// queued requests; its end closes the net channel, and "commands-net" ends after the queued
// room commands, answering none of them once the stop flag is set. An exception ends either
// thread: the request it was on is answered with kUnfinishedText first.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "engine/util/channel.h"
#include "engine/util/events.h"
#include "engine/session/engine_core_fwd.h"

namespace vt::commands {

// One page command: the sender's request id, copied into the reply, and the command's JSON
// text.
struct CommandRequest {
  std::uint64_t id = 0;
  std::string json;
};

// A room-changing command handed from "commands" to "commands-net".
struct NetCommand {
  std::uint64_t id = 0;
  std::string cmd;
  json::Value args;
};

// A request as read from its text; args is null when the request has none.
struct Command {
  std::string cmd;
  json::Value args;
};

using CommandSender = channel::Sender<CommandRequest>;

// Reads {"cmd", "args"} (other keys ignored, "cmd" or "args" twice refused) or [cmd] or
// [cmd, args]. A refusal is "bad_command" with "命令的格式不對:" and the fault with its line and
// column.
[[nodiscard]] std::expected<Command, events::CommandError> read_command(std::string_view text);

// The answer ("failed") to a request that a command thread could not finish because an
// exception ended that thread, or that found "commands-net" gone.
inline constexpr std::string_view kUnfinishedText = "這個命令沒做完:引擎出錯了,請結束 Vantrelo 再重新打開";

// True for "room.join", "room.seat", "room.open", "room.leave" and "account.rename".
bool runs_on_net_thread(std::string_view name);

// The loop of "commands": returns once the command channel is closed and empty.
void command_loop(const std::shared_ptr<engine_core::EngineCore>& core, channel::Receiver<CommandRequest>& requests,
                  channel::Sender<NetCommand>& net, std::atomic<bool>& leaving);

// The body of "commands": the loop, then its ends of both channels and its references go.
void thread_body(channel::Receiver<CommandRequest> requests, channel::Sender<NetCommand> net,
                 std::shared_ptr<engine_core::EngineCore> core, std::shared_ptr<std::atomic<bool>> leaving);

// The body of "commands-net": ends when the net channel is closed and empty.
void net_worker_loop(channel::Receiver<NetCommand> commands, std::shared_ptr<engine_core::EngineCore> core,
                     std::shared_ptr<std::atomic<bool>> leaving);

}  // namespace vt::commands
