#pragma once
// The page's metronome, backing-track, recording and live-mix commands. The heavy work belongs
// to the backing-track loader, the recorder and the live push; these handlers check the
// request, tell the room where it must hear of it and hand the rest on.
//
// Which thread may call what: the dispatcher's thread ("commands"); none of them waits.
#include "core/json/json.h"
#include "engine/commands/command_parts.h"
#include "engine/commands/command_result.h"

namespace vt::commands {

// The largest backing-track file "pgm.load_file" takes.
inline constexpr std::uintmax_t kMaxPgmFileBytes = 400ull * 1048576;

[[nodiscard]] CommandResult tap(cells::Metronome& metronome, const room_link::LinkCell& link_cell,
                                cells::RoomMix& mix, session::SessionShared& session, json::Value args);
[[nodiscard]] CommandResult metronome_set(const host_part::HostPart& host_part,
                                          const room_link::LinkCell& link_cell,
                                          session::SessionShared& session, cells::Metronome& metronome, json::Value args);
[[nodiscard]] CommandResult pgm_control(const session::StateParts& parts, json::Value args);
[[nodiscard]] CommandResult pgm_load_file(pgm_state::PgmState& pgm, const session::SessionShared& session, json::Value args);
[[nodiscard]] CommandResult record_start(const session::SessionShared& session,
                                         const room_link::LinkCell& link_cell,
                                         const host_part::HostPart& host_part, const cells::Input& input,
                                         record::RecordState& record, json::Value args);
[[nodiscard]] CommandResult record_stop(record::RecordState& record);
[[nodiscard]] CommandResult live_mix(const room_link::LinkCell& link_cell, push::PushState& live_push,
                                     cells::Taps& taps, ear::EarState& ear, json::Value args);
[[nodiscard]] CommandResult live_ear(cells::Taps& taps, json::Value args);

}  // namespace vt::commands
