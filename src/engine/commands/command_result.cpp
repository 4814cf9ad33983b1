/*
 * Builds command outcomes and turns them into the "result" events sent to the page. Handlers make
 * a CommandResult with the small helpers; send_reply wraps it through reply_object, while
 * send_reply_text writes the same shape directly as text.
 */
#include "engine/commands/command_result.h"

#include <utility>

#include "engine/api/api.h"
#include "engine/session/engine_core.h"

namespace vt::commands {

CommandResult error_body(std::string code, std::string message) {
  return std::unexpected(events::CommandError{.code = std::move(code), .message = std::move(message)});
}

CommandResult ok() { return nlohmann::json::object(); }

CommandResult failed(std::string message) { return error_body("failed", std::move(message)); }

CommandResult api_failure(const api::ApiError& error) {
  // The error is const, so its texts are copied and the caller's object stays intact.
  return std::unexpected(events::CommandError{
      .code = error.code, .message = error.message, .status = error.status, .retry_after = error.retry_after});
}

nlohmann::json reply_object(std::uint64_t id, CommandResult result) {
  nlohmann::json reply = nlohmann::json::object();
  reply["id"] = id;
  // Tests for success, not for the value: a null value still goes out under "ok".
  if (result) {
    reply["ok"] = std::move(*result);
    return reply;
  }
  auto& error = result.error();
  nlohmann::json body = {{"code", std::move(error.code)}, {"message", std::move(error.message)}};
  if (error.status) body["status"] = *error.status;
  if (error.retry_after) body["retry_after"] = *error.retry_after;
  reply["error"] = std::move(body);
  return reply;
}

void send_reply(engine_core::EngineCore& core, std::uint64_t id, CommandResult result) {
  events::emit(core.event_hub, "result", reply_object(id, std::move(result)));
}

void send_reply_text(engine_core::EngineCore& core, std::uint64_t id, std::string_view ok_text) {
  // Keys in byte order, as the reply object's own dump puts them.
  std::string data = R"({"id":)" + std::to_string(id) + R"(,"ok":)";
  // Inserted without checking or escaping, so it must be one complete JSON value: id 7 with {}
  // gives {"id":7,"ok":{}}.
  data += ok_text;
  data += '}';
  events::emit_text(core.event_hub, "result", data);
}

}  // namespace vt::commands
