#pragma once
// The page's "api.call": a checked request handed to the API side without waiting (a GET
// beside the account writes, any other method in their queue), answered by its completion.
//
// Which thread may call what: submit_api_call on "commands" (it never waits); the completion
// runs on "api", or on the thread that found a queued request stale; run_api_call blocks
// (any ordinary engine thread, never "api").
#include <cstdint>
#include <expected>
#include <memory>

#include <nlohmann/json.hpp>

#include "engine/api/api.h"
#include "engine/commands/command_args.h"
#include "engine/commands/command_result.h"
#include "engine/session/engine_core_fwd.h"

namespace vt::commands {

// Submits the checked request; its reply carries `id`. Nothing is ever answered when the
// worker is closed, nor once the engine is stopping.
void submit_api_call(const std::shared_ptr<engine_core::EngineCore>& core, std::uint64_t id, ApiCallArgs call);

// The completion's body: the outcome as the command's result, replied under `id` unless the
// stop flag is set.
void api_call_done(engine_core::EngineCore& core, std::uint64_t id, std::expected<nlohmann::json, api::ApiError> outcome);

// "api.call" run by the dispatcher itself: checked, sent and waited for on this thread.
[[nodiscard]] CommandResult run_api_call(const host_part::HostPart& host_part, json::Value args);

}  // namespace vt::commands
