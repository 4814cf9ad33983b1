#pragma once
// What the page's recording commands ask of the recorder: starting and stopping a take.
// Stand-in: the recorder's thread and files arrive with the recording work; until then a start
// is refused with a text that says so, and there is never a take to stop.
//
// Which thread may call what: any ordinary thread (the command threads).
#include <optional>
#include <string>
#include <vector>

#include "engine/commands/command_args.h"
#include "engine/session/session.h"

namespace vt::engine_core {
struct EngineCore;
}

namespace vt::record {

inline constexpr std::string_view kNotYet = "這一版還不能錄音";

// Starts a take in `folder`; none, or the refusal text.
[[nodiscard]] std::optional<std::string> start(engine_core::EngineCore& core, const std::string& folder,
                                 const commands::RecordPlan& plan, const std::string& player_name, bool stereo,
                                 const std::optional<session::RoomView>& room);

// Stops the running take and reports it (its lines); none when nothing was recording.
[[nodiscard]] std::optional<std::vector<std::string>> stop(engine_core::EngineCore& core);

}  // namespace vt::record
