#pragma once
// The events long-poll's request: GET /v1/events with wait 25, the room or the lobby and the
// cursor, authenticated like every call but without the operation headers, on the client's
// long time limit; the local refusals, one token refresh after a 401, the error flags; the
// reply decoded and applied to the engine's events state.
//
// Which thread may call what: poll_events runs on "api"; the starter's function from the
// session's threads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api/api.h"
#include "engine/api/api_runtime.h"
#include "engine/session/session_events.h"

namespace vt::session {

inline constexpr std::string_view kPollWaitSeconds = "25";

// "{base}/v1/events?wait=25&where=room&room={id}&cursor={cursor}": the base as the handle
// keeps it, the pairs form-encoded (room mode only with "room"; "cursor" only with a cursor).
std::string events_url(std::string_view base, PollMode mode, std::int64_t room_id,
                       const std::optional<std::string>& cursor);

// One poll: its outcome, not yet applied.
api_thread::Task<EventsOutcome> poll_once(const PollTask& task);

// The task of one poll: poll_once, then the outcome applied while the sign-in lock shows the
// poll's generation still current ("signed_out" is applied instead after a sign-out).
api_thread::Task<void> poll_events(PollTask task);

// Starts poll_events on the handle's worker with an abort of its own: aborting ends the
// request at once and the poll then applies nothing. None when the worker is closed.
PollStarter poll_starter();

}  // namespace vt::session
