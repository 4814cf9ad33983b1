/*
 * Two receive loops drain the command channels until those close: the first answers each request
 * with a failed "result" event under the request's id, the second takes commands without acting on
 * them.
 */
#include "engine/commands.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "engine/engine_core.h"
#include "engine/events.h"

namespace vt::commands {
namespace {

// The longest single wait of either loop. Running out of time only starts another turn, because a
// closed channel is the one error that ends a loop.
constexpr auto kTurn = std::chrono::seconds(1);

}  // namespace

void thread_body(channel::Receiver<CommandRequest> requests, channel::Sender<NetCommand> net,
                 std::shared_ptr<engine_core::EngineCore> core, std::shared_ptr<std::atomic<bool>> leaving) {
  (void)net;
  (void)leaving;
  for (;;) {
    // The deadline is an absolute instant, so it must be computed anew each turn; a fixed one
    // would soon lie in the past.
    auto request = requests.recv_until(std::chrono::steady_clock::now() + kTurn);
    if (!request) {
      if (request.error() == channel::Wait::closed) return;
      continue;
    }
    // Every request gets its one reply, even before the dispatcher exists.
    events::emit(core->event_hub, "result",
                 nlohmann::json{{"id", request->id},
                                {"error", {{"code", "failed"}, {"message", "這一版的引擎還不會處理頁面指令"}}}});
  }
}

void net_worker_loop(channel::Receiver<NetCommand> commands, std::shared_ptr<engine_core::EngineCore> core,
                     std::shared_ptr<std::atomic<bool>> leaving) {
  (void)core;
  (void)leaving;
  for (;;) {
    auto command = commands.recv_until(std::chrono::steady_clock::now() + kTurn);
    if (!command && command.error() == channel::Wait::closed) return;
  }
}

}  // namespace vt::commands
