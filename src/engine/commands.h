#pragma once
// The engine's command channel from the shell and the two command threads.
// Stand-in: the threads take requests and answer each with a failed "result" until the
// command dispatcher lands; the request record and the channels are what the shell and
// engine creation use.
//
// Which thread may call what: the sender from any ordinary thread (the shell); the bodies run
// on the threads "commands" and "commands-net".
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/channel.h"

namespace vt::engine_core {
struct EngineCore;
}

namespace vt::commands {

// One page command: the page's request id and the command's JSON text.
struct CommandRequest {
  std::uint64_t id = 0;
  std::string text;
};

// A room-changing command handed from "commands" to "commands-net".
struct NetCommand {
  CommandRequest request;
};

using CommandSender = channel::Sender<CommandRequest>;

// The body of "commands": ends when the command channel closes.
void thread_body(channel::Receiver<CommandRequest> requests, channel::Sender<NetCommand> net,
                 std::shared_ptr<engine_core::EngineCore> core, std::shared_ptr<std::atomic<bool>> leaving);

// The body of "commands-net": ends when the net-command channel closes.
void net_worker_loop(channel::Receiver<NetCommand> commands, std::shared_ptr<engine_core::EngineCore> core,
                     std::shared_ptr<std::atomic<bool>> leaving);

}  // namespace vt::commands
