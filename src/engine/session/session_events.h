#pragma once
// The session's API tick: the chat part that posts a link's next line (chat_tick) and the
// events long-poll as the session keeps it: one EventsState per engine, the per-turn rule that
// starts, keeps or stops the one poll (events_tick), and the application of a poll's outcome
// (apply_events_outcome): cursor, backoffs, the time of the next poll, the accumulated other
// keys, and the chat part for the room link.
//
// Which thread may call what: events_tick and chat_tick on the session's threads (the control
// loop, the command thread after a chat line); apply_events_outcome on the API worker, with
// the sign-in lock held. Lock order: sign-in, then EventsState, then a link's chat lock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "engine/api/api.h"
#include "engine/api/api_thread.h"
#include "engine/util/backoff.h"
#include "engine/session/session_chat.h"

namespace vt::session {

// A poll that comes back sooner than this after the previous one started waits for the rest:
// the feed never polls in a tight loop, whatever the replies are.
inline constexpr auto kMinPollSpacing = std::chrono::seconds(1);

enum class PollMode : std::uint8_t { lobby, room };

// What a poll was started for; a running poll whose parameters no longer hold is stopped.
struct PollParams {
  std::uint64_t sign_in_generation = 0;
  std::uint64_t link_number = 0;
  std::uint64_t client_generation = 0;
  PollMode mode = PollMode::lobby;
  std::int64_t room_id = 0;  // room mode only
};
// Equal parameters; the room id counts in room mode only.
bool same_poll(const PollParams& a, const PollParams& b);

// Stops a running poll's task; an outcome it had not applied yet then never applies.
using PollAbort = std::function<void()>;

struct RunningPoll {
  PollParams params;
  PollAbort abort;
  std::uint64_t number = 0;
};

struct EventsState {
  std::mutex lock;  // guards every field below
  std::optional<RunningPoll> running;
  std::optional<std::string> cursor;
  backoff::Backoff error_backoff = backoff::make(std::chrono::seconds(2), true);
  backoff::Backoff refusal_backoff = backoff::make(std::chrono::seconds(10), true);
  backoff::Backoff idle_backoff = backoff::make(std::chrono::seconds(2), true);
  std::optional<Instant> next_poll;
  std::map<std::string, json::Value> extra;  // the replies' other keys, merged
  std::uint64_t poll_counter = 0;            // survives a reset
  std::uint64_t sign_in_generation = 0;
  std::uint64_t last_applied_link = 0;
  std::optional<Instant> last_start;  // of the latest poll; survives a reset
  std::uint64_t skipped_parts = 0;    // chat parts and lines left out as unreadable
  Log log = engine_log();             // set before the first tick, then only read
};

// Stops the running poll and starts afresh for sign-in `generation`, keeping the poll
// counter, the time of the last start, the skip count and the log. The caller holds the lock.
void reset_events(EventsState& events, std::uint64_t generation);

// A poll's reply as decoded.
struct EventsReply {
  std::optional<std::string> cursor;
  std::optional<ChatPart> chat;
  std::map<std::string, json::Value> extra;
  // Unreadable chat lines, or one for a whole chat part, left out of `chat`, and the first
  // fault's text.
  std::uint64_t skipped = 0;
  std::string first_skip;
};
using EventsOutcome = std::expected<EventsReply, api::ApiError>;

// The reply body read as a JSON value (from `body`, where places are counted): an object,
// a key given twice counting with its last value; "cursor" a string or null; "chat" a chat
// part or null; every other key with a value that is not null kept. A chat part or a chat
// line that does not read is left out and counted, so the cursor still moves on.
[[nodiscard]] EventsOutcome decode_events_reply(const json::Value& value, std::string_view body);

// Everything one poll owns from its start.
struct PollTask {
  PollMode mode = PollMode::lobby;
  std::int64_t room_id = 0;
  std::optional<std::string> own_account_id;  // room polls only
  Instant start;
  std::shared_ptr<EventsState> events;
  std::weak_ptr<ChatLink> link;
  std::uint64_t number = 0;
  std::uint64_t link_number = 0;
  api_thread::ApiHandle handle;
  std::optional<std::string> cursor;
  std::uint64_t sign_in_generation = 0;
};

// Applies the outcome of poll `task` at `now`, unless another poll (or none) is recorded as
// running: a stale outcome changes nothing. "signed_out" only ends the poll; other errors set
// the next poll after the error backoff (transport, no status, 5xx, 429; the larger of it
// and Retry-After) or the refusal backoff (other statuses) and write a log line; a reply
// resets those two, spaces fast empty replies with the idle backoff, and applies its cursor,
// its other keys and its chat part.
void apply_events_outcome(const PollTask& task, EventsOutcome outcome, Instant now);

// What the session knows at one turn of its tick.
struct TickView {
  Instant now;
  bool signed_in = false;  // a development account, or a sign-in (tokens or a stored one)
  std::uint64_t link_number = 0;
  std::optional<std::int64_t> chat_room_id;  // the room whose chat the session follows
  std::shared_ptr<ChatLink> link;            // the current link's chat parts
  std::function<std::optional<std::string>()> own_account_id;
};

// Starts the task of one poll; none when the worker no longer takes tasks.
using PollStarter = std::function<std::optional<PollAbort>(PollTask)>;

// The long-poll part of the session's tick: keeps exactly one poll running with the current
// parameters, honouring the next-poll time and the minimum spacing. `start` runs under the
// EventsState lock, so an outcome always finds its poll recorded.
void events_tick(const std::shared_ptr<EventsState>& events, const api_thread::ApiHandle& handle,
                 const TickView& view, const PollStarter& start);

// The chat part of the session's tick: while someone is signed in and the session follows a
// room's chat, posts the link's next line on the handle's worker when no post of the link
// runs (post_chat_line); its outcome settles the line later.
void chat_tick(const api_thread::ApiHandle& handle, const TickView& view, const Log& log);

// One turn of the session's API tick, with the current time in `view`: the chat part, then the
// long-poll part on the handle's worker.
void api_tick(const std::shared_ptr<EventsState>& events, const api_thread::ApiHandle& handle, const TickView& view);

}  // namespace vt::session
