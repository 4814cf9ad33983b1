#pragma once
// The outcome of one page command and its way back to the page: every request the engine
// answers gets exactly one "result" event carrying the request's id.
//
// Holds nlohmann's full header: include it only where commands are run or answered.
// Any ordinary thread.
#include <cstdint>
#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/util/events.h"
#include "engine/session/engine_core_fwd.h"

namespace vt::api {
struct ApiError;
}

namespace vt::commands {

// Success holds the reply's value ({} for most commands); an error its code and message, with
// the status and retry delay of the API error it was made from.
using CommandResult = std::expected<nlohmann::json, events::CommandError>;

// An error outcome of the engine's own, without status or retry delay.
[[nodiscard]] CommandResult error_body(std::string code, std::string message);

// The plain outcomes of most commands: {} and a "failed" error with the text.
[[nodiscard]] CommandResult ok();
[[nodiscard]] CommandResult failed(std::string message);

// An API error passed through unchanged: code, message, status and retry delay.
[[nodiscard]] CommandResult api_failure(const api::ApiError& error);

// The reply object: {"id", "ok"} or {"id", "error": {"code", "message"[, "retry_after"][, "status"]}};
// absent parts leave their keys out. Keys are sorted at every depth.
nlohmann::json reply_object(std::uint64_t id, CommandResult result);

// Emits the reply as one "result" event. Does not look at the stop flag: callers that must
// stay silent during teardown check it first.
void send_reply(engine_core::EngineCore& core, std::uint64_t id, CommandResult result);
// A success whose value is already written as compact JSON text (the snapshot, which is
// large enough that building it as a value would cost more than everything else).
void send_reply_text(engine_core::EngineCore& core, std::uint64_t id, std::string_view ok_text);

}  // namespace vt::commands
