/*
 * Takes requests as JSON text, parses them and sees that they are run and answered. command_loop
 * passes each request to serve, which handles some commands itself, sends the room-changing ones
 * over a channel to net_worker_loop, and dispatches the rest in place. Both loops share the
 * leaving flag: serve raises it when it accepts a "room.leave", and it drops once that leave has
 * run, has thrown or could not be handed over.
 */
#include "engine/commands/commands.h"

#include <array>
#include <chrono>
#include <utility>

#include "engine/commands/account_commands.h"
#include "engine/commands/command_args.h"
#include "engine/commands/command_dispatch.h"
#include "engine/commands/command_result.h"
#include "engine/session/engine_core.h"
#include "engine/commands/page_api.h"

namespace vt::commands {
namespace {

// Receiving has no end of its own: a long turn, repeated, until the channel closes.
constexpr auto kTurn = std::chrono::hours(1);

// Turns a byte offset into a line and column of the request text and appends them to the message.
std::string fault_text(std::string_view text, std::string message, std::size_t offset) {
  const auto [line, column] = json::line_column(text, offset);
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

events::CommandError format_error(std::string detail) {
  return events::CommandError{.code = "bad_command", .message = "命令的格式不對:" + std::move(detail)};
}

}  // namespace

// Accepts two forms, an object {"cmd": ..., "args": ...} or an array ["cmd", args]. In both, args
// may be left out, and out.args then keeps its default value. Only the shape is checked here;
// whether the name exists is left to the dispatcher.
std::expected<Command, events::CommandError> read_command(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    const auto& e = parsed.error();
    std::string detail = e.message;
    if (e.line != 0) detail += " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
    return std::unexpected(format_error(std::move(detail)));
  }
  json::Value& v = *parsed;
  const std::size_t end = v.end;
  Command out;
  if (v.kind == json::Kind::array) {
    // ["tap"] and ["tap", {}] pass; [] and a list of three are refused with their length in the
    // message.
    if (v.items.empty() || v.items.size() > 2) {
      return std::unexpected(format_error(fault_text(
          text, "invalid length " + std::to_string(v.items.size()) + ", expected struct Command with 2 elements",
          end)));
    }
    if (v.items[0].kind != json::Kind::text)
      return std::unexpected(format_error(fault_text(text, "invalid type: " + describe_value(v.items[0]) + ", expected a string", end)));
    out.cmd = std::move(v.items[0].s);
    if (v.items.size() == 2) out.args = std::move(v.items[1]);
    return out;
  }
  if (v.kind != json::Kind::object) {
    return std::unexpected(
        format_error(fault_text(text, "invalid type: " + describe_value(v) + ", expected struct Command", end)));
  }
  bool have_cmd = false;
  bool have_args = false;
  // Walks the members in the order written, which is how a repeated key can be noticed. Keys other
  // than these two are skipped without an error.
  for (json::Member& m : v.members) {
    if (m.first == "cmd") {
      if (have_cmd) return std::unexpected(format_error(fault_text(text, "duplicate field `cmd`", m.second.end)));
      if (m.second.kind != json::Kind::text) {
        return std::unexpected(format_error(
            fault_text(text, "invalid type: " + describe_value(m.second) + ", expected a string", m.second.end)));
      }
      have_cmd = true;
      out.cmd = std::move(m.second.s);
    } else if (m.first == "args") {
      if (have_args) return std::unexpected(format_error(fault_text(text, "duplicate field `args`", m.second.end)));
      // Records that the key was present, not what it held, so a second "args" is refused even
      // when the first was null.
      have_args = true;
      out.args = std::move(m.second);
    }
  }
  if (!have_cmd) return std::unexpected(format_error(fault_text(text, "missing field `cmd`", end)));
  return out;
}

bool runs_on_net_thread(std::string_view name) {
  // Matched byte for byte; any other name, such as "room.move", is run by the thread that received
  // it.
  static constexpr std::array<std::string_view, 5> kNames{"room.join", "room.seat", "room.open", "room.leave",
                                                          "account.rename"};
  for (std::string_view n : kNames)
    if (n == name) return true;
  return false;
}

namespace {

// One request of "commands", answered here unless it went on to "commands-net" or the API.
void serve(const std::shared_ptr<engine_core::EngineCore>& core, CommandRequest& request, channel::Sender<NetCommand>& net,
           std::atomic<bool>& leaving) {
  auto command = read_command(request.json);
  if (!command) {
    send_reply(*core, request.id, std::unexpected(std::move(command.error())));
    return;
  }
  // Caught before the dispatcher so that a slow API call does not hold up the commands behind it.
  // Arguments that fail the check are answered at once; otherwise the request id goes along with
  // the call and nothing is sent from here.
  if (command->cmd == "api.call") {
    auto call = check_api_call(std::move(command->args));
    if (!call) {
      send_reply(*core, request.id, std::unexpected(std::move(call.error())));
      return;
    }
    submit_api_call(core, request.id, std::move(*call));
    return;
  }
  // The exchange tests and raises the flag in one step, and only for a leave, since && skips it
  // for other names. The first leave sees false and goes on; a second one sees true and is refused
  // until the flag drops.
  if (command->cmd == "room.leave" && leaving.exchange(true)) {
    send_reply(*core, request.id, error_body("leaving", "正在離開練團室,等一下"));
    return;
  }
  if (runs_on_net_thread(command->cmd)) {
    // Read before the send, because the name is moved into the NetCommand.
    const bool leave = command->cmd == "room.leave";
    if (net.send(NetCommand{request.id, std::move(command->cmd), std::move(command->args)})) return;
    // "commands-net" has ended: a dropped leave runs nowhere, so it holds no flag.
    if (leave) leaving.store(false);
    if (!core->host_part.stopping.load()) send_reply(*core, request.id, error_body("failed", std::string(kUnfinishedText)));
    return;
  }
  // Passes the shared pointer itself; through dispatch the handler would get only a plain
  // reference to the core.
  if (command->cmd == "account.sign_in") {
    send_reply(*core, request.id, account_sign_in(core));
    return;
  }
  // The snapshot comes back as finished JSON text and is sent as it is, without being parsed into
  // a value.
  if (command->cmd == "state.get") {
    if (auto text = state_get_text(*core, std::move(command->args)))
      send_reply_text(*core, request.id, *text);
    else
      send_reply(*core, request.id, std::unexpected(std::move(text.error())));
    return;
  }
  send_reply(*core, request.id, dispatch(*core, command->cmd, std::move(command->args)));
}

}  // namespace

void command_loop(const std::shared_ptr<engine_core::EngineCore>& core, channel::Receiver<CommandRequest>& requests,
                  channel::Sender<NetCommand>& net, std::atomic<bool>& leaving) {
  for (;;) {
    auto request = requests.recv_until(std::chrono::steady_clock::now() + kTurn);
    if (!request) {
      // A closed channel is the loop's only normal exit; a turn that merely ran out of time starts
      // another wait.
      if (request.error() == channel::Wait::closed) return;
      continue;
    }
    try {
      serve(core, *request, net, leaving);
    } catch (...) {
      // The thread ends with it (its guard reports why); the page still hears of this request.
      send_reply(*core, request->id, error_body("failed", std::string(kUnfinishedText)));
      throw;
    }
  }
}

// Holds the channel ends, the core and the flag by value, so they outlive the loop, which only
// borrows them.
void thread_body(channel::Receiver<CommandRequest> requests, channel::Sender<NetCommand> net,
                 std::shared_ptr<engine_core::EngineCore> core, std::shared_ptr<std::atomic<bool>> leaving) {
  command_loop(core, requests, net, *leaving);
}

void net_worker_loop(channel::Receiver<NetCommand> commands, std::shared_ptr<engine_core::EngineCore> core,
                     std::shared_ptr<std::atomic<bool>> leaving) {
  for (;;) {
    auto command = commands.recv_until(std::chrono::steady_clock::now() + kTurn);
    if (!command) {
      if (command.error() == channel::Wait::closed) return;
      continue;
    }
    const bool leave = command->cmd == "room.leave";
    CommandResult result;
    try {
      result = dispatch(*core, command->cmd, std::move(command->args));
    } catch (...) {
      // The flag has to drop on this path too, or every later leave would be refused as still in
      // progress.
      if (leave) leaving->store(false);
      send_reply(*core, command->id, error_body("failed", std::string(kUnfinishedText)));
      throw;
    }
    // Lowered before the reply goes out, so a page that sends another leave as soon as it hears
    // the result is not refused. It also comes before the stopping check, which skips the reply.
    if (leave) leaving->store(false);
    // During teardown nobody waits for the answer any more.
    if (core->host_part.stopping.load()) continue;
    send_reply(*core, command->id, std::move(result));
  }
}

}  // namespace vt::commands
