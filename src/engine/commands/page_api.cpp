/*
 * Turns a page's API request into a call and the call's outcome into a command result. Both entry
 * points share the same method and body conversion and differ in who delivers the answer:
 * submit_api_call attaches a completion that ends in api_call_done, while run_api_call waits and
 * returns the result itself. Either answers "unreachable" once the API handle is gone.
 */
#include "engine/commands/page_api.h"

#include <optional>
#include <string>
#include <utility>

#include "engine/api/api_pass.h"
#include "engine/api/api_queue.h"
#include "engine/session/engine_core.h"

namespace vt::commands {
namespace {

// check_api_call has accepted the word already.
api::Method method_of(std::string_view word) {
  if (word == "POST") return api::Method::post;
  if (word == "PUT") return api::Method::put;
  if (word == "PATCH") return api::Method::patch;
  if (word == "DELETE") return api::Method::delete_;
  // "GET" lands here, and so would any word the exact, case-sensitive comparisons above do not
  // match.
  return api::Method::get;
}

std::optional<nlohmann::json> body_of(const ApiCallArgs& call) {
  // An absent body and an explicit JSON null both become nullopt, so later code cannot tell them
  // apart.
  if (!call.body || call.body->kind == json::Kind::null) return std::nullopt;
  return api::to_page_value(*call.body);
}

CommandResult result_of(std::expected<nlohmann::json, api::ApiError> outcome) {
  if (outcome) return std::move(*outcome);
  return api_failure(outcome.error());
}

}  // namespace

void api_call_done(engine_core::EngineCore& core, std::uint64_t id, std::expected<nlohmann::json, api::ApiError> outcome) {
  if (core.host_part.stopping.load()) return;
  send_reply(core, id, result_of(std::move(outcome)));
}

void submit_api_call(const std::shared_ptr<engine_core::EngineCore>& core, std::uint64_t id, ApiCallArgs call) {
  if (!core->host_part.api_handle) {
    send_reply(*core, id, error_body("unreachable", "引擎正在結束"));
    return;
  }
  const api_thread::ApiHandle& handle = *core->host_part.api_handle;
  const api::Method method = method_of(call.method);
  // The completion holds the core until it has run or been released uncalled.
  api::Completion done = [core, id](api::RequestOutcome outcome) { api_call_done(*core, id, std::move(outcome)); };
  if (method == api::Method::get) {
    api::spawn_single_request(handle, api::QueuedSave{std::move(call.path), body_of(call), method, std::move(done),
                                                      handle.sign_in->generation.load()});
  } else {
    // body_of reads only call.body, so it does not matter whether the path has been moved out
    // before it runs.
    api::queue_request(handle, method, std::move(call.path), body_of(call), std::move(done));
  }
}

CommandResult run_api_call(const host_part::HostPart& host_part, json::Value args) {
  // Checked before the handle, so malformed arguments are reported as such even when the API is
  // gone.
  auto call = check_api_call(std::move(args));
  if (!call) return std::unexpected(std::move(call.error()));
  if (!host_part.api_handle) return error_body("unreachable", "引擎正在結束");
  const api_thread::ApiHandle& handle = *host_part.api_handle;
  return result_of(api::pass_through(handle, handle.sign_in->generation.load(), method_of(call->method), call->path,
                                     body_of(*call)));
}

}  // namespace vt::commands
