#pragma once
// The page's audio device, input and mixer commands. None touches a device: each leaves a
// request, a setting or a flag in the engine core for the audio supervisor or the real-time
// callbacks to pick up on their next turn, and announces the state where the relay must hear
// of it.
//
// Which thread may call what: the dispatcher's thread ("commands"); none of them waits.
#include "core/json/json.h"
#include "engine/util/app.h"
#include "engine/commands/command_args.h"
#include "engine/commands/command_parts.h"
#include "engine/commands/command_result.h"

namespace vt::commands {

[[nodiscard]] CommandResult devices_list(const host_part::HostPart& host_part);
[[nodiscard]] CommandResult device_set(audio_host::HostCore& host, json::Value args);
[[nodiscard]] CommandResult output_set(const audio_host::HostCore& host, cells::Devices& devices, json::Value args);
[[nodiscard]] CommandResult input_set(const audio_host::HostCore& host, const session::StateParts& parts, json::Value args);
[[nodiscard]] CommandResult input_mute(const session::StateParts& parts, json::Value args);
[[nodiscard]] CommandResult input_restore(audio_host::HostCore& host, const session::StateParts& parts);
[[nodiscard]] CommandResult audio_capture(audio_host::HostCore& host, json::Value args);
[[nodiscard]] CommandResult audio_test_tone(const audio_host::HostCore& host, cells::RoomMix& mix);
[[nodiscard]] CommandResult audio_time_warning(const audio_host::HostCore& host, cells::RoomMix& mix);
[[nodiscard]] CommandResult chime(cells::RoomMix& mix);
[[nodiscard]] CommandResult mixer_volume(const room_link::LinkCell& link_cell, cells::RoomMix& mix,
                                         session::SessionShared& session, json::Value args);
[[nodiscard]] CommandResult mixer_channel(const room_link::LinkCell& link_cell, cells::RoomMix& mix,
                                          session::SessionShared& session, json::Value args);
[[nodiscard]] CommandResult mixer_master(cells::RoomMix& mix, const room_link::LinkCell& link_cell, json::Value args);
[[nodiscard]] CommandResult mixer_space(const session::StateParts& parts, json::Value args);

// The room-space change merged into the current settings: flags replace theirs when given; a
// reverb given and not NaN is rounded (halves away from zero) and clamped to 0..100.
app::SpaceSettings merge_space(app::SpaceSettings current, const SpaceChange& change);

}  // namespace vt::commands
